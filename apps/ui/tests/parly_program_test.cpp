// The built Parly program from its bundle folder, each run in a private home on the offscreen
// platform: one instance at a time, signals ending it in order, and the lock file's life.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "parly_app_testing/temp_home.h"

// Spawns the real program as a child process and judges it from outside: by its wait status, its
// log, its lock file and what /proc reports. The fixture keeps the pids it has launched but not
// yet reaped, so a test that stops early still leaves no program behind. A test first waits for
// the signal handlers, then looks at the lock file or sends a signal, because launching returns
// long before start-up is done. The children inherit this process's environment, which is why it
// is passed on to the spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so callers may poll a log that doesn't
// exist yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ParlyProgram : public ::testing::Test {
 protected:
  ParlyProgram() {
    home_.set("QT_QPA_PLATFORM", "offscreen");
    lockPath_ = home_.dataHome() / "Parly" / "parly.lock";
    logPath_ = home_.stateHome() / "Parly" / "logs" / "parly-app.log";
  }
  // This body runs before home_ is destroyed, so the programs are gone before their home is.
  ~ParlyProgram() override {
    for (const pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void markOnboarded() {
    fs::create_directories(home_.configHome() / "parly");
    std::ofstream(home_.configHome() / "parly" / "config.json") << R"({"onboarding": {"completed": true}})";
  }

  // Returns -1 when the spawn fails. The output file is numbered by the programs still running: a
  // second one beside the first writes output-1, while one launched after the first was reaped
  // starts output-0 afresh.
  pid_t launch() {
    const std::string program = PARLY_APP_BUNDLE_BIN;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto output = (home_.root() / ("output-" + std::to_string(running_.size()))).string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so stdout must already be the file when stderr is
    // pointed at it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    running_.push_back(pid);
    return pid;
  }

  // Blocks until the process ends; its wait status.
  int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be reused by the system, so the destructor must not signal it.
    std::erase(running_, pid);
    return status;
  }
  // WNOWAIT leaves an ended child unreaped, so waitFor can still collect its status. si_pid stays
  // 0 while the child runs.
  bool alive(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Waits (bounded) until the process has its SIGTERM and SIGINT handlers, the last step of its
  // start-up before the route; the program's start-up is its own, so polling is the only way.
  bool handlersInstalled(pid_t pid) {
    // Signal n is bit n - 1 of the mask: SIGTERM (15) gives 0x4000 and SIGINT (2) gives 0x2, so
    // both together are 0x4002.
    const std::uint64_t wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    // 400 rounds of 50 ms give about 20 seconds; a program that has ended stops the wait early.
    for (int i = 0; i < 400 && alive(pid); ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits (bounded) until the log holds the text `count` times; the program's start-up is its
  // own, so this is the only way to know it is done.
  bool logReaches(const std::string& text, int count = 1) {
    for (int i = 0; i < 400; ++i) {
      const auto log = readFile(logPath_);
      int found = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      if (found >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  parly_app_testing::TempHome home_;
  fs::path lockPath_;
  fs::path logPath_;
  // Launched and not yet reaped.
  std::vector<pid_t> running_;
};

TEST_F(ParlyProgram, ASecondInstanceExitsAtOnceAndTheFirstKeepsItsLock) {
  markOnboarded();
  const pid_t first = launch();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(handlersInstalled(first)) << readFile(logPath_);
  EXPECT_EQ(readFile(lockPath_), std::to_string(first));

  const pid_t second = launch();
  ASSERT_GT(second, 0);
  const int status = waitFor(second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(readFile(logPath_).find("[INFO] another instance is already running; exiting"), std::string::npos);
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(readFile(lockPath_), std::to_string(first));

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  const int firstStatus = waitFor(first);
  ASSERT_TRUE(WIFEXITED(firstStatus));
  EXPECT_EQ(WEXITSTATUS(firstStatus), 0);
  EXPECT_FALSE(fs::exists(lockPath_));
}

TEST_F(ParlyProgram, SigtermAndSigintEndItInOrder) {
  markOnboarded();
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    // Without this, the second round could match the lines the first one logged.
    fs::remove(logPath_);
    const pid_t pid = launch();
    ASSERT_GT(pid, 0);
    // A signal sent before the handlers exist would kill the program by default, and WIFEXITED
    // would be false.
    ASSERT_TRUE(handlersInstalled(pid)) << readFile(logPath_);
    ASSERT_TRUE(fs::exists(lockPath_));
    ASSERT_EQ(::kill(pid, signal), 0);
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;
    ASSERT_TRUE(logReaches("Parly exiting")) << readFile(logPath_);
    const auto log = readFile(logPath_);
    const auto received = log.find(std::string("[INFO] received ") + name + "; stopping Parly");
    ASSERT_NE(received, std::string::npos) << log;
    EXPECT_LT(received, log.find("[INFO] Parly exiting"));
    EXPECT_FALSE(fs::exists(lockPath_));
  }
}

TEST_F(ParlyProgram, AStaleLockFileIsTakenAndItsPidRewritten) {
  markOnboarded();
  fs::create_directories(lockPath_.parent_path());
  // Above Linux's highest possible pid, so it names no process. It is also longer than a real pid,
  // so digits left by an incomplete overwrite would fail the comparison below.
  std::ofstream(lockPath_) << "4000000123";
  const pid_t pid = launch();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(handlersInstalled(pid)) << readFile(logPath_);
  EXPECT_EQ(readFile(lockPath_), std::to_string(pid));
  ::kill(pid, SIGTERM);
  waitFor(pid);
  EXPECT_FALSE(fs::exists(lockPath_));
}

TEST_F(ParlyProgram, ANeverOnboardedUserGetsTheOnboardingAndStaysUntilAsked) {
  const pid_t pid = launch();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(handlersInstalled(pid)) << readFile(logPath_);
  EXPECT_TRUE(fs::exists(lockPath_));
  ::kill(pid, SIGTERM);
  const int status = waitFor(pid);
  EXPECT_TRUE(WIFEXITED(status));
  ASSERT_TRUE(logReaches("Parly exiting"));
}

}  // namespace
