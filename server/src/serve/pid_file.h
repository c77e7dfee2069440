// The server's pid file, parly-serve-<port>.pid in the private runtime folder: taken before the
// socket is bound, or after it for port 0 (refusing when a live server holds it, replacing a stale
// one) and removed by its guard,
// but only while the file still holds this server's pid.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "serve/error.h"

namespace serve {

// PARLY_RUNTIME_DIR (trimmed, as given), else XDG_RUNTIME_DIR/parly, else ~/.local/state/parly.
std::expected<std::filesystem::path, Error> runtime_dir();

std::filesystem::path pid_file_path(const std::filesystem::path& dir, std::uint16_t port);

// The recorded pid: trimmed decimal text with an optional "+", within 32 bits; else nothing.
std::optional<std::uint32_t> read_pid_from_path(const std::filesystem::path& path);

// Whether a process with this id is alive and signalable by us. Pid 0 and values above the largest
// signed 32-bit pid are never running: as signal targets they would address process groups.
bool pid_is_running(std::uint32_t pid);

// Whether the pid is a live parly-serve of this user: what makes a recorded pid hold the file.
bool pid_is_live_server(std::uint32_t pid);

class ParlyServePidGuard {
 public:
  using Probe = std::function<bool(std::uint32_t)>;

  // Takes the pid file for `port` in the runtime folder. `probe` decides whether a recorded pid is
  // alive (tests replace it); `own_pid` is the pid written.
  static std::expected<ParlyServePidGuard, Error> acquire(std::uint16_t port);
  static std::expected<ParlyServePidGuard, Error> acquire_in(const std::filesystem::path& dir, std::uint16_t port,
                                                             std::uint32_t own_pid, const Probe& probe);

  ParlyServePidGuard(ParlyServePidGuard&& other) noexcept;
  ParlyServePidGuard& operator=(ParlyServePidGuard&& other) noexcept;
  ParlyServePidGuard(const ParlyServePidGuard&) = delete;
  ParlyServePidGuard& operator=(const ParlyServePidGuard&) = delete;
  ~ParlyServePidGuard();

  const std::filesystem::path& path() const { return path_; }
  std::uint32_t pid() const { return pid_; }

 private:
  ParlyServePidGuard(std::filesystem::path path, std::uint32_t pid) : path_(std::move(path)), pid_(pid) {}
  void release() noexcept;

  std::filesystem::path path_;
  std::uint32_t pid_ = 0;
  bool armed_ = false;
};

}  // namespace serve
