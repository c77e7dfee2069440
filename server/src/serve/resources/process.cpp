// posix_spawn-based child processes; the waits retry on EINTR so a signal to the server does not
// turn a running tool into a failure.
#include "serve/resources/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/utf8.h"

// POSIX leaves declaring this to the program; both spawn calls pass it so that children inherit
// the server's environment.
extern char** environ;

namespace serve::resources {
namespace {

// The returned pointers borrow the strings' own storage, so program and args must stay alive and
// unmodified until the spawn call returns. The const_cast only satisfies the spawn signature.
std::vector<char*> argv_for(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The spawn call finds the end of the arguments by this null entry.
  argv.push_back(nullptr);
  return argv;
}

// A status that is neither a normal exit nor a signal leaves exited false, so success() is false
// for it too.
ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    out.core_dumped = WCOREDUMP(status);
#endif
  }
  return out;
}

// Reaps the child, so each successful spawn needs exactly one call. EINTR means only that the wait
// was interrupted.
std::expected<ExitStatus, std::error_code> wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return decode_status(status);
}

using parly::common::lossy_utf8;

}  // namespace

std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on standard
  // output lacks the flag and survives.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto argv = argv_for(program, args);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or the read loop would never see end of
  // file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  // Waiting comes after draining the pipe: a child whose output fills the pipe would otherwise
  // block on its write and never exit.
  const auto status = wait_child(pid);
  if (!status || !status->success()) return std::nullopt;
  return lossy_utf8(output);
}

std::string describe_exit_status(const ExitStatus& status) {
  if (status.exited) return fmt::format("exit status: {}", status.code);
  // Null for a number without a known name; the text has no "SIG" prefix, so it is added below.
  const char* abbrev = sigabbrev_np(status.signal);
  std::string out =
      abbrev ? fmt::format("signal: {} (SIG{})", status.signal, abbrev) : fmt::format("signal: {}", status.signal);
  if (status.core_dumped) out += " (core dumped)";
  return out;
}

std::expected<ExitStatus, std::error_code> run_inheriting_stdio(const std::string& program,
                                                                const std::vector<std::string>& args) {
  auto argv = argv_for(program, args);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return wait_child(pid);
}

}  // namespace serve::resources
