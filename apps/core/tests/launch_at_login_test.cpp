// The autostart entry in a temporary home: written whole, with the program path quoted for the
// desktop-entry format, followed by isEnabled, removed again, and an error when the autostart
// location is blocked.
#include "parly_app/shell/launch_at_login.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::TempHome;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // The path override is static and would outlive the test, so it is cleared for the tests that
  // follow.
  void TearDown() override { AppPaths::setExecutablePathForTesting({}); }
  TempHome home;
};

// Two layers of escaping meet here. Quoting puts a backslash before a quote, dollar, backtick or
// backslash, and the desktop-entry string format then doubles each backslash: a quote becomes \\"
// and a single backslash becomes four. A percent sign is doubled because it starts a field code.
// Each row is also read back.
TEST(LaunchAtLoginExecTest, QuotingTable) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/lib/parly/Parly", R"("/usr/lib/parly/Parly")"},       {"/opt/my apps/Parly", R"("/opt/my apps/Parly")"},
      {"/opt/say \"hi\"/Parly", R"("/opt/say \\"hi\\"/Parly")"},   {"/opt/a$b`c/Parly", R"("/opt/a\\$b\\`c/Parly")"},
      {"/opt/back\\slash/Parly", R"("/opt/back\\\\slash/Parly")"}, {"/opt/100%/Parly", R"("/opt/100%%/Parly")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LaunchAtLoginManager::execValue(c.path), c.exec);
    EXPECT_EQ(LaunchAtLoginManager::execProgram(c.exec), c.path);
  }
  // Without quotes the program ends at the first blank. An unclosed quote or an empty value names
  // no program at all.
  EXPECT_EQ(LaunchAtLoginManager::execProgram("/usr/bin/parly --flag"), "/usr/bin/parly");
  EXPECT_EQ(LaunchAtLoginManager::execProgram(R"("/unterminated)"), std::nullopt);
  EXPECT_EQ(LaunchAtLoginManager::execProgram(""), std::nullopt);
}

TEST_F(LaunchAtLoginTest, EnableWritesTheEntryAndDisableRemovesIt) {
  // The folder name has both blanks and quotes, so the written file exercises the escaping too.
  const fs::path exe = home.root() / "my \"apps\" dir/Parly";
  AppPaths::setExecutablePathForTesting(exe);
  const fs::path entry = home.configHome() / "autostart/parly.desktop";
  EXPECT_EQ(LaunchAtLoginManager::entryPath(), entry);
  EXPECT_FALSE(LaunchAtLoginManager::isEnabled());

  ASSERT_TRUE(LaunchAtLoginManager::setEnabled(true).has_value());
  // The root goes into the expected text unescaped, so this holds as long as the temporary path
  // itself has no character that needs escaping.
  EXPECT_EQ(readAll(entry), "[Desktop Entry]\nType=Application\nName=Parly\nExec=\"" + home.root().string() +
                                "/my \\\\\"apps\\\\\" dir/Parly\"\nTerminal=false\n");
  EXPECT_TRUE(LaunchAtLoginManager::isEnabled());
  // Nothing but the entry is left in the folder (the temporary file was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  // An entry that starts another program does not count.
  AppPaths::setExecutablePathForTesting(home.root() / "elsewhere/Parly");
  EXPECT_FALSE(LaunchAtLoginManager::isEnabled());
  // Set back so that the isEnabled check after the removal fails for the missing entry, not for a
  // different program path.
  AppPaths::setExecutablePathForTesting(exe);

  ASSERT_TRUE(LaunchAtLoginManager::setEnabled(false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(LaunchAtLoginManager::isEnabled());
  EXPECT_TRUE(LaunchAtLoginManager::setEnabled(false).has_value());  // already gone
}

TEST_F(LaunchAtLoginTest, ConfigHomeFallsBackToTheHomeFolder) {
  home.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(LaunchAtLoginManager::entryPath(), home.home() / ".config/autostart/parly.desktop");
  // An empty variable counts the same as an unset one.
  home.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(LaunchAtLoginManager::entryPath(), home.home() / ".config/autostart/parly.desktop");
}

TEST_F(LaunchAtLoginTest, BlockedAutostartLocationFails) {
  AppPaths::setExecutablePathForTesting(home.root() / "Parly");
  // The config folder has to exist first, or the stream below could not create the blocking file.
  fs::create_directories(home.configHome());
  // A plain file stands where the folder is needed. Unlike permission bits, this also stops a test
  // run as root.
  std::ofstream(home.configHome() / "autostart") << "a file";
  const auto result = LaunchAtLoginManager::setEnabled(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().chain().find("autostart"), std::string::npos) << result.error().chain();
  EXPECT_FALSE(LaunchAtLoginManager::isEnabled());
}

}  // namespace
}  // namespace parly::app
