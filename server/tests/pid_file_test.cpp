// Pid file behaviour in a temporary runtime folder: reading recorded pids, the liveness probe,
// taking a live, stale or unreadable file, and the guard's release rules.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/pid_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve::ParlyServePidGuard;
using serve_test::ScopedEnv;
using serve_test::TempDir;
using serve_test::write_file;

// Returns the bytes unchanged, line ends included. A missing file also gives an empty string, so
// tests that care about the difference ask fs::exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Accepted is one decimal number that fits 32 bits, with an optional plus sign and white space
// around it. 4294967295 is the largest; one more gives none instead of wrapping to 0.
TEST(PidFile, ReadRecordedPid) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // The "\xff" literal is split from "12" because a hex escape takes in every hex digit that
  // follows it.
  const std::vector<Case> cases = {
      {"1234\n", 1234},
      {"  1234  \n", 1234},
      {"+1234", 1234},
      {"\t42\r\n", 42},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"abc", std::nullopt},
      {"12 34", std::nullopt},
      {"12a", std::nullopt},
      {"\xff"
       "12",
       std::nullopt},
      {"0x10", std::nullopt},
  };
  TempDir tmp;
  for (const auto& tc : cases) {
    const fs::path path = tmp.path() / "p.pid";
    write_file(path, tc.text);
    EXPECT_EQ(serve::read_pid_from_path(path), tc.pid) << "'" << tc.text << "'";
  }
  // A missing file reads the same as one without a usable pid.
  EXPECT_EQ(serve::read_pid_from_path(tmp.path() / "missing.pid"), std::nullopt);
}

TEST(PidFile, ProbeNeverAddressesProcessGroups) {
  // 0 and values that would wrap to negative ids (-1 is "every process") are never running.
  for (const std::uint32_t pid : {0u, static_cast<std::uint32_t>(INT_MAX) + 1u, 4294967295u, 4294967294u}) {
    // Read as a signed 32-bit pid, 4294967294 is -2, which kill takes as process group 2, and 0
    // means the caller's own group.
    EXPECT_FALSE(serve::pid_is_running(pid)) << pid;
  }
  EXPECT_TRUE(serve::pid_is_running(static_cast<std::uint32_t>(::getpid())));

  // A child that has exited and been reaped is gone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once; a plain exit would run the exit handlers and flush the buffers
  // copied from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is waited for, an exited child remains as a zombie and its pid still exists, so the
  // probe below needs this step first.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(serve::pid_is_running(static_cast<std::uint32_t>(child)));
}

TEST(PidFile, RuntimeDirectoryChoice) {
  TempDir tmp;
  // This folder is never created; the expected paths are worked out from the variables alone.
  const std::string home = (tmp.path() / "home").string();
  struct Case {
    std::optional<std::string> parly;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // PARLY_RUNTIME_DIR wins over XDG_RUNTIME_DIR, which wins over the state folder below HOME. A
  // blank or non-text value counts as unset and passes the choice on.
  const std::vector<Case> cases = {
      {"/run/p", "/run/x", "/run/p"},                   // used as given, no "parly" appended
      {"  /run/p \n", std::nullopt, "/run/p"},          // trimmed
      {"   ", "/run/x", fs::path("/run/x") / "parly"},  // blank falls through
      {"", " /run/x ", fs::path("/run/x") / "parly"},
      {std::nullopt, std::nullopt, fs::path(home) / ".local" / "state" / "parly"},
      {std::nullopt, "", fs::path(home) / ".local" / "state" / "parly"},
      {std::string("\xff"), std::nullopt, fs::path(home) / ".local" / "state" / "parly"},  // not text: unset
  };
  for (const auto& tc : cases) {
    // All three variables are set for each row, so the outcome does not hang on the environment
    // the tests were started in.
    ScopedEnv h("HOME", home);
    ScopedEnv p("PARLY_RUNTIME_DIR", tc.parly);
    ScopedEnv x("XDG_RUNTIME_DIR", tc.xdg);
    const auto dir = serve::runtime_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, tc.expected) << tc.parly.value_or("<unset>") << " / " << tc.xdg.value_or("<unset>");
  }
  EXPECT_EQ(serve::pid_file_path("/run/p", 4077), fs::path("/run/p/parly-serve-4077.pid"));
  // Port 0 gets no special treatment; it is written into the name like any other.
  EXPECT_EQ(serve::pid_file_path("/run/p", 0), fs::path("/run/p/parly-serve-0.pid"));
}

// Records which pids the probe was asked about.
struct FakeProbe {
  std::vector<std::uint32_t> asked = {};
  bool alive = false;
  // The returned function holds a pointer to this object, so the FakeProbe must stay in place for
  // as long as the function may be called. The tests declare it before the guard for that reason.
  ParlyServePidGuard::Probe fn() {
    return [this](std::uint32_t pid) {
      asked.push_back(pid);
      return alive;
    };
  }
};

TEST(PidFile, TakingTheFile) {
  struct Case {
    std::optional<std::string> existing;  // content already there
    bool alive;
    bool refused;
    // Tells apart two ways of taking a file: after the probe found the pid dead, or without asking
    // because no pid could be read.
    bool probed;
  };
  // Just one row is refused: a readable pid that the probe calls alive. The rows with unreadable
  // text set alive to true, so they would be refused too if the probe's answer were used.
  const std::vector<Case> cases = {
      {std::nullopt, false, false, false}, {"777\n", true, true, true},        {"777\n", false, false, true},
      {"garbage", true, false, false},  // no readable pid: overwritten without a probe
      {"-5", true, false, false},          {"4294967296", true, false, false}, {"", true, false, false},
  };
  for (const auto& tc : cases) {
    TempDir tmp;
    // In the row without an existing file neither folder level is there yet, so acquire_in has to
    // create both.
    const fs::path dir = tmp.path() / "nested" / "runtime";
    const fs::path path = serve::pid_file_path(dir, 4099);
    if (tc.existing) write_file(path, *tc.existing);
    FakeProbe probe{.alive = tc.alive};
    // The guard records 4242 while the table uses 777, so the file's content shows who wrote it
    // last.
    auto guard = ParlyServePidGuard::acquire_in(dir, 4099, 4242, probe.fn());
    const std::string label = tc.existing.value_or("<none>");
    EXPECT_EQ(probe.asked.empty(), !tc.probed) << label;
    if (tc.refused) {
      ASSERT_FALSE(guard.has_value()) << label;
      EXPECT_EQ(guard.error().chain(), "parly-serve already running (pid=777)");
      EXPECT_EQ(read_all(path), *tc.existing) << "the other server's file stays untouched";
    } else {
      ASSERT_TRUE(guard.has_value()) << label << ": " << guard.error().chain();
      EXPECT_EQ(read_all(path), "4242\n") << label;
      EXPECT_EQ(guard->path(), path);
      EXPECT_EQ(guard->pid(), 4242u);
    }
  }
}

TEST(PidFile, GuardRemovesOnlyItsOwnPid) {
  TempDir tmp;
  const fs::path path = serve::pid_file_path(tmp.path(), 5000);
  // This probe calls each pid dead, which lets the later blocks take over whatever file the
  // earlier ones left.
  FakeProbe probe;
  {
    auto guard = ParlyServePidGuard::acquire_in(tmp.path(), 5000, 4242, probe.fn());
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_FALSE(fs::exists(path)) << "released guard removes its own file";

  {
    auto guard = ParlyServePidGuard::acquire_in(tmp.path(), 5000, 4242, probe.fn());
    ASSERT_TRUE(guard.has_value());
    // Release compares the file's content with the guard's own pid, so 999 must survive the end of
    // this block.
    write_file(path, "999\n");  // another server took the file over
  }
  EXPECT_EQ(read_all(path), "999\n");

  {
    // The file still says 999 from the block before; the probe calls that pid dead, so it is
    // overwritten with 4242.
    auto guard = ParlyServePidGuard::acquire_in(tmp.path(), 5000, 4242, probe.fn());
    ASSERT_TRUE(guard.has_value());
    fs::remove(path);
  }
  EXPECT_FALSE(fs::exists(path)) << "a vanished file is not recreated by release";

  {
    // A moved guard releases once, from its new owner.
    auto guard = ParlyServePidGuard::acquire_in(tmp.path(), 5000, 4242, probe.fn());
    ASSERT_TRUE(guard.has_value());
    std::optional<ParlyServePidGuard> moved(std::move(*guard));
    // Destroys the moved-from guard while the new owner lives. If the move had left it in charge,
    // the file would vanish here and the next check would fail.
    guard = std::unexpected(serve::Error("moved"));
    EXPECT_TRUE(fs::exists(path));
    moved.reset();
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(PidFile, SeparatePortsKeepSeparateFiles) {
  TempDir tmp;
  // With a probe that answers alive, the second call would be refused if it looked at the first
  // one's file. The empty list of asked pids shows that it did not.
  FakeProbe probe{.alive = true};
  auto a = ParlyServePidGuard::acquire_in(tmp.path(), 4077, 11, probe.fn());
  auto b = ParlyServePidGuard::acquire_in(tmp.path(), 4078, 12, probe.fn());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(probe.asked.empty());
  EXPECT_NE(a->path(), b->path());
}

TEST(PidFile, DirectoryAndWriteFailures) {
  TempDir tmp;
  FakeProbe probe;
  // The runtime "directory" is a plain file: it cannot be created.
  const fs::path blocker = tmp.path() / "blocker";
  write_file(blocker, "x");
  // A folder cannot be made below a plain file even by root, so this failure does not depend on
  // the user, as a permission test would.
  auto no_dir = ParlyServePidGuard::acquire_in(blocker / "sub", 4077, 1, probe.fn());
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(), "failed creating runtime directory " + (blocker / "sub").string());
  // The message names the path and the step; the reason underneath is kept as a single cause.
  EXPECT_EQ(no_dir.error().causes().size(), 1u);

  // The pid file path is a directory: it cannot be written.
  fs::create_directories(serve::pid_file_path(tmp.path(), 4077));
  auto no_write = ParlyServePidGuard::acquire_in(tmp.path(), 4077, 1, probe.fn());
  ASSERT_FALSE(no_write.has_value());
  EXPECT_EQ(no_write.error().message(), "failed writing pid file " + serve::pid_file_path(tmp.path(), 4077).string());
  EXPECT_EQ(no_write.error().causes().size(), 1u);
}

TEST(PidFile, AcquireUsesRuntimeDirectoryAndOwnPid) {
  TempDir tmp;
  // Unlike acquire_in, acquire takes no folder, pid or probe, so the folder is steered through the
  // environment.
  ScopedEnv p("PARLY_RUNTIME_DIR", tmp.path().string());
  // Pretend a dead server left its file behind: a reaped child's pid.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  write_file(serve::pid_file_path(tmp.path(), 4100), std::to_string(child) + "\n");

  auto guard = ParlyServePidGuard::acquire(4100);
  ASSERT_TRUE(guard.has_value()) << guard.error().chain();
  EXPECT_EQ(guard->pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read_all(guard->path()), std::to_string(::getpid()) + "\n");

  // A live process that is not parly-serve (this test program) does not hold it: after a reboot
  // the recorded pid may belong to anything.
  EXPECT_FALSE(serve::pid_is_live_server(static_cast<std::uint32_t>(::getpid())));
  // The first guard is still held and the file names this live process, yet it counts as stale
  // because the process is not a server. At the end the second guard goes first and removes the
  // file, and the first then finds nothing to remove.
  auto second = ParlyServePidGuard::acquire(4100);
  ASSERT_TRUE(second.has_value()) << second.error().chain();
}

}  // namespace
