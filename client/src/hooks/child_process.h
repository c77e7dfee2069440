// Starting and waiting for the programs the hooks run (hook commands, clipboard tools, the sound
// player, the overlay). Every child starts in a process group of its own with default signal
// handling and none of the daemon's descriptors beyond the three standard streams, so a time-out
// can end the child together with everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/thread_set.h"

namespace hooks {

using parly::common::Error;

enum class ChildStream { kInherit, kNull, kPipe };

struct SpawnOptions {
  ChildStream stdin_mode = ChildStream::kInherit;
  ChildStream stdout_mode = ChildStream::kInherit;
  ChildStream stderr_mode = ChildStream::kInherit;
  std::optional<std::filesystem::path> working_dir;
  // "NAME=value" entries added to (and replacing the same names in) the daemon's environment.
  std::vector<std::string> extra_env;
};

struct Child {
  pid_t pid = -1;
  parly::common::FileDescriptor stdin_pipe;   // the write end, when asked for
  parly::common::FileDescriptor stdout_pipe;  // the read end, when asked for
};

// Starts argv[0] (through PATH when it holds no slash). The error's message is the system's text.
std::expected<Child, Error> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options);

// The environment a child gets: `base` ("NAME=value" entries) with every name of `extra` replaced
// by the entry from `extra`, which comes last. Pure.
std::vector<std::string> merged_environment(const std::vector<std::string>& base,
                                            const std::vector<std::string>& extra);

// Waits for `pid` to end, checking every `step`, for at most `timeout`. The raw wait status, or
// nothing when it still runs at the end; an error when the wait itself fails.
std::expected<std::optional<int>, Error> wait_bounded(pid_t pid, std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds step);

// Blocks until `pid` ends: its raw wait status, or the wait's error.
std::expected<int, Error> wait_blocking(pid_t pid);

// SIGKILL to the child's whole process group (failures ignored), then reaps the child.
void kill_group_and_reap(pid_t pid);

// Waiters for programs that run on their own (the overlay): each child's end is reaped on a
// thread of the set, so none lingers as a zombie. stop() wakes every waiter and joins it; a child
// still running then runs on, and init reaps it once this process has ended.
class ChildWaiters {
 public:
  ChildWaiters() = default;
  ChildWaiters(const ChildWaiters&) = delete;
  ChildWaiters& operator=(const ChildWaiters&) = delete;
  ~ChildWaiters() { stop(); }

  // Starts the child's waiter; the error's message is the system's text.
  std::expected<void, Error> watch(pid_t pid);
  // Wakes and joins every waiter; watching again afterwards starts afresh.
  void stop();

 private:
  std::mutex mutex_;
  std::shared_ptr<parly::common::FileDescriptor> wake_;  // an eventfd, readable once stop() began
  parly::common::ThreadSet threads_;
};

// The daemon's waiters (joined when it ends).
ChildWaiters& detached_child_waiters();

// "1" for an exit with status 1, "signal 9" for a child ended by a signal.
std::string exit_status_text(int wait_status);
bool exited_successfully(int wait_status);

// Writes all of `data` to a pipe before `deadline`. An error when the reader is gone, the write
// fails, or the deadline passes.
std::expected<void, Error> write_all_before(int fd, std::string_view data,
                                            std::chrono::steady_clock::time_point deadline);

// Runs a program with standard input and error on /dev/null and returns what it writes on
// standard output, when it exits successfully within `timeout`; a program that runs out of time is
// killed and reaped and gives nothing, as does one that cannot start or fails.
std::optional<std::string> capture_output_bounded(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout);

}  // namespace hooks
