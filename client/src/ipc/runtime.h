// Where the daemon and its clients meet: the runtime folder and the files in it, pid files, the
// /proc probes and signals used on the daemon's and the managed server's processes, the detached
// start of the daemon, and two small helpers of the telemetry (the clock and text shortening).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/process.h"

namespace parly::daemon {

using parly::common::Error;

// File names in the runtime folder.
inline constexpr std::string_view kDaemonSocketName = "daemon.sock";
inline constexpr std::string_view kUiSocketName = "ui.sock";
inline constexpr std::string_view kDaemonPidName = "daemon.pid";
inline constexpr std::string_view kManagedServePidName = "parly-serve.pid";
inline constexpr std::string_view kServeMonitorName = "parly-serve-monitor.json";
inline constexpr std::string_view kTranscribeUiPidName = "transcribe-ui.pid";
inline constexpr std::string_view kHooksLogName = "hooks.log";

// Computed afresh by each caller; never cached or shared.
struct RuntimePaths {
  std::filesystem::path runtime_dir;
  std::filesystem::path daemon_socket;
  std::filesystem::path ui_socket;
  std::filesystem::path daemon_pid_file;
};

// The paths inside a given runtime folder.
RuntimePaths runtime_paths_in(std::filesystem::path runtime_dir);

// PARLY_RUNTIME_DIR, else XDG_RUNTIME_DIR/parly, else default_runtime_dir(); nothing is created.
std::expected<RuntimePaths, Error> runtime_paths();

// ~/.local/state/parly, or "failed to resolve home directory".
std::expected<std::filesystem::path, Error> default_runtime_dir();

// The pid a pid file records (trimmed decimal, optional "+", 32 bits); nothing otherwise.
std::optional<std::uint32_t> read_pid_from_path(const std::filesystem::path& path);

using ProcessSnapshot = parly::common::ProcessSnapshot;

// /proc/PID/stat's state and /proc/PID/cmdline's words; nothing for an unknown pid, pid 0 or a
// pid beyond the system's range.
std::optional<ProcessSnapshot> process_snapshot(std::uint32_t pid);

bool process_is_alive_non_zombie(std::uint32_t pid);

// The server is a live, non-zombie process of this user whose program file is named exactly
// "parly-serve"; an editor or `tail -f parly-serve.log` is not, whatever its arguments say.
bool is_parly_serve_process(std::uint32_t pid);

// Sends "-TERM" or "-KILL" to the pid; any other option, pid 0 and out-of-range pids send
// nothing. The outcome is ignored.
void send_signal_to_pid(std::uint32_t pid, std::string_view signal_option);

// The signal an option names, when it is one of ours.
std::optional<int> signal_from_option(std::string_view signal_option);

// Starts this program again as `__daemon`, detached in a process group of its own, standard
// streams on /dev/null, after making the runtime folder private. Returns once the child runs.
// Stale sockets are left to the daemon, which removes them once it holds the folder's lock: a
// live but busy daemon keeps its socket.
std::expected<void, Error> spawn_daemon_process();

// The same start with another program in the place of our own executable; returns the child's
// pid (the caller owns the child). Tests use it so that they do not start the test program.
std::expected<pid_t, Error> spawn_daemon_program(const std::filesystem::path& program);

// The daemon's last act: removes its sockets and pid file (stopping at the first that cannot be
// removed), then the managed server's and the overlay's records, whose failures do not matter.
std::expected<void, Error> cleanup_runtime_files(const RuntimePaths& paths);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// The text trimmed and, when longer than `max_chars` characters, cut to that many followed by
// the ellipsis character U+2026.
std::string shorten(std::string_view text, std::size_t max_chars);

}  // namespace parly::daemon
