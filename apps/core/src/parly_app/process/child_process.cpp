// QProcess used synchronously: its waits read both pipes while they wait, so a child that prints
// more than a pipe holds never blocks on a full pipe.
#include "parly_app/process/child_process.h"

#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QProcessEnvironment>

namespace parly::app {
namespace {

QString qtext(const std::string& s) {
  return QString::fromStdString(s);
}

int waitMs(std::chrono::milliseconds ms) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), std::numeric_limits<int>::max()));
}

}  // namespace

std::expected<ChildProcessResult, common::Error> runChildProcess(const ChildProcessSpec& spec) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : spec.environment) {
    if (value) {
      env.insert(qtext(name), qtext(*value));
    } else {
      env.remove(qtext(name));
    }
  }
  process.setProcessEnvironment(env);
  if (spec.workingDirectory) process.setWorkingDirectory(qtext(spec.workingDirectory->string()));
  process.setStandardInputFile(QProcess::nullDevice());
  QStringList args;
  for (const auto& a : spec.arguments) args << qtext(a);
  process.start(qtext(spec.program.string()), args, QIODevice::ReadOnly);
  if (!process.waitForStarted(-1)) {
    return std::unexpected(common::Error(process.errorString().toStdString()));
  }
  if (spec.started) spec.started();

  ChildProcessResult result;
  const bool finished =
      process.waitForFinished(spec.timeLimit ? waitMs(*spec.timeLimit) : -1) || process.state() == QProcess::NotRunning;
  if (!finished) {
    result.timedOut = true;
    if (spec.timeLimitReached) spec.timeLimitReached();
    process.terminate();
    if (!process.waitForFinished(waitMs(spec.terminateGrace)) && process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(-1);
    }
  }
  result.standardOutput = process.readAllStandardOutput().toStdString();
  result.standardError = process.readAllStandardError().toStdString();
  if (result.timedOut) {
    result.exitStatus = ChildProcessResult::kTimedOutStatus;
  } else {
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitStatus = process.exitCode();
  }
  return result;
}

void startChildProcess(ChildProcessSpec spec,
                       std::function<void(std::expected<ChildProcessResult, common::Error>)> completion) {
  // The progress calls go to the main thread, in order, ahead of the result.
  const auto onMain = [](std::function<void()> call) -> std::function<void()> {
    if (!call) return {};
    return [call = std::move(call)] {
      QMetaObject::invokeMethod(QCoreApplication::instance(), call, Qt::QueuedConnection);
    };
  };
  spec.started = onMain(std::move(spec.started));
  spec.timeLimitReached = onMain(std::move(spec.timeLimitReached));
  std::thread([spec = std::move(spec), completion = std::move(completion)]() mutable {
    auto result = runChildProcess(spec);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); },
        Qt::QueuedConnection);
  }).detach();
}

}  // namespace parly::app
