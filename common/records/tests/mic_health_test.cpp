// The microphone-health record's state names, its reader's refusals and its round trip.
#include "common/records/mic_health.h"

#include <gtest/gtest.h>

namespace parly::records {
namespace {

// Each pair is checked in both directions, so a state whose name is written one way and parsed
// another fails here.
TEST(MicHealth, StateNames) {
  const std::pair<const char*, MicHealthState> names[] = {
      {"good", MicHealthState::good},         {"missing_input", MicHealthState::missing_input},
      {"no_audio", MicHealthState::no_audio}, {"too_quiet", MicHealthState::too_quiet},
      {"silent", MicHealthState::silent},     {"clipping", MicHealthState::clipping},
  };
  for (const auto& [name, state] : names) {
    EXPECT_EQ(mic_health_state_name(state), name);
    EXPECT_EQ(parse_mic_health_state(name).value(), state);
  }
  // The match is case-sensitive: `Good` is refused although `good` is a state.
  for (const char* unknown : {"Good", "loud", ""}) {
    const auto refused = parse_mic_health_state(unknown);
    ASSERT_FALSE(refused.has_value()) << unknown;
    // The whole message is compared, including the order in which the states are listed, so adding
    // or reordering states changes this text.
    EXPECT_EQ(refused.error().message(),
              std::string("unknown variant `") + unknown +
                  "`, expected one of `good`, `missing_input`, `no_audio`, `too_quiet`, `silent`, `clipping`");
    EXPECT_EQ(refused.error().kind(), parly::common::ErrorKind::invalid_input);
  }
}

TEST(MicHealth, EveryStateRoundTripsInBothTextForms) {
  for (const MicHealthState state : {MicHealthState::good, MicHealthState::missing_input, MicHealthState::no_audio,
                                     MicHealthState::too_quiet, MicHealthState::silent, MicHealthState::clipping}) {
    // 0.3f and 1e-5f have no exact binary form. They compare equal after reading only if the
    // written text identifies the same 32-bit value.
    const MicHealth health{state, 1234, -30.25f, -0.5f, 0.3f, 1e-5f};
    for (const bool pretty : {false, true}) {
      // Both layouts go through the same reader, so whitespace must not matter to it.
      const auto back = decode_mic_health(to_json_text(health, pretty));
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, health) << mic_health_state_name(state) << (pretty ? " pretty" : " compact");
    }
  }
  // Leaving out the second argument gives the compact form. 1e-5f is written as `1e-05`, with a
  // two-digit exponent, and 0.3f in its short form rather than its widened digits.
  EXPECT_EQ(to_json_text(MicHealth{MicHealthState::clipping, 1234, -30.25f, -0.5f, 0.3f, 1e-5f}),
            R"({"state":"clipping","duration_ms":1234,"active_rms_dbfs":-30.25,"peak_dbfs":-0.5,)"
            R"("silence_ratio":0.3,"clipping_ratio":1e-05})");
}

TEST(MicHealth, ReaderRefusesUnknownStatesAndMissingMembers) {
  // Every other member is present and valid, so the state is the only reason to refuse. The levels
  // are plain integers, which the reader takes for floats.
  const auto unknown = decode_mic_health(
      R"({"state":"loud","duration_ms":0,"active_rms_dbfs":0,"peak_dbfs":0,"silence_ratio":0,"clipping_ratio":0})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("unknown variant `loud`, expected one of `good`"))
      << unknown.error().message();

  // Both ratios are absent here; the error names the first of them in key order.
  const auto missing = decode_mic_health(R"({"state":"good","duration_ms":0,"active_rms_dbfs":0,"peak_dbfs":0})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("missing field `silence_ratio`")) << missing.error().message();

  // A record may also be an array of its values without keys. The position then decides the
  // member: state, duration, active level, peak, silence ratio, clipping ratio.
  const auto positional = decode_mic_health(R"(["silent",800,-120,-120,1,0])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  EXPECT_EQ(positional->state, MicHealthState::silent);
  // Dropping the last value leaves five, and the array form has no way to say which member is
  // absent, so the error gives the count instead of a field name.
  EXPECT_TRUE(decode_mic_health(R"(["silent",800,-120,-120,1])")
                  .error()
                  .message()
                  .starts_with("invalid length 5, expected struct MicHealth with 6 elements"));
}

}  // namespace
}  // namespace parly::records
