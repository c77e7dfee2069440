// A fake application folder for sidecar tests: a private temporary folder standing for the folder
// of the application's executable, with real executables copied into it under sidecar names, and
// child processes started from such copies.
#pragma once
#include <vector>
#include <string_view>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "parly_testing/scratch.h"

extern char** environ;

namespace parly_app_testing {

// The stand-in program's path, set by the build.
inline std::filesystem::path standInProgram() {
#ifdef PARLY_APP_STAND_IN_PROGRAM
  return PARLY_APP_STAND_IN_PROGRAM;
#else
  return {};
#endif
}

class FakeBundle {
 public:
  FakeBundle() : dir_("parly-bundle") {}

  // The bundle folder, as the recorded executable folder of the application.
  const std::filesystem::path& folder() const { return dir_.path(); }
  // Where the application's executable would be.
  std::filesystem::path executablePath() const { return dir_.path() / "Parly"; }

  // A copy of the stand-in program at `relative` inside the folder (parents made), executable.
  std::filesystem::path addProgram(const std::filesystem::path& relative) const {
    return copyTo(dir_.path() / relative);
  }
  // A plain file with the given mode, for lookups.
  std::filesystem::path addFile(const std::filesystem::path& relative, std::filesystem::perms perms) const {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      if (f) std::fclose(f);
    }
    std::filesystem::permissions(path, perms);
    return path;
  }

  // A copy of the stand-in anywhere (for programs outside the bundle).
  static std::filesystem::path copyTo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(standInProgram(), path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

 private:
  parly_testing::TempDir dir_;
};

// A child process running a copy of the stand-in program; killed and reaped when dropped.
class StandInProcess {
 public:
  // `mode` is "idle" or "ignore-term". Returns once the program has done its signal set-up.
  // With `home`, the program runs with that HOME (a process of another session of this user).
  StandInProcess(const std::filesystem::path& program, const std::string& mode,
                 const std::optional<std::string>& home = std::nullopt) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string arg0 = program.string();
    std::string arg1 = mode;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
      if (!home || std::string_view(*v).substr(0, 5) != "HOME=") variables.emplace_back(*v);
    }
    if (home) variables.push_back("HOME=" + *home);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    char buf[6];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(fds[0], buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    ready_ = got == sizeof buf;
  }
  ~StandInProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      waitForExit();
    }
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  // Running (an exited child not yet reaped counts as ended).
  bool running() const {
    if (pid_ <= 0 || status_) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // Blocks until the child ends; its wait status.
  int waitForExit() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return status_.value_or(-1);
  }
  // The signal that ended the child, or 0.
  int terminatingSignal() {
    const int status = waitForExit();
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<int> status_;
};

}  // namespace parly_app_testing
