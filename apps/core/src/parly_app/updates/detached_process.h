// Starting a program that must outlive the application (the relaunch shell, the update installer):
// in its own session, with every signal at its default disposition and none blocked, so that it
// neither dies with the application's session nor inherits anything the application changed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace parly::app {

struct DetachedLaunch {
  std::string program;                                  // an absolute path
  std::vector<std::string> arguments;                   // after the program's own name
  std::map<std::string, std::string> extraEnvironment;  // added to (replacing in) the application's own
};

// The child's pid; the error carries the system's text of the failed start (also a failed exec).
std::expected<pid_t, common::Error> startDetached(const DetachedLaunch& launch);

}  // namespace parly::app
