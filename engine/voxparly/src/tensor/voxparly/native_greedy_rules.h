// Decisions of the native greedy decode that need no session or weights: how many positions the
// session holds, whether a kept native state can be continued, and how a multi-token run is cut
// into shim calls. Kept pure so each rule is tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/error.h"
#include "tensor/voxparly/native_types.h"

namespace voxparly::native_rules {

// Context of a session when the caller gives no window.
inline constexpr std::uint64_t kDefaultContextTokens = 2048;
// Context of the throw-away prewarm session when the caller gives no window.
inline constexpr std::uint64_t kPrewarmContextTokens = 384;
// Positions are signed 32-bit in the shim: position 2^31 and beyond cannot be rotated or indexed.
inline constexpr std::uint64_t kPositionLimit = std::uint64_t{1} << 31;

// Which path serves the decode and how its window is given.
struct ContextRequest {
  bool plan_path = false;
  std::optional<std::uint64_t> window_override;
  bool ring_cache = false;  // the inverted DISABLE_RING_CACHE switch
  std::uint64_t prefix_tokens = 0;
  std::uint64_t max_steps = 0;
};

// True when the session's positions wrap around its context: the plan path with a window above 0
// and the ring cache on.
bool ring_positions(const ContextRequest& request);

// Positions per layer of the session a decode creates.
std::uint64_t session_max_tokens(const ContextRequest& request);

// The call a kept native state is compared with.
struct NativeCallFacts {
  std::span<const std::int32_t> prompt;
  std::uint64_t decoder_layers = 0;
  std::uint64_t delay_tokens = 0;
  std::uint64_t encoder_layers_ran = 0;
  std::uint64_t prefix_tokens = 0;
  std::int32_t audio_width = 0;
  std::uint64_t audio_rows = 0;
  std::uint64_t max_steps = 0;
  bool ring = false;  // ring_positions() of this call: the capacity check always passes
  std::optional<std::int32_t> eos;
};

// Nothing when the kept state can be continued, else the reason (without the "native_miss_"
// prefix). The comparisons run in a fixed order; the first failing one names the miss.
std::optional<std::string_view> cache_miss_reason(const NativeRealtimeDecoderCache& cached,
                                                  const NativeCallFacts& call);

// One multi-token shim call: how many steps it runs and whether in the chained form.
struct MultiTokenCall {
  std::int32_t steps = 0;
  bool chained = false;
};

// The next call of a multi-token run from `position` with `remaining` tokens still wanted
// (above 0). The chained form's token history holds `max_tokens` entries (the first token plus
// one per step), so a chained call runs at most max_tokens - 1 steps and the run takes several
// calls; a session of one position cannot chain and uses the host loop. No call reaches position
// 2^31: there the run fails with "native decoder context exceeds i32 range".
Result<MultiTokenCall> next_multi_token_call(std::uint64_t position, std::uint64_t remaining, std::uint64_t max_tokens,
                                             bool chained_wanted);

// The signed 32-bit position of a token, or "native decoder context exceeds i32 range".
Result<std::int32_t> checked_position(std::uint64_t position);

}  // namespace voxparly::native_rules
