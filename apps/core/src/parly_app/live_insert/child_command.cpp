// The child-process primitive on QProcess. The child's end is noticed by QProcess::finished at
// once; when it comes, QProcess has already taken every byte the child left in its pipes, so a
// reply written just before exit is complete. Time limit and grace are scheduler tasks.
#include "parly_app/live_insert/child_command.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>
#include <memory>

#include "parly_app/live_insert/pipe_buffer.h"

namespace parly::app {
namespace {

// Runs a program through one `Run` object that holds its process, buffers and timers and ends in a
// single `deliver`. `runChildCommand` moves the start to the application's thread; from there
// process signals and scheduler tasks drive the run. Output is gathered as it arrives, the time
// limit begins with the started signal, and both the finished signal and a failed start lead to
// `deliver`. That method stops the timers, queues the result and lets the object go.
std::string_view bytesOf(const QByteArray& bytes) {
  return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// `self_` keeps the run alive between events. Signal handlers and timers hold weak references, so
// a late one finds nothing and returns.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(ChildCommandSpec spec, ChildCommandHooks hooks, platform::IScheduler& scheduler)
      : spec_(std::move(spec)), hooks_(std::move(hooks)), scheduler_(scheduler) {}

  // Keeps itself alive until the outcome is delivered.
  void start() {
    self_ = shared_from_this();
    process_ = new QProcess();
    process_->setProgram(QString::fromStdString(spec_.program.string()));
    QStringList arguments;
    for (const auto& a : spec_.arguments) arguments << QString::fromStdString(a);
    process_->setArguments(arguments);
    QProcessEnvironment environment;
    for (const auto& [name, value] : spec_.environment) {
      environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    process_->setProcessEnvironment(environment);

    const std::weak_ptr<Run> weak = weak_from_this();
    QObject::connect(process_, &QProcess::readyReadStandardOutput, process_, [weak] {
      if (auto run = weak.lock()) run->drainOutput();
    });
    QObject::connect(process_, &QProcess::readyReadStandardError, process_, [weak] {
      if (auto run = weak.lock()) run->drainOutput();
    });
    QObject::connect(process_, &QProcess::started, process_, [weak] {
      if (auto run = weak.lock()) run->onStarted();
    });
    QObject::connect(process_, &QProcess::errorOccurred, process_, [weak](QProcess::ProcessError error) {
      auto run = weak.lock();
      // A crash is followed by `finished`, which delivers with the collected output. After a
      // failed start that signal never comes, so the outcome is delivered here.
      if (!run || error != QProcess::FailedToStart) return;
      ChildCommandOutcome outcome;
      outcome.startError = run->process_->errorString().toStdString();
      run->deliver(std::move(outcome));
    });
    QObject::connect(process_, &QProcess::finished, process_, [weak](int exitCode, QProcess::ExitStatus) {
      if (auto run = weak.lock()) run->onFinished(exitCode);
    });
    process_->start();
  }

 private:
  // Reads both channels whichever one signalled. Each has its own buffer, so byte order holds
  // within a stream but not between the two.
  void drainOutput() {
    standardOutput_.append(bytesOf(process_->readAllStandardOutput()));
    standardError_.append(bytesOf(process_->readAllStandardError()));
  }

  void onStarted() {
    if (hooks_.onStarted) hooks_.onStarted();
    const std::weak_ptr<Run> weak = weak_from_this();
    limitTimer_ = scheduler_.schedule(spec_.timeLimit, [weak] {
      if (auto run = weak.lock()) run->onTimeLimit();
    });
  }

  void onTimeLimit() {
    // This timer has fired; clearing its id keeps `deliver` from cancelling it.
    limitTimer_ = 0;
    if (delivered_ || process_->state() == QProcess::NotRunning) return;
    // Set before the child is asked to end, so the outcome reports a time-out even when the child
    // then exits with code 0.
    timedOut_ = true;
    if (hooks_.onTimedOut) hooks_.onTimedOut();
    process_->terminate();
    const std::weak_ptr<Run> weak = weak_from_this();
    // With the default grace, a child that ignores the request is killed 700 ms after it.
    graceTimer_ = scheduler_.schedule(spec_.killGrace, [weak] {
      auto run = weak.lock();
      if (!run) return;
      run->graceTimer_ = 0;
      if (!run->delivered_ && run->process_->state() != QProcess::NotRunning) run->process_->kill();
    });
  }

  void onFinished(int exitCode) {
    // Takes what no ready-read signal has fetched yet, before the snapshots are made.
    drainOutput();
    ChildCommandOutcome outcome;
    outcome.started = true;
    outcome.timedOut = timedOut_;
    outcome.exitStatus = exitCode;
    outcome.standardOutput = standardOutput_.snapshot();
    outcome.standardError = standardError_.snapshot();
    deliver(std::move(outcome));
  }

  void deliver(ChildCommandOutcome outcome) {
    if (delivered_) return;
    delivered_ = true;
    if (limitTimer_ != 0) scheduler_.cancel(limitTimer_);
    if (graceTimer_ != 0) scheduler_.cancel(graceTimer_);
    limitTimer_ = graceTimer_ = 0;
    // Cut off first so no further signal reaches this run. Deletion is deferred because this runs
    // inside a signal of the process itself.
    process_->disconnect();
    process_->deleteLater();
    // Queued even when the child failed inside start(), so the caller never hears back from
    // within its own call.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done = std::move(hooks_.onFinished), outcome = std::move(outcome)]() mutable {
          if (done) done(std::move(outcome));
        },
        Qt::QueuedConnection);
    // Drops the lasting reference; the handler's own shared pointer keeps the object alive until
    // it returns.
    self_.reset();
  }

  ChildCommandSpec spec_;
  ChildCommandHooks hooks_;
  platform::IScheduler& scheduler_;
  QProcess* process_ = nullptr;
  LiveInsertPipeBuffer standardOutput_;
  LiveInsertPipeBuffer standardError_;
  // For both timers, 0 means none is pending.
  platform::TimerId limitTimer_ = 0;
  platform::TimerId graceTimer_ = 0;
  bool timedOut_ = false;
  bool delivered_ = false;
  std::shared_ptr<Run> self_;
};

}  // namespace

void runChildCommand(ChildCommandSpec spec, ChildCommandHooks hooks, platform::IScheduler& scheduler) {
  auto run = std::make_shared<Run>(std::move(spec), std::move(hooks), scheduler);
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    run->start();
    return;
  }
  // The lambda's copy of `run` keeps the object alive until `start` sets `self_`.
  QMetaObject::invokeMethod(
      app, [run] { run->start(); }, Qt::QueuedConnection);
}

}  // namespace parly::app
