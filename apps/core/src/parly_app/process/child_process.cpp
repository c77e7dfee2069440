// QProcess used synchronously: its waits read both pipes while they wait, so a child that prints
// more than a pipe holds never blocks on a full pipe. startChildProcess runs it on a pool of its
// own that the application's end waits for.
#include "parly_app/process/child_process.h"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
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

// Set once the application's end wants a child gone that no pidfd holds: its own waiting thread
// then kills it.
using EndRequest = std::shared_ptr<std::atomic<bool>>;

// Every child the application waits for (whichever thread waits), and the workers of
// startChildProcess, so that the application's end can wait for them with a bound and then wake
// the rest by ending their children: through its pidfd, or, where none could be opened (no
// descriptor left, no pidfds on this kernel), by asking its waiting thread to kill it.
class ChildProcessWorkers {
 public:
  static constexpr std::chrono::milliseconds kExitBound{2000};

  ChildProcessWorkers() {
    // A child waits for its program, not for a core: never queue one behind another.
    pool_.setMaxThreadCount(256);
  }
  ~ChildProcessWorkers() { finish(kExitBound); }

  QThreadPool* pool() { return &pool_; }

  struct Added {
    std::uint64_t id = 0;
    EndRequest end;  // set when no pidfd holds the child
  };
  Added add(pid_t pid) {
    Tracked tracked{common::ProcessHandle::open(pid), nullptr};
    if (!tracked.handle) tracked.end = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_;
    // One that starts while the application ends is ended at once.
    if (finishing_) tracked.end_now();
    EndRequest end = tracked.end;
    running_.emplace(id, std::move(tracked));
    return {id, std::move(end)};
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
      for (auto& [id, tracked] : running_) tracked.end_now();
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
  struct Tracked {
    std::optional<common::ProcessHandle> handle;
    EndRequest end;
    void end_now() {
      if (handle) {
        handle->signal(SIGKILL);
      } else {
        end->store(true);
      }
    }
  };
  std::map<std::uint64_t, Tracked> running_;
};

ChildProcessWorkers& childProcessWorkers() {
  static ChildProcessWorkers workers;
  return workers;
}

// How often a child that no pidfd holds is checked for the application's end.
constexpr std::chrono::milliseconds kEndRequestStep{50};

// Waits up to `ms` (-1: without a bound) for the child to finish. Where `end` is given, the wait
// goes in steps and kills the child once `end` is set; it has then finished.
bool waitForChild(QProcess& process, int ms, const EndRequest& end) {
  if (!end) return process.waitForFinished(ms) || process.state() == QProcess::NotRunning;
  QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(ms));
  for (;;) {
    if (end->load()) {
      process.kill();
      process.waitForFinished(-1);
      return true;
    }
    const auto left = deadline.remainingTime();  // -1: forever
    const int step =
        static_cast<int>(left < 0 ? kEndRequestStep.count() : std::min<qint64>(left, kEndRequestStep.count()));
    if (process.waitForFinished(step) || process.state() == QProcess::NotRunning) return true;
    if (deadline.hasExpired()) return false;
  }
}

// `running` is told the child's process id as soon as it has started, and answers with the
// request to end it when no pidfd holds it.
std::expected<ChildProcessResult, common::Error> runChild(const ChildProcessSpec& spec,
                                                          const std::function<EndRequest(pid_t)>& running) {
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
  const EndRequest end = running ? running(static_cast<pid_t>(process.processId())) : nullptr;
  if (spec.started) spec.started();

  ChildProcessResult result;
  const bool finished = waitForChild(process, spec.timeLimit ? waitMs(*spec.timeLimit) : -1, end);
  if (!finished) {
    result.timedOut = true;
    if (spec.timeLimitReached) spec.timeLimitReached();
    process.terminate();
    if (!waitForChild(process, waitMs(spec.terminateGrace), end)) {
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
  auto result = runChild(spec, [&](pid_t pid) {
    auto added = workers.add(pid);
    registered = added.id;
    return std::move(added.end);
  });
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
