// The daemon process: `parly-cli __daemon`. It takes the runtime folder (one daemon per folder,
// by a lock held for its whole life), binds daemon.sock, starts the UI bus and the managed server,
// serves one control request at a time until a `stop`, then tears everything down in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "daemon/daemon_state.h"
#include "daemon/managed_serve.h"
#include "ipc/runtime.h"

namespace parly::daemon {

inline constexpr std::string_view kDaemonLockName = "daemon.lock";
// A client must send its whole request line within this time and size.
inline constexpr std::chrono::milliseconds kRequestLineDeadline{2000};
inline constexpr std::size_t kRequestLineLimit = 64 * 1024;

// The managed server's part of start-up and shutdown. Empty functions: none.
struct ManagedServeHooks {
  // Runs after daemon.pid is written, unless managed serving is disabled; an error ends start-up.
  std::function<std::expected<void, Error>(const RuntimePaths&)> start;
  // Runs at shutdown after the UI bus is down (supervisor, overlay, server, monitor file).
  std::function<void(const RuntimePaths&)> shutdown;
};

struct DaemonProcessOptions {
  DaemonServices services;
  ManagedServeHooks managed_serve;
  // Each notice line without its line feed; empty: standard error.
  std::function<void(std::string_view)> notice;
};

// The managed server of the configuration with the supervisor's pace (`__daemon` keeps the
// defaults): started unless PARLY_DISABLE_MANAGED_SERVE says no, stopped at shutdown either way.
ManagedServeHooks configured_managed_serve(ManagedServeOptions options = {});

// The daemon's own options: the machine's sound server, the daemon's socket for timer requests
// and the managed server of the configuration.
DaemonProcessOptions default_daemon_options();

// The whole life of the daemon; an error when start-up or the final clean-up failed.
std::expected<void, Error> run_foreground(DaemonProcessOptions options);
std::expected<void, Error> run_foreground();

// Takes the folder's daemon lock without waiting: "another parly daemon is running in {dir}" when
// another process holds it.
std::expected<parly::common::FileDescriptor, Error> lock_runtime_dir(const std::filesystem::path& runtime_dir);

// One request line from a connection: bounded in time and size, UTF-8, trailing white space
// removed. Errors name the bound that was hit.
std::expected<std::string, Error> read_request_line(int fd, std::chrono::milliseconds deadline = kRequestLineDeadline,
                                                    std::size_t limit = kRequestLineLimit);

}  // namespace parly::daemon
