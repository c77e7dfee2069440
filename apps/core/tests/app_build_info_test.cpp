// Build facts from injected tables: each value as stored, or its fallback when missing or empty.
#include "parly_app/shell/app_build_info.h"

#include <gtest/gtest.h>

namespace parly::app {
namespace {

// Checks how AppBuildInfo answers from a table of build facts, first with injected tables and then
// with the one built into the program. The injected table is state shared by the whole process, so
// TearDown removes it after each test; otherwise the last test would read an earlier test's table
// instead of the compiled one.
class AppBuildInfoTest : public ::testing::Test {
 protected:
  void TearDown() override { AppBuildInfo::setTableForTesting(std::nullopt); }
};

TEST_F(AppBuildInfoTest, ValuesOrFallbacks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> table;
    std::string version, channel, key;
    bool production;
  };
  // An empty string must behave like a missing key, and a stored value must come back unchanged.
  // That is why " production" with its leading space is not a production build.
  const Case cases[] = {
      {"empty table", {}, "dev", "development", "", false},
      {"empty values count as missing",
       {{"CFBundleShortVersionString", ""}, {"ParlyReleaseChannel", ""}, {"ParlyUpdaterPublicKey", ""}},
       "dev",
       "development",
       "",
       false},
      {"release build",
       {{"CFBundleShortVersionString", "1.4.2"},
        {"ParlyReleaseChannel", "production"},
        {"ParlyUpdaterPublicKey", "MCowBQYDK2VwAyEA"}},
       "1.4.2",
       "production",
       "MCowBQYDK2VwAyEA",
       true},
      {"values are not trimmed", {{"ParlyReleaseChannel", " production"}}, "dev", " production", "", false},
      {"other channels are development builds", {{"ParlyReleaseChannel", "beta"}}, "dev", "beta", "", false},
  };
  for (const auto& c : cases) {
    // Names the running case in a failure message, which the shared loop body could not otherwise
    // tell apart.
    SCOPED_TRACE(c.name);
    AppBuildInfo::setTableForTesting(c.table);
    EXPECT_EQ(AppBuildInfo::version(), c.version);
    EXPECT_EQ(AppBuildInfo::releaseChannel(), c.channel);
    EXPECT_EQ(AppBuildInfo::updaterPublicKey(), c.key);
    EXPECT_EQ(AppBuildInfo::isProductionBuild(), c.production);
  }
}

TEST_F(AppBuildInfoTest, OtherFactsByKey) {
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyBuiltAt", "2026-03-01T09:15:02Z"},
                                                                      {"ParlyModelMirrorURL", "https://mirror.example"},
                                                                      {"ParlyFeedbackURL", ""}});
  EXPECT_EQ(AppBuildInfo::value("ParlyBuiltAt"), "2026-03-01T09:15:02Z");
  EXPECT_EQ(AppBuildInfo::value("ParlyModelMirrorURL"), "https://mirror.example");
  // A key stored with an empty value and a key that is absent both read as nothing.
  EXPECT_EQ(AppBuildInfo::value("ParlyFeedbackURL"), std::nullopt);
  EXPECT_EQ(AppBuildInfo::value("ParlyUpdateBaseURL"), std::nullopt);
}

TEST_F(AppBuildInfoTest, TheCompiledTableHoldsTheBuildSettings) {
  // The version is the project's, the built-at time an RFC 3339 UTC time stamp.
  const auto version = AppBuildInfo::version();
  EXPECT_NE(version, "dev");
  EXPECT_NE(version.find('.'), std::string::npos);
  const auto builtAt = AppBuildInfo::value("ParlyBuiltAt");
  // Asserted rather than expected, because the lines below dereference the value.
  ASSERT_TRUE(builtAt.has_value());
  // Ten characters of date, the "T" at index 10, eight of time and the final "Z" make 20, which
  // leaves no room for fractions of a second or a numeric offset.
  EXPECT_EQ(builtAt->size(), 20u);
  EXPECT_EQ(builtAt->back(), 'Z');
  EXPECT_EQ((*builtAt)[10], 'T');
  EXPECT_TRUE(AppBuildInfo::value("ParlyModelMirrorURL").has_value());
}

}  // namespace
}  // namespace parly::app
