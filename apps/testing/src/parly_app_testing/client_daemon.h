// Stops the client daemon that a test's dictation left running in the application's runtime
// folder, with the client program given (the copy the test's bundle runs, or the one built
// beside the tests).
#pragma once

#include <QProcess>
#include <QString>

#include <filesystem>

#include "parly_app/shell/app_paths.h"

namespace parly_app_testing {

inline void stopClientDaemon(const std::filesystem::path& cli) {
  const auto runtime = parly::app::AppPaths::ensureRuntimeDirectory();
  if (!runtime) return;
  QProcess stop;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("PARLY_RUNTIME_DIR", QString::fromStdString(runtime->string()));
  env.insert("PARLY_NO_FORWARD", "1");
  stop.setProcessEnvironment(env);
  stop.start(QString::fromStdString(cli.string()), {"stop"});
  stop.waitForFinished(30000);
}

}  // namespace parly_app_testing
