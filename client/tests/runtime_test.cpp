// The runtime folder, pid files, the /proc probes, signals, the detached start of the daemon,
// the clean-up of its files, the clock and text shortening.
#include "ipc/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "test_support.h"

namespace parly::daemon {
namespace {
namespace fs = std::filesystem;
using parly_cli_test::Child;
using parly_cli_test::read_file;
using parly_cli_test::ScopedEnv;
using parly_cli_test::TempDir;
using parly_cli_test::write_file;

// Checks the daemon's runtime helpers against the real system: temporary folders, changed
// environment variables, live child processes and their /proc entries. Children are held by Child
// objects, which the tests use to kill, reap or adopt a process, so that a pid can be examined
// while running, as a zombie and after it is gone. The spawn tests start a shell script in the
// daemon's place and read the report it leaves behind. This helper returns the permission bits of
// a path without following a symbolic link, and the spawn tests use it to see how the runtime
// folder was left.
std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RuntimePaths, FolderTable) {
  // A home of the test's own: whether resolving creates a folder is checked on the disk, where
  // another program's files must not decide the outcome.
  TempDir tmp;
  const std::string h = (tmp.path() / "home").string();
  // PARLY_RUNTIME_DIR wins when it holds more than blanks and is used as given, even when
  // relative. XDG_RUNTIME_DIR comes next, gets "/parly" appended and counts only when absolute;
  // the folder under HOME is the last resort. Both variables are trimmed first: "  /run/user/7 "
  // gives /run/user/7/parly.
  struct Case {
    std::optional<std::string> parly, xdg;
    std::string want;
  } cases[] = {
      {"   ", std::nullopt, h + "/.local/state/parly"},
      {" \t/nonexistent/parly-run  ", "/run/user/501", "/nonexistent/parly-run"},
      {"rel/run", std::nullopt, "rel/run"},
      {std::nullopt, "/run/user/501", "/run/user/501/parly"},
      {std::nullopt, "  /run/user/7 ", "/run/user/7/parly"},
      {std::nullopt, "relative/run", h + "/.local/state/parly"},  // a relative XDG value is ignored
      {"\xff\xfe", " ", h + "/.local/state/parly"},               // not text: absent
      {std::nullopt, std::nullopt, h + "/.local/state/parly"},
  };
  ScopedEnv home("HOME", h);
  for (const auto& c : cases) {
    ScopedEnv parly("PARLY_RUNTIME_DIR", c.parly);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
    const auto paths = runtime_paths();
    ASSERT_TRUE(paths.has_value()) << c.want;
    EXPECT_EQ(paths->runtime_dir, fs::path(c.want));
    EXPECT_EQ(paths->daemon_socket, fs::path(c.want) / "daemon.sock");
    EXPECT_EQ(paths->ui_socket, fs::path(c.want) / "ui.sock");
    EXPECT_EQ(paths->daemon_pid_file, fs::path(c.want) / "daemon.pid");
    EXPECT_FALSE(fs::exists(paths->runtime_dir)) << "resolving creates nothing";
  }
  EXPECT_EQ(default_runtime_dir().value(), fs::path(h + "/.local/state/parly"));
}

TEST(PidFile, Table) {
  TempDir tmp;
  // A pid has to fit 32 unsigned bits: 4294967295 is the largest accepted, and 4294967296 gives no
  // pid rather than wrapping round to 0. One leading plus sign is allowed. Zero is read as a
  // number here; it is the probes and the signal sender that refuse it.
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"4321\n", 4321},
      {"  4321 \t\n", 4321},
      {"+4321", 4321},
      {"-4321", std::nullopt},
      {"43a1", std::nullopt},
      {"", std::nullopt},
      {"4294967296", std::nullopt},
      {"4294967295", 4294967295u},
      {"++1", std::nullopt},
      {"0", 0u},
  };
  for (const auto& c : cases) {
    write_file(tmp.path() / "x.pid", c.text);
    EXPECT_EQ(read_pid_from_path(tmp.path() / "x.pid"), c.want) << "'" << c.text << "'";
  }
  // A missing file gives the same answer as an unreadable number, so a caller can't tell the two
  // apart from the result.
  EXPECT_EQ(read_pid_from_path(tmp.path() / "missing.pid"), std::nullopt);
}

TEST(Probes, LiveChildZombieAndUnknownPid) {
  Child sleeper({"/bin/sleep", "30"});
  ASSERT_GT(sleeper.pid(), 0);
  const auto snapshot = process_snapshot(sleeper.upid());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->command, "/bin/sleep 30");
  EXPECT_EQ(snapshot->state.find('Z'), std::string::npos);
  EXPECT_TRUE(process_is_alive_non_zombie(sleeper.upid()));

  // A killed child keeps its /proc entry until its parent waits for it. The snapshot therefore
  // still exists, with Z in its state, and the liveness check has to look at that state and not
  // just at whether the entry is there.
  sleeper.kill_to_zombie();
  const auto zombie = process_snapshot(sleeper.upid());
  ASSERT_TRUE(zombie.has_value());
  EXPECT_NE(zombie->state.find('Z'), std::string::npos);
  EXPECT_FALSE(process_is_alive_non_zombie(sleeper.upid()));

  // Reaping releases the entry, so from here on the same pid yields no snapshot at all.
  sleeper.reap();
  EXPECT_FALSE(process_snapshot(sleeper.upid()).has_value());
  EXPECT_FALSE(process_is_alive_non_zombie(sleeper.upid()));
}

TEST(Probes, ServerIsTheProgramNamedParlyServe) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // reachable by the other uid below
  const fs::path server = tmp.path() / "parly-serve";
  // The idle program is copied so that its executable really bears the name parly-serve, which the
  // probe looks for.
  fs::copy_file(PARLY_CLI_IDLE_PROGRAM, server);
  const fs::path log = tmp.path() / "parly-serve.log";
  write_file(log, "");

  Child by_path({server.string(), "start", "--port", "4077"});
  Child by_exe(server.string(), {"srv", "start"});  // its first word says nothing; its program does
  // The near miss: the name appears in an argument, as part of the log file's path, but the
  // program being run is tail. A plain search of the command line would take it for the server.
  Child tail({"/usr/bin/tail", "-f", log.string()});
  Child other_word({"/bin/sleep", "30"});
  EXPECT_FALSE(process_snapshot(by_path.upid()) == std::nullopt);

  EXPECT_TRUE(is_parly_serve_process(by_path.upid()));
  EXPECT_TRUE(is_parly_serve_process(by_exe.upid()));
  EXPECT_FALSE(is_parly_serve_process(tail.upid()));
  EXPECT_FALSE(is_parly_serve_process(other_word.upid()));
  // Numbers that can't stand for a single process. Read as a signed 32-bit pid, 4294967295 becomes
  // -1 and 2147483648 the lowest negative number; kill takes 0 and negative values as groups or as
  // everything it may reach.
  for (std::uint32_t refused : {0u, 4294967295u, 2147483648u}) {
    EXPECT_FALSE(is_parly_serve_process(refused)) << refused;
    EXPECT_FALSE(process_is_alive_non_zombie(refused)) << refused;
    EXPECT_FALSE(process_snapshot(refused).has_value()) << refused;
  }

  by_path.kill_to_zombie();
  EXPECT_FALSE(is_parly_serve_process(by_path.upid())) << "a zombie is not the server";

  // Changing to another user takes root, so this part is skipped for an ordinary user.
  if (::geteuid() == 0) {
    // The same program run by another user is not our server.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because after setuid the child no longer has the right to change it.
      // _exit leaves without running the exit handlers and flushing the buffers inherited from the
      // test program.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
      ::execl(server.c_str(), server.c_str(), "start", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    Child foreign = Child::adopt(pid);
    // Until the exec the child is still ours (and still this test program): wait for the switch.
    for (int i = 0; i < 5000; ++i) {
      // Polls about once a millisecond, up to 5000 times. A vanished process also ends the loop,
      // and the assertion below then reports it.
      const auto snap = process_snapshot(foreign.upid());
      if (!snap || snap->command == server.string() + " start") break;
      ::usleep(1000);
    }
    // A child that had failed with 126 or 127 would also not count as the server, so it must be
    // shown alive before the refusal means anything.
    ASSERT_TRUE(process_is_alive_non_zombie(foreign.upid()));
    EXPECT_FALSE(is_parly_serve_process(foreign.upid()));
  }
}

TEST(Signals, OptionsAndRefusedPids) {
  EXPECT_EQ(signal_from_option("-TERM"), SIGTERM);
  EXPECT_EQ(signal_from_option("-KILL"), SIGKILL);
  // The dash is part of the option: the bare name is refused, and so is a signal other than the
  // two accepted above.
  EXPECT_EQ(signal_from_option("TERM"), std::nullopt);
  EXPECT_EQ(signal_from_option("-HUP"), std::nullopt);

  Child sleeper({"/bin/sleep", "30"});
  send_signal_to_pid(sleeper.upid(), "-HUP");  // not one of ours: nothing is sent
  EXPECT_TRUE(process_is_alive_non_zombie(sleeper.upid()));
  send_signal_to_pid(sleeper.upid(), "-TERM");
  // The status names the signal that ended the child. SIGTERM here also confirms that "-HUP" had
  // no effect, as sleep would have died of SIGHUP first.
  const int status = sleeper.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // Pid 0 would be the caller's own process group: a child in a group of its own tries it and
  // must live to exit normally.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    send_signal_to_pid(0, "-TERM");
    // SIGKILL can't be caught or ignored, so reaching the exit below proves that nothing was sent
    // to the group.
    send_signal_to_pid(0, "-KILL");
    ::_exit(0);
  }
  Child prober = Child::adopt(pid);
  const int prober_status = prober.reap();
  ASSERT_TRUE(WIFEXITED(prober_status));
  EXPECT_EQ(WEXITSTATUS(prober_status), 0);
}

// A stand-in program that reports how it was started.
fs::path write_reporter(const fs::path& dir) {
  const fs::path script = dir / "reporter";
  // The script writes one value per line, in the order the spawn test reads them back. It puts the
  // report beside itself and not in the working folder, and renames it into place when finished,
  // so a file named report is complete.
  write_file(script,
             "#!/bin/sh\n"
             "out=\"$(dirname \"$0\")/report\"\n"
             "read -r stat < /proc/$$/stat\n"
             "printf '%s\\n%s|%s\\n%s\\n%s\\n%s\\n%s\\n%s\\n%s\\n' \"$$\" \"$1\" \"$2\" \"$(readlink /proc/$$/fd/0)\" "
             "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" \"$PARLY_RUNTIME_DIR\" \"$(pwd)\" "
             "\"$stat\" > \"$out.tmp\"\n"
             "mv \"$out.tmp\" \"$out\"\n");
  // Without the execute bit the script could not be started.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(Spawn, StartsADetachedChildInAPrivateFolder) {
  TempDir tmp;
  // Neither "a" nor "run" exists yet, so the spawn has to create the parents as well.
  const fs::path run = tmp.path() / "a" / "run";
  ScopedEnv env("PARLY_RUNTIME_DIR", run.string());
  const fs::path reporter = write_reporter(tmp.path());

  auto child = spawn_daemon_program(reporter);
  ASSERT_TRUE(child.has_value()) << child.error().chain();
  Child started = Child::adopt(*child);
  // Waiting for the script to end comes before reading, because the report is in place only once
  // it has finished.
  const int status = started.reap();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mode_of(run), 0700u);

  std::istringstream report(read_file(tmp.path() / "report"));
  std::string pid, args, in, out, err, env_dir, cwd, stat;
  std::getline(report, pid);
  std::getline(report, args);
  std::getline(report, in);
  std::getline(report, out);
  std::getline(report, err);
  std::getline(report, env_dir);
  std::getline(report, cwd);
  std::getline(report, stat);
  // The script prints its own pid, so equality shows that the returned number is the started
  // program itself and not a process in between.
  EXPECT_EQ(pid, std::to_string(*child));
  // The script joins its first two arguments with a bar; nothing after the bar means that there
  // was no second one.
  EXPECT_EQ(args, "__daemon|") << "the single argument __daemon";
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(env_dir, run.string()) << "the environment is inherited";
  EXPECT_EQ(fs::path(cwd), fs::current_path()) << "so is the working folder";
  // After the command name: state, parent pid, process group.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  // The line was cut after its last closing bracket because a command name may itself contain
  // spaces and brackets. For example "4321 (reporter) S 4300 4321" leaves state S, parent 4300 and
  // group 4321.
  std::string state, parent, group;
  fields >> state >> parent >> group;
  EXPECT_EQ(group, pid) << "a process group of its own";
}

TEST(Spawn, KeepsAnExistingSocketAndRefusesASharedFolder) {
  TempDir tmp;
  const fs::path reporter = write_reporter(tmp.path());

  const fs::path loose = tmp.path() / "loose";
  fs::create_directory(loose);
  // The mode is set explicitly because the one a new folder gets depends on the umask.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  write_file(loose / "daemon.sock", "");  // a busy daemon's socket, as far as the spawn can tell
  {
    ScopedEnv env("PARLY_RUNTIME_DIR", loose.string());
    auto child = spawn_daemon_program(reporter);
    ASSERT_TRUE(child.has_value()) << child.error().chain();
    Child::adopt(*child).reap();
  }
  // Mode 0755 lets others read but not write, so the spawn corrects it to 0700 and goes on. The
  // 0777 folder below is refused instead, since others could already have put files there.
  EXPECT_EQ(mode_of(loose), 0700u) << "our own folder is tightened";
  EXPECT_TRUE(fs::exists(loose / "daemon.sock")) << "the spawn removes nothing";

  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  // The first spawn left a report; it has to go, or the check that nothing was started would find
  // the old one.
  fs::remove(tmp.path() / "report");
  {
    ScopedEnv env("PARLY_RUNTIME_DIR", shared.string());
    auto refused = spawn_daemon_program(reporter);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain(), "runtime directory " + shared.string() + " is writable by other users");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "report")) << "nothing was started";

  if (::geteuid() == 0) {
    const fs::path foreign = tmp.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
    // With mode 0700 the permissions are in order, so the owner is the one reason left to refuse
    // this folder.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ScopedEnv env("PARLY_RUNTIME_DIR", foreign.string());
    auto refused = spawn_daemon_program(reporter);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain(), "runtime directory " + foreign.string() + " is owned by another user");
  }

  ScopedEnv env("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  // The folder is fine here and the program is missing. The failure must come back to the caller
  // as an error, not as a pid whose process ends at once.
  auto missing = spawn_daemon_program(tmp.path() / "no-such-program");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to spawn daemon process");
}

TEST(Cleanup, NothingPresentSucceeds) {
  TempDir tmp;
  EXPECT_TRUE(cleanup_runtime_files(runtime_paths_in(tmp.path())).has_value());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Cleanup, RemovesTheDaemonsFilesAndKeepsTheHooksLog) {
  TempDir tmp;
  for (const char* name : {"daemon.sock", "ui.sock", "daemon.pid", "transcribe-ui.pid", "parly-serve.pid",
                           "parly-serve-monitor.json", "hooks.log", "parly-serve-4077.pid"}) {
    // Removal goes by exact name: parly-serve.pid is deleted, while parly-serve-4077.pid, which
    // differs by the port, has to survive.
    write_file(tmp.path() / name, "1\n");
  }
  ASSERT_TRUE(cleanup_runtime_files(runtime_paths_in(tmp.path())).has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"hooks.log", "parly-serve-4077.pid"}));
}

TEST(Cleanup, StopsAtASocketItCannotRemove) {
  TempDir tmp;
  const RuntimePaths paths = runtime_paths_in(tmp.path());
  // A non-empty folder can't be removed like a file, not even by root, so the failure doesn't
  // depend on who runs the test.
  fs::create_directories(paths.daemon_socket / "inside");  // a non-empty folder in its place
  write_file(paths.ui_socket, "");
  write_file(paths.daemon_pid_file, "1\n");
  write_file(tmp.path() / "parly-serve.pid", "1\n");
  const auto result = cleanup_runtime_files(paths);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed removing socket " + paths.daemon_socket.string());
  EXPECT_EQ(result.error().causes().size(), 1u);
  // The daemon socket is handled first and its failure ends the clean-up, so the files that come
  // after it are still there.
  EXPECT_TRUE(fs::exists(paths.ui_socket));
  EXPECT_TRUE(fs::exists(paths.daemon_pid_file));
  EXPECT_TRUE(fs::exists(tmp.path() / "parly-serve.pid"));
}

TEST(Clock, NowMsIsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  // Reading the same clock before and after brackets the result, which avoids guessing a
  // tolerance. All three values are cut to whole milliseconds, so equality must be allowed.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::uint64_t now = now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

TEST(Shorten, Table) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"  hello world \n", 5, "hello\u2026"},
      {"hello", 5, "hello"},
      {"hello!", 5, "hello\u2026"},
      {"", 5, ""},
      {"   ", 5, ""},
      {"h\u00e9llo w\u00f6rld", 7, "h\u00e9llo w\u2026"},
      {"\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8", 3, "\u65e5\u672c\u8a9e\u2026"},
      {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
      {"\u00a0 spaced \u3000", 6, "spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace parly::daemon
