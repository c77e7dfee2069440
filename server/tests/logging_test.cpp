// The log filter of PARLY_LOG: which texts parse, what an unparseable one falls back to, and the
// level each target gets.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/logging.h"
#include "test_support.h"

namespace {

using serve::LogFilter;
using serve_test::ScopedEnv;
using spdlog::level::level_enum;

// Parses log filter texts, directly and through the environment, and checks the level that given
// targets receive; a last test covers NO_COLOR. A filter is a comma-separated list in which a bare
// level is the default and target=level covers that target and those below it, the more specific
// directive winning. So "error, parly_serve=debug ,parly_serve::start=warn" gives start warn and
// model::cache debug. A target that no directive covers is off.
TEST(LogFilter, ParseAndLevelPerTarget) {
  struct Case {
    std::string text;
    bool parses;
    level_enum for_start;  // level of "parly_serve::start"
    level_enum for_model;  // level of "parly_serve::model::cache"
  };
  const std::vector<Case> cases = {
      {"warn", true, level_enum::warn, level_enum::warn},
      {"debug", true, level_enum::debug, level_enum::debug},
      {"INFO", true, level_enum::info, level_enum::info},
      {"off", true, level_enum::off, level_enum::off},
      {"", true, level_enum::off, level_enum::off},  // no directives: nothing passes
      {"info,parly_serve::model=trace", true, level_enum::info, level_enum::trace},
      {"parly_serve::model=debug", true, level_enum::off, level_enum::debug},
      {"error, parly_serve=debug ,parly_serve::start=warn", true, level_enum::warn, level_enum::debug},
      {"warn,", true, level_enum::warn, level_enum::warn},
      {"loud", false, level_enum::off, level_enum::off},
      {"info,verbose", false, level_enum::off, level_enum::off},  // one bad directive rejects all
      {"parly_serve=", false, level_enum::off, level_enum::off},
      {"=debug", false, level_enum::off, level_enum::off},
      {"parly serve=debug", false, level_enum::off, level_enum::off},
  };
  for (const auto& tc : cases) {
    const auto filter = LogFilter::parse(tc.text);
    // Rows that must not parse leave the loop after this check, so their two level columns are
    // never compared.
    ASSERT_EQ(filter.has_value(), tc.parses) << "'" << tc.text << "'";
    if (!filter) continue;
    EXPECT_EQ(filter->level_for("parly_serve::start"), tc.for_start) << "'" << tc.text << "'";
    EXPECT_EQ(filter->level_for("parly_serve::model::cache"), tc.for_model) << "'" << tc.text << "'";
  }
}

// Reading from the environment yields a filter even for bad input: unset, unparseable and non-text
// values give warn. An empty value is a valid filter without directives, so it gives off and not
// the fallback.
TEST(LogFilter, EnvironmentFallsBackToWarn) {
  struct Case {
    std::optional<std::string> value;
    level_enum level;
  };
  const std::vector<Case> cases = {
      {std::nullopt, level_enum::warn},
      {"not a filter!", level_enum::warn},
      {std::string("\xff"), level_enum::warn},
      {"debug", level_enum::debug},
      {"", level_enum::off},
  };
  for (const auto& tc : cases) {
    ScopedEnv env(serve::kLogFilterVariable, tc.value);
    EXPECT_EQ(LogFilter::from_env(serve::kLogFilterVariable).level_for("parly_serve"), tc.level)
        << tc.value.value_or("<unset>");
  }
}

}  // namespace

namespace {

// The value is not read as a flag: "0" turns colours off just as "1" does. An empty value, or one
// that is not valid text, leaves them on like an unset variable.
TEST(LogColors, OnlyNonEmptyNoColorTurnsThemOff) {
  struct Case {
    std::optional<std::string> value;
    bool colors;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"", true}, {std::string("\xff"), true}, {"1", false}, {"0", false},
  };
  for (const auto& tc : cases) {
    serve_test::ScopedEnv env("NO_COLOR", tc.value);
    EXPECT_EQ(serve::log_colors_enabled(), tc.colors) << tc.value.value_or("<unset>");
  }
}

}  // namespace
