// QProcess used synchronously: its waits read both pipes while they wait, so a child that prints
// more than a pipe holds never blocks on a full pipe. startChildProcess runs it on a pool of its
// own that the application's end waits for.
#include "parly_app/process/child_process.h"

#include <signal.h>

#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThreadPool>

#include "common/pidfd.h"
#include "parly_app/shell/background.h"

namespace parly::app {
namespace {

QString qtext(const std::string& s) {
  return QString::fromStdString(s);
}

int waitMs(std::chrono::milliseconds ms) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), std::numeric_limits<int>::max()));
}

// Every child the application waits for (whichever thread waits), and the workers of
// startChildProcess, so that the application's end can wait for them with a bound and then wake
// the rest by ending their children.
class ChildProcessWorkers {
 public:
  static constexpr std::chrono::milliseconds kExitBound{2000};

  ChildProcessWorkers() {
    // A child waits for its program, not for a core: never queue one behind another.
    pool_.setMaxThreadCount(256);
  }
  ~ChildProcessWorkers() { finish(kExitBound); }

  QThreadPool* pool() { return &pool_; }

  std::uint64_t add(pid_t pid) {
    auto handle = common::ProcessHandle::open(pid);
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_;
    if (!handle) return id;
    // One that starts while the application ends is ended at once.
    if (finishing_) handle->signal(SIGKILL);
    running_.emplace(id, std::move(*handle));
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
    changed_.notify_all();
  }

  void finish(std::chrono::milliseconds bound) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, bound, [&] { return running_.empty(); });
      finishing_ = true;
      for (const auto& [id, process] : running_) process.signal(SIGKILL);
    }
    pool_.waitForDone();
    std::lock_guard lock(mutex_);
    finishing_ = false;
  }

 private:
  QThreadPool pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finishing_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, common::ProcessHandle> running_;
};

ChildProcessWorkers& childProcessWorkers() {
  static ChildProcessWorkers workers;
  return workers;
}

// `running` is told the child's process id as soon as it has started.
std::expected<ChildProcessResult, common::Error> runChild(const ChildProcessSpec& spec,
                                                          const std::function<void(pid_t)>& running) {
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
  if (running) running(static_cast<pid_t>(process.processId()));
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

}  // namespace

std::expected<ChildProcessResult, common::Error> runChildProcess(const ChildProcessSpec& spec) {
  // Known to the workers from its start, so that the application's end can end it.
  ChildProcessWorkers& workers = childProcessWorkers();
  std::optional<std::uint64_t> registered;
  auto result = runChild(spec, [&](pid_t pid) { registered = workers.add(pid); });
  if (registered) workers.remove(*registered);
  return result;
}

void startChildProcess(QObject* receiver, ChildProcessSpec spec,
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
  ChildProcessWorkers& workers = childProcessWorkers();
  runInBackground(
      receiver, [spec = std::move(spec)] { return runChildProcess(spec); }, std::move(completion), workers.pool());
}

void startChildProcess(ChildProcessSpec spec,
                       std::function<void(std::expected<ChildProcessResult, common::Error>)> completion) {
  startChildProcess(QCoreApplication::instance(), std::move(spec), std::move(completion));
}

void finishChildProcesses(std::chrono::milliseconds bound) {
  childProcessWorkers().finish(bound);
}

}  // namespace parly::app
