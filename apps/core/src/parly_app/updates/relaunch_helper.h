// Starting the application again after it quits: a detached shell waits until this process is gone
// (so the single-instance lock is free), then runs the executable recorded at start-up.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace parly::app {

struct RelaunchHelper {
  // The shell's script for the process `pid`; the executable is its first argument.
  static std::string script(pid_t pid);
  // Starts the shell for `pid` and `executable`; returns the shell's pid.
  static std::expected<pid_t, common::Error> startRelaunchShell(pid_t pid, const std::filesystem::path& executable);
  // Starts the shell for this process and the recorded executable path (a failure is logged), then
  // asks the application to quit.
  static void relaunch();
};

}  // namespace parly::app
