// Realtime decode cadence and the numeric PARLY_MLX_* knobs. An unusable value (or 0) always
// falls back to the knob's default rather than failing: operators tune these by hand.
#include "serve/knobs.h"

#include <limits>

#include "common/switch_words.h"
#include "common/utf8.h"
#include "serve/env.h"

namespace serve {
namespace {

// A count taken exactly as written (no trimming); 0 counts as unusable.
std::optional<std::uint64_t> positive_count(const parly::common::SwitchSpec& spec) {
  const auto text = switch_text(spec);
  if (!text) return std::nullopt;
  const auto value = parse_count(*text);
  // A zero is folded into the same empty result as unset or unparsable text, so a caller's
  // value_or supplies one default for all three.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text) {
  // Passing the 64-bit maximum as the bound leaves the whole range of the result type open;
  // narrower limits are up to the callers.
  return cli::parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<bool> env_flag(const char* name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  return parly::common::flag_word(parly::common::SwitchRule::TrueWord, *text);
}

std::string RealtimeDecodeCadence::effective_after_first_delta_log_value(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : std::string("none");
}

RealtimeDecodeCadence realtime_decode_cadence(ServeMode mode, std::string_view backend_name) {
  RealtimeDecodeCadence cadence;
  // The configured value is recorded whatever the mode or backend, so it can be present while the
  // effective one stays empty.
  cadence.configured_after_first_delta_every_n_commits =
      positive_count(server_switch("PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS"));
  // The switch is a negative one, hence the inversion: turning it on turns partial decoding off.
  cadence.partial_decode_enabled = !switch_on(server_switch("PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE"));
  cadence.base_every_n_commits = positive_count(server_switch("PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS")).value_or(1);
  // Both conditions must hold, and the name is compared exactly, case included. Otherwise the
  // effective cadence stays empty and is logged as "none".
  if (mode == ServeMode::live && backend_name == "voxparly") {
    cadence.effective_after_first_delta_every_n_commits = cadence.configured_after_first_delta_every_n_commits;
  }
  return cadence;
}

std::uint64_t streaming_min_feed_tokens() {
  return positive_count(server_switch("PARLY_MLX_STREAMING_MIN_FEED_TOKENS")).value_or(2);
}

// Here an empty result means no window, not a missing setting. Unset or "abc" gives 340, " 512 "
// is trimmed to 512, and "0" gives nothing. That is why positive_count, which merges zero with
// unusable text, can't be used.
std::optional<std::uint64_t> live_decoder_sliding_window_tokens() {
  constexpr std::uint64_t kDefaultWindow = 340;
  const auto text = switch_text(server_switch("PARLY_MLX_LIVE_DECODER_WINDOW_TOKENS"));
  if (!text) return kDefaultWindow;
  const auto value = parse_count(parly::common::trim_whitespace(*text));
  if (!value) return kDefaultWindow;
  if (*value == 0) return std::nullopt;  // 0 asks for no window at all
  return value;
}

std::optional<std::uint64_t> streaming_partial_decode_max_new_tokens() {
  // No default is applied, so an empty result tells the caller that this knob sets no cap.
  return positive_count(server_switch("PARLY_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS"));
}

}  // namespace serve
