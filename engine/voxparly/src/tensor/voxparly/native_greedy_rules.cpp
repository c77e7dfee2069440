// The native greedy decode's pure rules: session context, the kept-state comparison table and the
// cutting of multi-token runs into shim calls the session can hold.
#include "tensor/voxparly/native_greedy_rules.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/decoder_support.h"

namespace voxparly::native_rules {

using decoder_support::fail;

namespace {

std::uint64_t budget_context(const ContextRequest& r) {
  return saturating_add(saturating_add(r.prefix_tokens, r.max_steps), 1);
}

}  // namespace

bool ring_positions(const ContextRequest& r) {
  return r.plan_path && r.window_override && *r.window_override > 0 && r.ring_cache;
}

std::uint64_t session_max_tokens(const ContextRequest& r) {
  if (!r.plan_path) {
    // The layer-step path never wraps: it holds the whole prompt and budget.
    return std::max(budget_context(r), r.window_override.value_or(kDefaultContextTokens));
  }
  if (ring_positions(r)) {
    return std::max(*r.window_override, saturating_add(r.prefix_tokens, 1));
  }
  const std::uint64_t window = r.window_override && *r.window_override > 0 ? *r.window_override : kDefaultContextTokens;
  return std::max(budget_context(r), window);
}

std::optional<std::string_view> cache_miss_reason(const NativeRealtimeDecoderCache& c, const NativeCallFacts& f) {
  if (!std::ranges::equal(c.prompt_tokens, f.prompt)) return "prompt_mismatch";
  if (c.decoder_layers != f.decoder_layers) return "decoder_layers_mismatch";
  if (c.delay_tokens != f.delay_tokens) return "delay_tokens_mismatch";
  if (c.encoder_layers_ran != f.encoder_layers_ran) return "encoder_layers_mismatch";
  if (c.prefix_tokens != f.prefix_tokens) return "prefix_tokens_mismatch";
  if (c.audio_width != f.audio_width) return "audio_dim_mismatch";
  // A state that ran positions without audio rows is valid only while no new row has arrived.
  if (c.audio_rows < c.context_tokens && c.audio_rows != f.audio_rows) {
    return "audio_rows_changed_after_context";
  }
  if (f.max_steps < c.generated_token_ids.size()) return "requested_shorter_decode";
  if (!f.ring && c.max_tokens < saturating_add(saturating_add(f.prefix_tokens, f.max_steps), 1)) {
    return "requested_longer_decode";
  }
  // A state whose pending token is the end-of-sequence id would end every later decode at once
  // and freeze the transcript while audio keeps arriving; once new rows exist the decode starts
  // over on all of them (the array-graph decode keeps the same rule).
  if (f.eos && c.pending_token_id == *f.eos && c.audio_rows != f.audio_rows) {
    return "audio_rows_changed_after_eos";
  }
  if (!c.session) return "session_missing";
  return std::nullopt;
}

Result<std::int32_t> checked_position(std::uint64_t position) {
  if (position >= kPositionLimit) return fail("native decoder context exceeds i32 range");
  return static_cast<std::int32_t>(position);
}

Result<MultiTokenCall> next_multi_token_call(std::uint64_t position, std::uint64_t remaining, std::uint64_t max_tokens,
                                             bool chained_wanted) {
  if (auto checked = checked_position(position); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Every step's position stays below 2^31; the run fails at the next call instead.
  std::uint64_t steps = std::min(remaining, kPositionLimit - position);
  steps = std::min<std::uint64_t>(steps, std::numeric_limits<std::int32_t>::max());
  const bool chained = chained_wanted && max_tokens >= 2;
  if (chained) steps = std::min(steps, max_tokens - 1);
  return MultiTokenCall{static_cast<std::int32_t>(steps), chained};
}

}  // namespace voxparly::native_rules
