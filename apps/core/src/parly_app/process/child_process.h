// The application's one way to run a child program: the application's environment with changes,
// standard input from /dev/null, both output streams collected completely (drained while the
// child runs, read to the end after it exits), an optional time limit (SIGTERM, then SIGKILL
// after a grace) and one result. The server's `model` commands, the live-insert commands and the
// practice runs all use it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

class QObject;

namespace parly::app {

struct ChildProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Set (a value) or removed (none) on top of the application's own environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::optional<std::filesystem::path> workingDirectory;
  // No limit when absent.
  std::optional<std::chrono::milliseconds> timeLimit;
  std::chrono::milliseconds terminateGrace{2000};
  // Told when the child has started and when it reached its time limit, as these happen (with
  // `startChildProcess` on the main thread, before the result).
  std::function<void()> started;
  std::function<void()> timeLimitReached;
};

struct ChildProcessResult {
  static constexpr int kTimedOutStatus = -2;

  // The exit status; the signal number when `crashed`; kTimedOutStatus after the time limit.
  int exitStatus = 0;
  bool crashed = false;
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;

  bool succeeded() const { return !crashed && !timedOut && exitStatus == 0; }
};

// Runs the child to its end on the calling thread. A child that cannot start gives the system's
// error text; every other outcome is a result.
std::expected<ChildProcessResult, common::Error> runChildProcess(const ChildProcessSpec& spec);

// The same on a worker of the child processes' own thread pool; `completion` runs on the
// receiver's thread, unless the receiver is gone by then (the child still runs to its end). The
// spec's progress calls go to the application object's thread, in order, ahead of the result.
void startChildProcess(QObject* receiver, ChildProcessSpec spec,
                       std::function<void(std::expected<ChildProcessResult, common::Error>)> completion);
// With the application object as the receiver, for completions that own what they touch.
void startChildProcess(ChildProcessSpec spec,
                       std::function<void(std::expected<ChildProcessResult, common::Error>)> completion);

// The application's end: waits up to `bound` for the children still running (of either form, on
// any thread), kills those left, and joins the workers of startChildProcess. Results that come
// after are dropped. Also done, with a short bound, when the process ends without it.
void finishChildProcesses(std::chrono::milliseconds bound);

}  // namespace parly::app
