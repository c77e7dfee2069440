// Runs the real parly-cli built beside the tests on a configuration file, the way the application
// starts it: its own copy (no forwarding) and PARLY_CONFIG_FILE naming the file.
#pragma once

#include <QProcess>

#include <filesystem>
#include <string>

namespace parly_app_core_tests {

struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline ClientRun runClient(const std::filesystem::path& configFile, const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("PARLY_NO_FORWARD", "1");
  env.insert("PARLY_CONFIG_FILE", QString::fromStdString(configFile.string()));
  process.setProcessEnvironment(env);
  process.start(PARLY_CLI_BIN, arguments);
  ClientRun run;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput().trimmed().toStdString();
  run.err = process.readAllStandardError().toStdString();
  return run;
}

}  // namespace parly_app_core_tests
