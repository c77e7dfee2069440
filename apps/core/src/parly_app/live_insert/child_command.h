// One short-lived child program run for the application: started with a whole environment, both
// output streams collected completely, a time limit after which it is asked to end (SIGTERM) and,
// after a grace, killed (SIGKILL), and one outcome handed back on the main thread. The caller is
// never blocked: the child is watched by the main event loop and every delay goes through the
// scheduler. Only the direct child is watched; programs it starts in the background live on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "parly_platform/clock.h"

namespace parly::app {

struct ChildCommandSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // The child's whole environment (nothing is inherited beyond it).
  std::map<std::string, std::string> environment;
  std::chrono::milliseconds timeLimit{0};
  std::chrono::milliseconds killGrace{700};
};

struct ChildCommandOutcome {
  // False when the program could not be started; `startError` then says why.
  bool started = false;
  std::string startError;
  bool timedOut = false;
  // The exit code, or the number of the signal that ended the child.
  int exitStatus = 0;
  // Raw bytes, everything the child wrote, in order.
  std::string standardOutput;
  std::string standardError;
};

struct ChildCommandHooks {
  // Right after the child started (not called when it could not start).
  std::function<void()> onStarted;
  // When the time limit has passed, just before the child is asked to end.
  std::function<void()> onTimedOut;
  // Exactly once, on the main thread, never from inside `runChildCommand` itself.
  std::function<void(ChildCommandOutcome)> onFinished;
};

// Call on any thread; the child is started from the main thread.
void runChildCommand(ChildCommandSpec spec, ChildCommandHooks hooks,
                     platform::IScheduler& scheduler = platform::mainScheduler());

}  // namespace parly::app
