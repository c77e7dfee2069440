// Child processes of the model command: short probes whose standard output is read, and long
// tools that share the server's terminal. Programs are run directly (no shell) and a bare name is
// looked up on the search path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace serve::resources {

// The program's whole standard output (invalid UTF-8 replaced by U+FFFD, not trimmed), or nothing
// when it cannot be started or does not exit with status 0. No standard input; standard error is
// discarded.
std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args);

// How a child ended, as the wait status reports it.
struct ExitStatus {
  bool exited = false;
  int code = 0;    // when exited
  int signal = 0;  // when ended by a signal
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
};

// "exit status: 3", or "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string describe_exit_status(const ExitStatus& status);

// Runs the program with the caller's standard input, output and error and waits for it.
std::expected<ExitStatus, std::error_code> run_inheriting_stdio(const std::string& program,
                                                                const std::vector<std::string>& args);

}  // namespace serve::resources
