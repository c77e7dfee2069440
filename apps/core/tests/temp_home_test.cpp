/*
 * Checks that a TempHome redirects HOME and XDG_STATE_HOME into its own folder, leaves
 * PARLY_APP_CONFIG_FILE unset and puts the earlier HOME back when it leaves scope.
 */
#include "parly_app_testing/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(TempHomeTest, PointsHomeAndXdgFoldersIntoItsOwnFolder) {
  std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    parly_app_testing::TempHome home;
    EXPECT_EQ(std::string(std::getenv("HOME")), home.home().string());
    EXPECT_EQ(std::string(std::getenv("XDG_STATE_HOME")), home.stateHome().string());
    EXPECT_EQ(std::getenv("PARLY_APP_CONFIG_FILE"), nullptr);
  }
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), before);
}

}  // namespace
