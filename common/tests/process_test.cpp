// Process probes over /proc, with real children.
#include "common/process.h"
#include "common/pidfd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace parly::common {
namespace {
namespace fs = std::filesystem;

TEST(Process, StatStateTakesTheFieldAfterTheLastParenthesis) {
  EXPECT_EQ(stat_state("123 (sleep) S 1 2 3"), "S");
  EXPECT_EQ(stat_state("7 (a) b) (c) Z 1"), "Z");
  EXPECT_EQ(stat_state("7 (odd name) R"), "R");
  EXPECT_EQ(stat_state("no parenthesis"), std::nullopt);
  EXPECT_EQ(stat_state("1 (x) "), std::nullopt);
}

TEST(Process, ProgramFileNameIsTheFirstWordsLastComponent) {
  using namespace std::string_literals;
  EXPECT_EQ(program_file_name("/usr/bin/parly-serve\0start\0"s), "parly-serve");
  EXPECT_EQ(program_file_name("parly-serve"s), "parly-serve");
  EXPECT_EQ(program_file_name("tail\0-f\0parly-serve.log\0"s), "tail");
  EXPECT_EQ(program_file_name(""s), "");
}

TEST(Process, AConfiguredPathIsTheExeOrTheInterpretersFirstArgumentExactly) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    std::string exe;
    bool runs;
  };
  const std::string path = "/opt/ui/overlay.sh";
  const Case cases[] = {
      // A script: the interpreter runs with the script's path as its first argument.
      {"/bin/sh\0/opt/ui/overlay.sh\0"s, "/usr/bin/dash", true},
      {"python3\0/opt/ui/overlay.sh\0--flag\0"s, "/usr/bin/python3.11", true},
      // A binary: its exe link is the configured file.
      {"overlay\0"s, "/opt/ui/overlay.sh", true},
      {"overlay\0"s, "/opt/ui/overlay.sh (deleted)", true},
      // The path only somewhere in the command line, or nearly the path: not the overlay.
      {"tail\0-f\0/opt/ui/overlay.sh\0"s, "/usr/bin/tail", false},
      {"vim\0/opt/ui/overlay.sh.swp\0"s, "/usr/bin/vim", false},
      {"/bin/sh\0/opt/ui/overlay.s\0"s, "/usr/bin/dash", false},
      {"/bin/sh\0-c\0/opt/ui/overlay.sh\0"s, "/usr/bin/dash", false},
      {"/opt/ui/overlay.sh\0"s, "/usr/bin/dash", false},
      {""s, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_runs_path(c.cmdline, c.exe, path, path), c.runs) << c.cmdline << " / " << c.exe;
  }
  EXPECT_FALSE(command_runs_path("sh\0\0"s, "", "", ""));
}

TEST(Process, RefusedPidsAreNeverProbedOrSignalled) {
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u}) {
    EXPECT_FALSE(pid_is_addressable(pid));
    EXPECT_FALSE(process_snapshot(pid).has_value());
    EXPECT_FALSE(process_is_alive_non_zombie(pid));
    EXPECT_FALSE(process_runs_program(pid, "parly-serve"));
    EXPECT_FALSE(send_signal(pid, 0));
  }
}

TEST(Process, LiveChildZombieAndIdentity) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the new program: its command line changes with the exec.
  for (int i = 0; i < 2000; ++i) {
    const auto snap = process_snapshot(static_cast<std::uint32_t>(child));
    if (snap && snap->command == "sleep 30") break;
    ::usleep(1000);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  const auto snapshot = process_snapshot(pid);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->command, "sleep 30");
  EXPECT_TRUE(process_is_alive_non_zombie(pid));
  EXPECT_TRUE(process_runs_program(pid, "sleep"));
  EXPECT_FALSE(process_runs_program(pid, "parly-serve"));
  EXPECT_TRUE(process_runs_path(pid, fs::canonical("/bin/sleep").string()));
  EXPECT_FALSE(process_runs_path(pid, "/bin/sh"));

  ASSERT_TRUE(send_signal(pid, SIGKILL));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // exited, not yet reaped
  EXPECT_FALSE(process_is_alive_non_zombie(pid));
  EXPECT_FALSE(process_runs_program(pid, "sleep"));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_snapshot(pid).has_value());
}

// A pidfd holds its process: signals reach it, it turns readable when the process ends, and a pid
// no process has yields no handle.
TEST(ProcessHandle, HoldsItsProcessUntilItEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto handle = ProcessHandle::open(child);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->alive());
  EXPECT_TRUE(handle->signal(0));
  ASSERT_TRUE(handle->signal(SIGKILL));
  pollfd p{.fd = handle->fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "readable once the process ended";
  EXPECT_FALSE(handle->alive());
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(handle->signal(0)) << "a reaped process is gone for its handle too";
  EXPECT_FALSE(ProcessHandle::open(child).has_value());
  EXPECT_FALSE(ProcessHandle::open(0).has_value());
  EXPECT_FALSE(ProcessHandle::open(-1).has_value());
}

}  // namespace
}  // namespace parly::common
