// The PARLY_MLX_* readers: each table row sets one variable and checks what the reader makes of it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/knobs.h"
#include "test_support.h"

namespace {

using serve_test::ScopedEnv;
using Opt = std::optional<std::uint64_t>;

// Sets environment variables and checks what the knob readers in serve return for them. The table
// tests first build a CleanKnobs, which unsets the six variables named here, and then a second
// ScopedEnv that gives one of them the row's value; the reader is called while both objects are
// alive. The cadence reader combines several variables with the serve mode and the backend name,
// while the other readers each turn one variable into a count.
constexpr const char* kEveryN = "PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS";
constexpr const char* kAfterFirst = "PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS";
constexpr const char* kDisable = "PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE";
constexpr const char* kMinFeed = "PARLY_MLX_STREAMING_MIN_FEED_TOKENS";
constexpr const char* kWindow = "PARLY_MLX_LIVE_DECODER_WINDOW_TOKENS";
constexpr const char* kMaxNew = "PARLY_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS";

// Clears every knob for the test so the machine's environment cannot leak in.
struct CleanKnobs {
  // std::nullopt means the variable is unset. That differs from an empty string, which the tables
  // below pass as a value of its own.
  ScopedEnv a{kEveryN, std::nullopt};
  ScopedEnv b{kAfterFirst, std::nullopt};
  ScopedEnv c{kDisable, std::nullopt};
  ScopedEnv d{kMinFeed, std::nullopt};
  ScopedEnv e{kWindow, std::nullopt};
  ScopedEnv f{kMaxNew, std::nullopt};
};

TEST(Knobs, DefaultsWithNothingSet) {
  // It has to be a named local, because a temporary would be destroyed at the end of its
  // statement, before the readers run.
  CleanKnobs clean;
  const auto cadence = serve::realtime_decode_cadence(serve::ServeMode::live, "voxparly");
  EXPECT_TRUE(cadence.partial_decode_enabled);
  EXPECT_EQ(cadence.base_every_n_commits, 1u);
  EXPECT_EQ(cadence.configured_after_first_delta_every_n_commits, std::nullopt);
  EXPECT_EQ(cadence.effective_after_first_delta_every_n_commits, std::nullopt);
  EXPECT_EQ(serve::streaming_min_feed_tokens(), 2u);
  // Optional because "0" switches the window off: unset gives 340, "0" gives std::nullopt.
  EXPECT_EQ(serve::live_decoder_sliding_window_tokens(), Opt(340));
  EXPECT_EQ(serve::streaming_partial_decode_max_new_tokens(), std::nullopt);
}

// An optional expected value lets one table serve readers that return a plain count and readers
// that may return nothing.
struct KnobCase {
  const char* variable;
  std::string value;
  Opt expected;
};

TEST(Knobs, CountParsingPerVariable) {
  // A rejected text gives the reader's own default, so "0" becomes 1 for kEveryN, 2 for kMinFeed
  // and nothing for kWindow and kMaxNew. 18446744073709551616 is one more than 64 bits can hold
  // and falls back to 1, while the number just below it is accepted.
  const std::vector<KnobCase> cases = {
      {kEveryN, "0", 1},
      {kEveryN, "-1", 1},
      {kEveryN, "abc", 1},
      {kEveryN, " 3", 1},  // not trimmed
      {kEveryN, "18446744073709551616", 1},
      {kEveryN, "18446744073709551615", 18446744073709551615ull},
      {kEveryN, "+3", 3},
      {kEveryN, "++3", 1},
      {kEveryN, "", 1},
      {kMinFeed, "0", 2},
      {kMinFeed, "5", 5},
      {kMinFeed, "5 ", 2},
      {kWindow, " 512 ", 512},  // trimmed
      {kWindow, "\t512\n", 512},
      {kWindow, "0", std::nullopt},
      {kWindow, "", 340},
      {kWindow, "abc", 340},
      {kWindow, "+0", std::nullopt},
      {kMaxNew, "0", std::nullopt},
      {kMaxNew, "12", 12},
      {kMaxNew, "x", std::nullopt},
  };
  for (const auto& tc : cases) {
    CleanKnobs clean;
    // Built after clean, which would otherwise unset the variable again.
    ScopedEnv set(tc.variable, tc.value);
    // A row for a new variable needs its own branch below; without one this stays empty and no
    // reader is called.
    Opt got;
    // As a std::string, == compares the characters; on two const char* it would compare addresses.
    const std::string name = tc.variable;
    if (name == kEveryN) got = serve::realtime_decode_cadence(serve::ServeMode::live, "voxparly").base_every_n_commits;
    if (name == kMinFeed) got = serve::streaming_min_feed_tokens();
    if (name == kWindow) got = serve::live_decoder_sliding_window_tokens();
    if (name == kMaxNew) got = serve::streaming_partial_decode_max_new_tokens();
    EXPECT_EQ(got, tc.expected) << name << "='" << tc.value << "'";
  }
}

// The configured value is what the variable parsed to, the effective one is what applies. With "4"
// in batch mode, or with "Voxparly" in the wrong case, configured is 4 and effective is empty.
TEST(Knobs, AfterFirstDeltaAppliesOnlyToLiveVoxparly) {
  struct Case {
    std::optional<std::string> value;
    serve::ServeMode mode;
    std::string backend;
    Opt configured;
    Opt effective;
  };
  const std::vector<Case> cases = {
      {"4", serve::ServeMode::live, "voxparly", 4, 4},
      {"4", serve::ServeMode::batch, "voxparly", 4, std::nullopt},
      {"4", serve::ServeMode::live, "burn", 4, std::nullopt},
      {"4", serve::ServeMode::live, "Voxparly", 4, std::nullopt},
      {"0", serve::ServeMode::live, "voxparly", std::nullopt, std::nullopt},
      {std::nullopt, serve::ServeMode::live, "voxparly", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    CleanKnobs clean;
    ScopedEnv set(kAfterFirst, tc.value);
    const auto cadence = serve::realtime_decode_cadence(tc.mode, tc.backend);
    EXPECT_EQ(cadence.configured_after_first_delta_every_n_commits, tc.configured) << tc.backend;
    EXPECT_EQ(cadence.effective_after_first_delta_every_n_commits, tc.effective) << tc.backend;
  }
}

// env_flag has three results: true for a known word in any case, false for other text, including
// blanks around "1", and std::nullopt when unset.
TEST(Knobs, DisableSwitchAndEnvFlag) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> flag;
  };
  const std::vector<Case> cases = {
      {"TRUE", true}, {"Yes", true}, {"On", true},  {"1", true},   {"0", false},       {"off", false},
      {"no", false},  {"", false},   {" 1", false}, {"1 ", false}, {"enabled", false}, {std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    CleanKnobs clean;
    ScopedEnv set(kDisable, tc.value);
    EXPECT_EQ(serve::env_flag(kDisable), tc.flag) << tc.value.value_or("<unset>");
    const auto cadence = serve::realtime_decode_cadence(serve::ServeMode::live, "voxparly");
    // An unset flag counts as false here, so partial decoding stays on unless the switch reads as
    // true.
    EXPECT_EQ(cadence.partial_decode_enabled, !tc.flag.value_or(false)) << tc.value.value_or("<unset>");
  }
  // A value that is not valid text counts as unset.
  ScopedEnv bad(kDisable, std::string("\xff\xfe"));
  EXPECT_EQ(serve::env_flag(kDisable), std::nullopt);
}

// Zero prints as "0", so "none" stands for an empty optional alone.
TEST(Knobs, LogValue) {
  EXPECT_EQ(serve::RealtimeDecodeCadence::effective_after_first_delta_log_value(12), "12");
  EXPECT_EQ(serve::RealtimeDecodeCadence::effective_after_first_delta_log_value(std::nullopt), "none");
  EXPECT_EQ(serve::RealtimeDecodeCadence::effective_after_first_delta_log_value(0), "0");
}

}  // namespace
