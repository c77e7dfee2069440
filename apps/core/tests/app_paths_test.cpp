// The application's folders over the environment: XDG variables set, empty or unset, the
// password-database home, no home at all (an error, never a shared folder), private modes, and
// refusals of a blocked or foreign folder.
#include "parly_app/shell/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>

#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::TempHome;

// Drives AppPaths through a temporary home folder: a test changes the environment or the disk,
// asks for the support or runtime folder, then reads either the path or the error chain. The
// password-database home and the executable path are set through static calls, so they are shared
// state that a test has to put back. Permission bits are read from the disk with stat, and a
// failed stat gives 0, which can't pass for the expected 0700.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The override is cleared after each test because the environment test installs a lambda that
// captures its locals by reference. Left in place, it would refer to dead variables once that test
// returns.
class AppPathsTest : public ::testing::Test {
 protected:
  void TearDown() override { AppPaths::setPasswordDatabaseHomeForTesting(nullptr); }
  TempHome home;
};

TEST_F(AppPathsTest, FoldersOverTheEnvironment) {
  const fs::path pwHome = home.root() / "pw-home";
  struct Case {
    const char* name;
    // An optional string keeps an unset variable (nullopt) apart from one that is set but empty or
    // blank. The rows expect the same folders for all of these.
    std::optional<std::string> homeVar, dataHome, runtimeDir;
    bool passwordHome;
    std::optional<fs::path> support, runtime;  // nothing: "no home folder"
  };
  const fs::path h = home.home();
  const fs::path data = home.root() / "data";
  const fs::path run = home.runtimeParent();
  const Case cases[] = {
      {"XDG set", h.string(), data.string(), run.string(), false, data / "Parly", run / "parly"},
      {"XDG empty", h.string(), "", "", false, h / ".local/share/Parly", h / ".local/state/parly"},
      {"XDG blank", h.string(), "  ", " ", false, h / ".local/share/Parly", h / ".local/state/parly"},
      {"XDG unset", h.string(), std::nullopt, std::nullopt, false, h / ".local/share/Parly", h / ".local/state/parly"},
      {"HOME unset, password database", std::nullopt, std::nullopt, std::nullopt, true, pwHome / ".local/share/Parly",
       pwHome / ".local/state/parly"},
      {"HOME empty, password database", "", std::nullopt, std::nullopt, true, pwHome / ".local/share/Parly",
       pwHome / ".local/state/parly"},
      {"no home at all", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      {"no home, XDG data set", std::nullopt, data.string(), std::nullopt, false, data / "Parly", std::nullopt},
  };
  // Rows share one TempHome, so folders made by an earlier row are still there. Each row therefore
  // sets all three variables and the override again, and nothing carries over from the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.set("HOME", c.homeVar);
    home.set("XDG_DATA_HOME", c.dataHome);
    home.set("XDG_RUNTIME_DIR", c.runtimeDir);
    // A row without a password home installs a function that answers nullopt rather than clearing
    // the override, so the account running the tests can't supply a home of its own.
    AppPaths::setPasswordDatabaseHomeForTesting([&]() -> std::optional<fs::path> {
      if (c.passwordHome) return pwHome;
      return std::nullopt;
    });
    const auto support = AppPaths::supportDirectory();
    if (c.support) {
      ASSERT_TRUE(support.has_value()) << support.error().chain();
      EXPECT_EQ(*support, *c.support);
    } else {
      ASSERT_FALSE(support.has_value());
      EXPECT_EQ(support.error().chain(), "no home folder");
      EXPECT_FALSE(AppPaths::ensureSupportDirectory().has_value());
    }
    const auto runtime = AppPaths::ensureRuntimeDirectory();
    if (c.runtime) {
      ASSERT_TRUE(runtime.has_value()) << runtime.error().chain();
      EXPECT_EQ(*runtime, *c.runtime);
      // Asking for the runtime folder also creates the support folder, so both modes are checked
      // here. A row that expects a runtime path must give a support path too, or this dereference
      // is invalid.
      EXPECT_EQ(modeOf(*c.support), 0700u);
      EXPECT_EQ(modeOf(*c.runtime), 0700u);
    } else {
      // The last row gets here with a usable support folder: XDG_DATA_HOME is enough for that one,
      // while the runtime folder has neither its variable nor a home to fall back on.
      ASSERT_FALSE(runtime.has_value());
      EXPECT_EQ(runtime.error().chain(), "no home folder");
    }
  }
}

TEST_F(AppPathsTest, EnsureIsIdempotent) {
  const auto first = AppPaths::ensureRuntimeDirectory();
  ASSERT_TRUE(first.has_value());
  const auto second = AppPaths::ensureRuntimeDirectory();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  const auto support = AppPaths::ensureSupportDirectory();
  ASSERT_TRUE(support.has_value());
  EXPECT_EQ(*support, home.dataHome() / "Parly");
  EXPECT_EQ(modeOf(*support), 0700u);
}

TEST_F(AppPathsTest, SupportLocationThatIsAFileFailsBeforeTheRuntimeFolder) {
  fs::create_directories(home.dataHome());
  // A plain file takes the place of the support folder. The runtime request must then fail with an
  // error about the support folder and leave no runtime folder behind, which fixes the order of
  // the two steps.
  std::ofstream(home.dataHome() / "Parly") << "not a folder";
  const auto runtime = AppPaths::ensureRuntimeDirectory();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_NE(runtime.error().chain().find("support folder"), std::string::npos) << runtime.error().chain();
  EXPECT_FALSE(fs::exists(home.runtimeParent() / "parly"));
}

TEST_F(AppPathsTest, RuntimeFolderWritableByOthersIsRefused) {
  const fs::path dir = home.runtimeParent() / "parly";
  // The mode passed at creation is cut by the umask, so a separate chmod is needed to get exactly
  // 0777.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  const auto runtime = AppPaths::ensureRuntimeDirectory();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_NE(runtime.error().chain().find("writable by other users"), std::string::npos) << runtime.error().chain();
}

TEST_F(AppPathsTest, RuntimeFolderOfAnotherUserIsRefused) {
  // Only a privileged test run can hand a folder to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  const fs::path dir = home.runtimeParent() / "parly";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // The mode is already private, so ownership is the only ground for refusal. If chown failed, the
  // folder would still belong to the caller and the test would prove nothing, hence the assertion.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const auto runtime = AppPaths::ensureRuntimeDirectory();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_NE(runtime.error().chain().find("owned by another user"), std::string::npos) << runtime.error().chain();
}

TEST_F(AppPathsTest, RecordedExecutablePath) {
  AppPaths::setExecutablePathForTesting("/opt/bundle/Parly");
  EXPECT_EQ(AppPaths::executablePath(), "/opt/bundle/Parly");
  EXPECT_EQ(AppPaths::executableDirectory(), "/opt/bundle");
  AppPaths::recordExecutablePath();
  // Recording replaces the test value with the path of the running binary, so this name must
  // follow the test target if that is renamed.
  EXPECT_EQ(AppPaths::executablePath().filename(), "parly_app_core_tests");
  AppPaths::setExecutablePathForTesting({});
  EXPECT_TRUE(AppPaths::executableDirectory().empty());
}

}  // namespace
}  // namespace parly::app
