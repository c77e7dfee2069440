// The shell polls with `kill -0` every 0.1 s without a limit: a slow quit only delays the start.
#include "parly_app/updates/relaunch_helper.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app/updates/detached_process.h"

namespace parly::app {

// Signal 0 delivers nothing and only tests whether the process can be signalled. The quotes around
// $1 keep a path with spaces whole, and exec lets the application take over the shell's pid.
std::string RelaunchHelper::script(pid_t pid) {
  return "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.1; done; exec \"$1\"";
}

std::expected<pid_t, common::Error> RelaunchHelper::startRelaunchShell(pid_t pid,
                                                                       const std::filesystem::path& executable) {
  // After -c and the script, the next argument becomes $0, so the executable lands in $1.
  return startDetached(DetachedLaunch{"/bin/sh", {"-c", script(pid), "relaunch-parly", executable.string()}, {}});
}

void RelaunchHelper::relaunch() {
  if (auto started = startRelaunchShell(::getpid(), AppPaths::executablePath()); !started) {
    Logger::shared().error("failed launching relaunch helper: " + started.error().chain());
  }
  if (auto* app = QCoreApplication::instance()) {
    // Queued, so the caller returns to the event loop before the quit runs.
    QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
  }
}

}  // namespace parly::app
