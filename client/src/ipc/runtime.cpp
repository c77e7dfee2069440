// The runtime folder and process helpers, thin over the shared rules in common/.
#include "ipc/runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/runtime_dir.h"
#include "common/utf8.h"

extern char** environ;

namespace parly::daemon {
namespace fs = std::filesystem;

namespace {

std::string os_message(int err) {
  const std::error_code ec(err, std::generic_category());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

RuntimePaths runtime_paths_in(fs::path runtime_dir) {
  RuntimePaths paths;
  paths.daemon_socket = runtime_dir / kDaemonSocketName;
  paths.ui_socket = runtime_dir / kUiSocketName;
  paths.daemon_pid_file = runtime_dir / kDaemonPidName;
  paths.runtime_dir = std::move(runtime_dir);
  return paths;
}

std::expected<RuntimePaths, Error> runtime_paths() {
  auto dir = parly::common::runtime_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return runtime_paths_in(std::move(*dir));
}

std::expected<fs::path, Error> default_runtime_dir() {
  return parly::common::default_runtime_dir();
}

std::optional<std::uint32_t> read_pid_from_path(const fs::path& path) {
  return parly::common::read_pid_from_path(path);
}

std::optional<ProcessSnapshot> process_snapshot(std::uint32_t pid) {
  return parly::common::process_snapshot(pid);
}

bool process_is_alive_non_zombie(std::uint32_t pid) {
  return parly::common::process_is_alive_non_zombie(pid);
}

bool is_parly_serve_process(std::uint32_t pid) {
  return parly::common::process_runs_program(pid, "parly-serve");
}

std::optional<int> signal_from_option(std::string_view signal_option) {
  if (signal_option == "-TERM") return SIGTERM;
  if (signal_option == "-KILL") return SIGKILL;
  return std::nullopt;
}

void send_signal_to_pid(std::uint32_t pid, std::string_view signal_option) {
  if (const auto signal = signal_from_option(signal_option)) parly::common::send_signal(pid, *signal);
}

namespace {

// The folder the daemon will bind its sockets in, private before anything is started.
std::expected<void, Error> prepare_runtime_dir() {
  auto paths = runtime_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  return parly::common::ensure_private_dir(paths->runtime_dir);
}

std::expected<pid_t, Error> start_detached(const fs::path& program) {
  const auto failed = [](int err) { return std::unexpected(Error("failed to spawn daemon process", os_message(err))); };
  SpawnSetup setup;
  if (int err = posix_spawnattr_init(&setup.attr); err != 0) return failed(err);
  setup.attr_ready = true;
  if (int err = posix_spawn_file_actions_init(&setup.actions); err != 0) return failed(err);
  setup.actions_ready = true;
  // A group of its own (group id = the child's pid): the terminal's interrupt to the client's group
  // does not reach the daemon. A signal mask the client may hold is not passed on.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  int err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (err == 0) err = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (err != 0) return failed(err);

  std::string program_text = program.string();
  std::string verb = "__daemon";
  char* argv[] = {program_text.data(), verb.data(), nullptr};
  pid_t child = 0;
  err = posix_spawn(&child, program_text.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (err != 0) return failed(err);
  return child;
}

}  // namespace

std::expected<pid_t, Error> spawn_daemon_program(const fs::path& program) {
  if (auto ready = prepare_runtime_dir(); !ready) return std::unexpected(std::move(ready.error()));
  return start_detached(program);
}

std::expected<void, Error> spawn_daemon_process() {
  if (auto ready = prepare_runtime_dir(); !ready) return std::unexpected(std::move(ready.error()));
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error("failed to determine current executable path", os_message(ec.value())));
  // Neither waited for nor signalled: the caller polls until the daemon answers.
  auto child = start_detached(self);
  if (!child) return std::unexpected(std::move(child.error()));
  return {};
}

std::expected<void, Error> cleanup_runtime_files(const RuntimePaths& paths) {
  struct Owned {
    const fs::path& path;
    const char* message;
  };
  const Owned owned[] = {
      {paths.daemon_socket, "failed removing socket {}"},
      {paths.ui_socket, "failed removing UI socket {}"},
      {paths.daemon_pid_file, "failed removing pid file {}"},
  };
  for (const auto& file : owned) {
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0) continue;  // absent or not queryable: skipped
    if (::unlink(file.path.c_str()) != 0) {
      return std::unexpected(Error(fmt::format(fmt::runtime(file.message), file.path.string()), os_message(errno)));
    }
  }
  for (const std::string_view name : {kTranscribeUiPidName, kManagedServePidName, kServeMonitorName}) {
    ::unlink((paths.runtime_dir / name).c_str());
  }
  return {};
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string shorten(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = parly::common::trim_whitespace(text);
  // Characters are counted by their lead bytes; continuation bytes (10xxxxxx) belong to the one
  // before.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(trimmed.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(trimmed);
}

}  // namespace parly::daemon
