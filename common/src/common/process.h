// Processes seen through /proc: liveness, state and which program a process runs. A process is
// identified by the file name of its program, never by a word somewhere in its command line, so
// an editor or `tail -f parly-serve.log` is never taken for the server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parly::common {

// The whole text of a /proc file, or nothing when it cannot be read (also when its process ends
// while it is read).
std::optional<std::string> read_proc_file(const std::string& path);

// Pid 0 addresses our own process group and values above the largest pid wrap to negative group
// ids: such pids are never probed or signalled.
bool pid_is_addressable(std::uint32_t pid);

struct ProcessSnapshot {
  std::string state;    // the state letter of /proc/PID/stat ("Z" for a zombie)
  std::string command;  // the command-line words joined by single blanks; empty for a kernel thread
  std::uint32_t uid = 0;
};

// Nothing when there is no such process (or the pid is not addressable).
std::optional<ProcessSnapshot> process_snapshot(std::uint32_t pid);

// The state field of a /proc/PID/stat line: the field after the last ")". Pure, for tests.
std::optional<std::string> stat_state(std::string_view stat_line);

// Alive and not a zombie. Without a snapshot, signal 0 decides (EPERM counts as not alive).
bool process_is_alive_non_zombie(std::uint32_t pid);

// Alive, not a zombie, run by this user, and the file name of its program (the last component of
// its first command-line word, or of its /proc/PID/exe link) is exactly `program`.
bool process_runs_program(std::uint32_t pid, std::string_view program);

// Alive, not a zombie, run by this user, and running the program file at `path` as configured: its
// /proc/PID/exe is that file (a binary), or its second command-line word is exactly `path` (a script
// run by the interpreter its first line names: the kernel hands the script's path to the
// interpreter as argv[1]). A path that only appears somewhere in the command line never matches.
bool process_runs_path(std::uint32_t pid, const std::string& path);

// Whether a command line (NUL-separated /proc cmdline) or an exe link names the configured path
// as above. Pure, for tests.
bool command_runs_path(std::string_view cmdline, std::string_view exe, std::string_view path,
                       std::string_view resolved_path);

// The file name of a command line's first word (NUL-separated /proc cmdline). Pure, for tests.
std::string program_file_name(std::string_view cmdline);

// kill(2) for addressable pids; the outcome is ignored. Returns whether a signal was sent.
bool send_signal(std::uint32_t pid, int signal);

}  // namespace parly::common
