// Realtime tuning read from PARLY_MLX_* variables: the partial-decode cadence, the minimum feed,
// the live decoder window, the partial-decode token cap, and the plain boolean switch reader.
// Every reader looks at the environment on each call; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serve/cli.h"

namespace serve {

struct RealtimeDecodeCadence {
  bool partial_decode_enabled = true;
  std::uint64_t base_every_n_commits = 1;
  std::optional<std::uint64_t> configured_after_first_delta_every_n_commits;
  std::optional<std::uint64_t> effective_after_first_delta_every_n_commits;

  // "none" for an absent value, else the decimal count; used in start-up output and metric lines.
  static std::string effective_after_first_delta_log_value(std::optional<std::uint64_t> value);
};

RealtimeDecodeCadence realtime_decode_cadence(ServeMode mode, std::string_view backend_name);

std::uint64_t streaming_min_feed_tokens();
std::optional<std::uint64_t> live_decoder_sliding_window_tokens();
std::optional<std::uint64_t> streaming_partial_decode_max_new_tokens();

// True for "1", "on", "yes", "true" (ASCII case ignored, not trimmed); false for any other value;
// nothing for an unset variable or one that is not valid text. Callers treat nothing as false.
std::optional<bool> env_flag(const char* name);

// A count: one optional leading "+", then ASCII digits, fitting in 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);

}  // namespace serve
