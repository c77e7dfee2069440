/*
 * Keeps one parly-serve child alive for the application and decides when its model, cadence or
 * settings call for a new one. spawn launches it, a queued finished signal leads to handleExit,
 * and the reports given to applyStatus drive activation, calibration and prewarm. shouldRestart_
 * is the master switch: once stop clears it, restart timers, retries and plan results do nothing
 * more. Changes wait in pending flags until applySafeIdleBoundary finds neither a recording nor a
 * live optimisation under way. Background planning and downloads run on a worker queue and touch
 * members only on the main thread.
 */
#include "parly_app/supervisor/supervisor.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QProcessEnvironment>

#include <cstdlib>
#include <fmt/format.h>
#include <utility>

#include "common/exit_status.h"
#include "parly_app/models/model_tier_activation_planner.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/serial_queue.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app/supervisor/live_optimization_error.h"
#include "parly_app/supervisor/supervisor_decisions.h"

namespace parly::app {

namespace {

// Both hand-backs go through the event loop of the application object's thread. toMain returns at
// once; toMainAndWait blocks its caller until the work has run, so Qt would deadlock if it were
// called from that same thread.
class WorkerDownloadQueue final : public ManagedModelDownloadQueue {
 public:
  WorkerDownloadQueue() : queue_("parly.managed-model-downloads") {}
  void post(std::function<void()> task) override { queue_.post(std::move(task)); }
  void toMain(std::function<void()> work) override {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
  }
  void toMainAndWait(std::function<void()> work) override {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::BlockingQueuedConnection);
  }

 private:
  SerialQueue queue_;
};

std::string tierText(ModelTierID tier) {
  return std::string(rawValue(tier));
}

}  // namespace

std::shared_ptr<ManagedModelDownloadQueue> makeManagedModelDownloadQueue() {
  return std::make_shared<WorkerDownloadQueue>();
}

// A dependency left empty falls back to a shared store, the system clock or the main scheduler.
// Members initialise in the order the class declares them, so clock_ must be declared before
// serveLog_, which is built from it. The destructor still cancels timers through the scheduler, so
// an injected one has to outlive this object.
Supervisor::Supervisor(SupervisorDependencies d, QObject* parent)
    : QObject(parent),
      modelCommands_(d.modelCommands ? d.modelCommands : std::make_shared<SidecarModelCommands>()),
      configStore_(d.configStore ? d.configStore : &ConfigStore::shared()),
      activityStore_(d.modelPrepareActivityStore ? d.modelPrepareActivityStore : &ModelPrepareActivityStore::shared()),
      modelTierPressureCheckInterval_(d.modelTierPressureCheckInterval),
      modelTierUpgradeCooldown_(d.modelTierUpgradeCooldown),
      clock_(d.clock ? d.clock : &platform::systemClock()),
      scheduler_(d.scheduler ? d.scheduler : &platform::mainScheduler()),
      managedDownloadRetryScheduler_(std::move(d.managedDownloadRetryScheduler)),
      prewarm_(std::move(d.prewarm)),
      makeCalibrationClient_(std::move(d.makeCalibrationClient)),
      managedModelDownloadQueue_(d.managedModelDownloadQueue ? d.managedModelDownloadQueue
                                                             : makeManagedModelDownloadQueue()),
      exitWaitScheduler_(d.exitWaitScheduler ? d.exitWaitScheduler : &platform::mainScheduler()),
      appLog_(d.appLog ? d.appLog : &Logger::shared()),
      serveLog_(std::make_unique<FileLogWriter>("parly-serve.log", *clock_)) {
  const QString host = d.serveURL.host();
  host_ = host.isEmpty() ? std::string(common::kDefaultServerHost) : host.toStdString();
  port_ = d.serveURL.port(common::kDefaultServerPort);
  if (auto key = normalizedServeApiKey(d.apiKey)) {
    apiKey_ = std::move(*key);
  } else {
    apiKeyError_ = key.error().chain();
  }
  if (!managedDownloadRetryScheduler_) {
    platform::IScheduler* scheduler = scheduler_;
    managedDownloadRetryScheduler_ = [scheduler](std::chrono::milliseconds delay, std::function<void()> action) {
      const platform::TimerId id = scheduler->schedule(delay, std::move(action));
      return std::function<void()>([scheduler, id] { scheduler->cancel(id); });
    };
  }
  if (!makeCalibrationClient_) {
    platform::IScheduler* scheduler = scheduler_;
    makeCalibrationClient_ = [scheduler](const QUrl& base, const std::optional<std::string>& key) {
      return std::shared_ptr<const LiveCalibrationClient>(std::make_shared<ServeClient>(base, key, *scheduler));
    };
  }
}

// Disconnects first, so that ending the child cannot call handleExit on an object being destroyed.
// The child gets two seconds to obey terminate before kill, then up to two more to be reaped, and
// the thread is blocked meanwhile.
Supervisor::~Supervisor() {
  stopModelTierPressureMonitor();
  cancelManagedDownloadRetries();
  if (process_) {
    process_->disconnect(this);
    if (process_->state() != QProcess::NotRunning) {
      process_->terminate();
      if (!process_->waitForFinished(2000)) {
        process_->kill();
        process_->waitForFinished(2000);
      }
    }
    delete process_.data();
  }
}

// Host localhost with port 9000 becomes an http URL with the path /v1. A host QUrl rejects leaves
// that part empty, and the default URL is returned instead.
QUrl Supervisor::serveBaseURL() const {
  QUrl url;
  url.setScheme("http");
  url.setHost(QString::fromStdString(host_));
  url.setPort(port_);
  url.setPath("/v1");
  if (!url.isValid() || url.host().isEmpty()) {
    return QUrl(QString::fromUtf8(kDefaultServeURL.data(), static_cast<qsizetype>(kDefaultServeURL.size())));
  }
  return url;
}

bool Supervisor::childRunning() const {
  return process_ && process_->state() != QProcess::NotRunning;
}

std::optional<qint64> Supervisor::childPid() const {
  if (!process_ || process_->processId() <= 0) return std::nullopt;
  return process_->processId();
}

// Calls onChange synchronously each time, even when the state is unchanged. A listener may call
// back into the supervisor, so members should be consistent before this is reached.
void Supervisor::setState(SupervisorState state) {
  state_ = std::move(state);
  if (onChange) onChange(SupervisorSnapshot{state_, lastStatus_});
}

void Supervisor::clearPendingModelActivationState() {
  pendingEngineConfigRestartAfterRecording_ = false;
  pendingModelActivationEvaluation_ = false;
  pendingModelActivation_.reset();
  launchedModelActivation_.reset();
  lastModelTierPressureBlockAt_.reset();
}

// ---- Process life ----

void Supervisor::start() {
  // Three cases: with no process, one is spawned now; a child still ending after stop(false) is
  // left to finish, and handleExit spawns its successor; a child that is already wanted just gets
  // its restart count reset.
  restartAttempts_ = 0;
  startModelTierPressureMonitor();
  startManagedModelDownloadsIfNeeded();
  if (!process_) {
    shouldRestart_ = true;
    spawn();
    return;
  }
  if (!shouldRestart_) {
    pendingStartAfterStop_ = true;
    setState(SupervisorState::loading());
  }
  shouldRestart_ = true;
}

// Clears what could cause a later launch before touching the child: the restart flag, the deferred
// start, activation state and retries. Without wait, process_ stays set while the child ends, so
// that a later start can queue behind it. With wait, process_ is forgotten before returning.
void Supervisor::stop(bool wait) {
  shouldRestart_ = false;
  pendingStartAfterStop_ = false;
  restartAttempts_ = 0;
  stopModelTierPressureMonitor();
  clearPendingModelActivationState();
  // Makes downloads still queued on the worker stale: each compares its generation before it
  // starts. One already downloading is not interrupted and reports back as usual.
  managedDownloadGeneration_ += 1;
  managedDownloadEvaluationPending_ = false;
  cancelManagedDownloadRetries();
  cancelRealtimeEnginePrewarm();
  if (managedDownloadsInFlight_.empty()) activityStore_->clearDownloadActivity();
  activityStore_->reconcileLiveOptimisation(std::nullopt);

  if (!process_) {
    setState(SupervisorState::off());
    return;
  }
  // The nested loop in waitForExit can process deletions and calls that replace process_, so both
  // the pointer and its identity are checked again below.
  QPointer<QProcess> process = process_;
  if (process->state() != QProcess::NotRunning) {
    process->terminate();
    if (!wait) {
      setState(SupervisorState::off());
      return;
    }
    waitForExit(process);
  } else if (!wait) {
    setState(SupervisorState::off());
    return;
  }
  if (process && process == process_) dropProcess();
  setState(SupervisorState::off());
}

void Supervisor::waitForExit(QProcess* process) {
  QPointer<QProcess> guarded = process;
  QEventLoop loop;
  auto quitOnFinish = connect(process, &QProcess::finished, &loop, &QEventLoop::quit);
  const platform::TimerId deadline =
      exitWaitScheduler_->schedule(std::chrono::milliseconds(2000), [&loop] { loop.quit(); });
  // An exit already seen would emit no further finished signal, and the loop would sit out its
  // whole deadline.
  if (guarded->state() != QProcess::NotRunning) loop.exec();
  // The timer holds a reference to the local loop, so it must not outlive this call.
  exitWaitScheduler_->cancel(deadline);
  disconnect(quitOnFinish);
  if (guarded && guarded->state() != QProcess::NotRunning) {
    serveLog_->writeLine(fmt::format("force killing parly-serve pid={}", guarded->processId()));
    guarded->kill();
    guarded->waitForFinished(2000);
  }
}

// Forgets the current child: its exit, already queued or still to come, is ignored.
void Supervisor::dropProcess() {
  if (!process_) return;
  QProcess* process = process_.data();
  process_ = nullptr;
  process->disconnect(this);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
  } else {
    // Still terminating: it is deleted once it has ended, and reaped then.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
  }
}

// Launches a child from the settings stored at this moment, so a settings change reaches the
// server only through a new spawn. Each early failure leaves process_ empty and sets a failed
// state; nothing here schedules another attempt.
void Supervisor::spawn() {
  const auto executable = Sidecars::executable("parly-serve");
  if (!executable) {
    setState(SupervisorState::failed(std::string(kMissingServeMessage)));
    return;
  }
  // A key no client could send would start a server every client is refused by: fail at once.
  if (apiKeyError_) {
    setState(SupervisorState::failed(*apiKeyError_));
    return;
  }
  const auto runtime = AppPaths::ensureRuntimeDirectory();
  if (!runtime) {
    setState(SupervisorState::failed(runtime.error().message()));
    return;
  }
  const ParlyAppConfig config = configStore_->load();
  const LiveCadenceValues cadence = liveCadenceFor(config);

  auto* child = new QProcess(this);
  child->setProgram(QString::fromStdString(executable->string()));
  QStringList arguments;
  for (const auto& argument : liveServeArguments(host_, port_, apiKey_, cadence)) {
    arguments << QString::fromStdString(argument);
  }
  child->setArguments(arguments);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Read before the changes below can replace or remove it; it serves only the start line in the
  // log.
  const std::optional<std::string> inheritedAfterFirstDelta =
      environment.contains("PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS")
          ? std::optional(environment.value("PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS").toStdString())
          : std::nullopt;
  for (const auto& [name, value] : serveEnvironmentChanges(config, runtime->string(), cadence, apiKey_)) {
    if (value) {
      environment.insert(QString::fromStdString(name), QString::fromStdString(*value));
    } else {
      environment.remove(QString::fromStdString(name));
    }
  }
  child->setProcessEnvironment(environment);
  child->setStandardInputFile(QProcess::nullDevice());

  // Output goes to the log exactly as it arrives.
  FileLogWriter* log = serveLog_.get();
  connect(child, &QProcess::readyReadStandardOutput, this,
          [log, child] { log->write(child->readAllStandardOutput().toStdString()); });
  childErrorOutput_.clear();
  connect(child, &QProcess::readyReadStandardError, this, [this, log, child] {
    const std::string text = child->readAllStandardError().toStdString();
    log->write(text);
    keepChildErrorOutput(text);
  });
  QPointer<QProcess> guarded = child;
  // Queued, so handleExit does not replace the process inside its own signal. An exit already
  // posted when dropProcess runs is still delivered, and the comparison with process_ discards it.
  // What is left in both pipes is read first, since handleExit may quote the error output.
  connect(
      child, &QProcess::finished, this,
      [this, guarded](int exitCode, QProcess::ExitStatus exitStatus) {
        if (!guarded || guarded != process_) return;
        serveLog_->write(guarded->readAllStandardOutput().toStdString());
        const std::string rest = guarded->readAllStandardError().toStdString();
        serveLog_->write(rest);
        keepChildErrorOutput(rest);
        const bool crashed = exitStatus == QProcess::CrashExit;
        handleExit(childExitStatus(crashed, exitCode),
                   crashed ? common::ErrorKind::general : common::error_kind_for_exit_status(exitCode));
      },
      Qt::QueuedConnection);

  child->start();
  // Blocks until the child runs or cannot be started. A failed start emits no finished signal, so
  // the object is released here and process_ is never set to it.
  if (!child->waitForStarted()) {
    const std::string message = child->errorString().toStdString();
    child->disconnect(this);
    child->deleteLater();
    setState(SupervisorState::failed(message));
    return;
  }
  process_ = child;
  launchGeneration_ += 1;
  realtimePrewarmAttemptedLaunchGeneration_.reset();
  realtimePrewarmInFlightLaunchGeneration_.reset();
  // The activation moves from pending to launched: if this child exits with an error before a
  // status shows the model loaded, handleExit can still fall back.
  launchedModelActivation_ = pendingModelActivation_;
  pendingModelActivation_.reset();
  setState(SupervisorState::loading());
  serveLog_->writeLine(serveStartedLogLine(child->processId(), host_, port_, config.transcriptionPace, cadence,
                                           inheritedAfterFirstDelta, config.finalRecomputeEnabled));
}

// Keeps the last 16,384 bytes. With 16,000 held and 1,000 arriving, the oldest 616 are dropped, so
// the closing words survive a long output.
void Supervisor::keepChildErrorOutput(std::string_view text) {
  constexpr std::size_t kKept = 16 * 1024;
  childErrorOutput_.append(text);
  if (childErrorOutput_.size() > kKept) childErrorOutput_.erase(0, childErrorOutput_.size() - kKept);
}

// An exit that restart or start was waiting for leads straight to a spawn, whatever its status;
// one after stop ends in off; a failed enhanced model falls back to balanced; anything else, a
// clean exit included, counts as an attempt and is restarted after a delay.
void Supervisor::handleExit(int status, common::ErrorKind cause) {
  serveLog_->writeLine(fmt::format("parly-serve exited status={}", status));
  cancelRealtimeEnginePrewarm();
  dropProcess();
  if (pendingStartAfterStop_) {
    pendingStartAfterStop_ = false;
    spawn();
    return;
  }
  if (!shouldRestart_) {
    setState(SupervisorState::off());
    return;
  }
  // launchedModelActivation_ is still set only if no loaded status arrived since the launch, so
  // this exit is put down to the new model. The balanced activation is recorded without a fallback
  // of its own, which keeps this branch from repeating.
  if (status != 0 && launchedModelActivation_ && launchedModelActivation_->targetTier == ModelTierID::enhanced &&
      launchedModelActivation_->fallbackModelName) {
    if (modelCommands_->activateModel(*launchedModelActivation_->fallbackModelName)) {
      clearStoredCalibrationSuppressed();
      launchedModelActivation_.reset();
      pendingModelActivation_ = PendingModelActivation{ModelTierID::balanced, std::nullopt};
      restartAttempts_ = 0;
      serveLog_->writeLine("model tier load failed; falling back targetTier=balanced");
      spawn();
      return;
    }
    serveLog_->writeLine("model tier fallback activation failed targetTier=balanced");
  }
  restartAttempts_ += 1;
  // The counter has been raised already, so the limit itself still gets a restart: with a limit of
  // 2, the first two exits are restarted and the third gives up.
  if (restartAttempts_ > kMaximumAutomaticRestarts) {
    // The server's own words for why it cannot run go to the menu and the notice.
    const std::string errorLine = serveErrorLine(childErrorOutput_);
    serveLog_->writeLine(fmt::format("parly-serve not restarted after {} restarts error={}", kMaximumAutomaticRestarts,
                                     errorLine.empty() ? std::string("<none>") : errorLine));
    setState(SupervisorState::failed(serveGaveUpMessage(errorLine), cause));
    return;
  }
  setState(SupervisorState::loading());
  scheduleRestart(restartBackoffDelay(restartAttempts_));
}

// The timer is never cancelled. It therefore checks on firing that a restart is still wanted and
// that start or restart has not spawned a child meanwhile, which would otherwise leave two.
void Supervisor::scheduleRestart(std::chrono::milliseconds delay) {
  QPointer<Supervisor> self = this;
  scheduler_->schedule(delay, [self] {
    if (self && self->shouldRestart_ && !self->process_) self->spawn();
  });
}

// Asks the child to end and lets handleExit spawn the successor, so the two do not overlap;
// without a child it spawns at once. The exit it causes does not count as a failed attempt. If the
// child has already ended, its queued exit performs the spawn.
void Supervisor::restart() {
  const bool afterFailure = state_.isFailed();
  shouldRestart_ = true;
  pendingStartAfterStop_ = false;
  restartAttempts_ = 0;
  cancelRealtimeEnginePrewarm();
  if (afterFailure) {
    // A server that gave up may lack its model (deleted, or its download failed): the restart
    // asks for the missing downloads at once instead of at a retry's later turn.
    cancelManagedDownloadRetries();
    startManagedModelDownloadsIfNeeded();
  }
  if (!process_) {
    spawn();
    return;
  }
  pendingStartAfterStop_ = true;
  if (process_->state() != QProcess::NotRunning) process_->terminate();
  setState(SupervisorState::loading());
}

// The flag makes handleEngineConfigChanged return at once if the write triggers it, since the
// callers launch a new server themselves. It covers a notification delivered during the write, not
// a later one.
void Supervisor::clearStoredCalibrationSuppressed() {
  suppressEngineConfigChangeHandling_ = true;
  configStore_->setLiveCadenceCalibration(std::nullopt);
  suppressEngineConfigChangeHandling_ = false;
}

// ---- Status mapping, recordings and engine-setting changes ----

void Supervisor::applyStatus(const ServeStatus& status) {
  // Stored first, because setState passes it to listeners. A step below that restarts the server
  // returns true to end the call, as the status in hand then describes a child that is going away.
  lastStatus_ = status;
  reconcileModelPrepareOptimisation(status);
  // A loaded model proves the launch, so a later crash no longer triggers the tier fallback.
  if (status.modelLoaded) launchedModelActivation_.reset();
  if (clearStaleLiveCalibrationIfNeeded(status)) return;
  if (isCalibrationRunning(status)) {
    setState(SupervisorState::calibrating());
    return;
  }
  if (status.modelLoaded) {
    setState(SupervisorState::ready());
    // The flag is cleared before evaluating, so one request gives one evaluation. A tier change
    // comes before calibration and prewarm, which would be wasted on a server about to be
    // replaced.
    if (shouldRestart_ && pendingModelActivationEvaluation_ && !recordingActive_ && !liveOptimizationInFlight()) {
      pendingModelActivationEvaluation_ = false;
      if (applyModelActivationIfNeeded(status)) return;
    }
    startBackgroundLiveOptimizationIfNeeded(status);
    startRealtimeEnginePrewarmIfNeeded(status);
    return;
  }
  if (auto next = stateForStatus(status, childRunning())) setState(*next);
}

void Supervisor::applyStatusError(const common::Error& /*error*/) {
  if (auto next = stateForStatusError(state_, childRunning(), shouldRestart_)) setState(*next);
}

// A recording outranks background work: its start cancels the prewarm, its end applies what was
// deferred. Repeated false calls do nothing, so only a real end reaches the boundary.
void Supervisor::setRecordingActive(bool active) {
  const bool previous = recordingActive_;
  recordingActive_ = active;
  if (active) {
    cancelRealtimeEnginePrewarm();
    return;
  }
  if (!previous) return;
  if (pendingEngineConfigRestartAfterRecording_ || pendingModelActivationEvaluation_) {
    applySafeIdleBoundary(false);
    return;
  }
  if (lastStatus_) startRealtimeEnginePrewarmIfNeeded(*lastStatus_);
}

// Raising the generation drops queued downloads and retries chosen under the old settings, then a
// new plan is requested. The restart is immediate when idle; otherwise a flag keeps it until
// setRecordingActive or finishBackgroundLiveOptimization reaches the boundary.
void Supervisor::handleEngineConfigChanged() {
  if (suppressEngineConfigChangeHandling_ || !shouldRestart_) return;
  managedDownloadGeneration_ += 1;
  cancelManagedDownloadRetries();
  pendingModelActivationEvaluation_ = true;
  startManagedModelDownloadsIfNeeded();
  if (recordingActive_) {
    pendingEngineConfigRestartAfterRecording_ = true;
    serveLog_->writeLine("deferred engine config apply until recording is idle");
    return;
  }
  if (!liveOptimizationInFlight()) {
    applySafeIdleBoundary(true);
    return;
  }
  pendingEngineConfigRestartAfterRecording_ = true;
  serveLog_->writeLine("deferred engine config apply until live optimisation is idle");
}

void Supervisor::applySafeIdleBoundary(bool forceRestartIfNoActivation) {
  if (!shouldRestart_ || recordingActive_ || liveOptimizationInFlight()) return;
  // pendingModelActivationEvaluation_ survives this return, so the tier question is answered once
  // the restarted server reports its model loaded.
  if (lastStatus_ && clearStaleLiveCalibrationIfNeeded(*lastStatus_)) {
    pendingEngineConfigRestartAfterRecording_ = false;
    return;
  }
  if (lastStatus_ && lastStatus_->modelLoaded && pendingModelActivationEvaluation_) {
    pendingModelActivationEvaluation_ = false;
    if (applyModelActivationIfNeeded(*lastStatus_)) {
      pendingEngineConfigRestartAfterRecording_ = false;
      return;
    }
  }
  if (forceRestartIfNoActivation || pendingEngineConfigRestartAfterRecording_) {
    pendingEngineConfigRestartAfterRecording_ = false;
    restart();
    return;
  }
  if (lastStatus_ && lastStatus_->modelLoaded) {
    const ServeStatus status = *lastStatus_;
    startBackgroundLiveOptimizationIfNeeded(status);
    startRealtimeEnginePrewarmIfNeeded(status);
  }
}

// ---- Model tiers ----

void Supervisor::startModelTierPressureMonitor() {
  // A one-shot timer that rearms itself. Stopping first keeps a single chain when start is called
  // repeatedly.
  stopModelTierPressureMonitor();
  QPointer<Supervisor> self = this;
  modelTierPressureTimer_ = scheduler_->schedule(modelTierPressureCheckInterval_, [self] {
    if (!self) return;
    self->modelTierPressureTimer_ = 0;
    self->startModelTierPressureMonitor();
    if (self->shouldRestart_ && self->lastStatus_ && self->lastStatus_->modelLoaded) {
      self->startManagedModelDownloadsIfNeeded();
    }
  });
}

void Supervisor::stopModelTierPressureMonitor() {
  if (modelTierPressureTimer_ != 0) scheduler_->cancel(modelTierPressureTimer_);
  modelTierPressureTimer_ = 0;
}

void Supervisor::startManagedModelDownloadsIfNeeded() {
  // Requests made during a plan collapse into one: three calls while the worker is busy cause a
  // single further evaluation when it ends.
  if (managedDownloadEvaluationInFlight_) {
    managedDownloadEvaluationPending_ = true;
    return;
  }
  if (managedDownloadsInFlight_.empty()) activityStore_->clearDownloadActivity();
  managedDownloadEvaluationInFlight_ = true;
  // Settings, recording state and running downloads are copied here on the main thread, because
  // the worker must not read members.
  const ModelQualityPreference setting = configStore_->load().modelQualityPreference;
  const bool recording = recordingActive_;
  std::set<ModelTierID> inFlight = managedDownloadsInFlight_;
  QPointer<Supervisor> self = this;
  auto commands = modelCommands_;
  // The task holds its queue weakly: a queue that held itself through its own task would never end
  // while the task waits.
  std::weak_ptr<ManagedModelDownloadQueue> weakQueue = managedModelDownloadQueue_;
  managedModelDownloadQueue_->post([self, commands, weakQueue, setting, recording, inFlight] {
    auto plan = commands->planModelTiers(setting, recording);
    std::optional<ManagedModelDownloadPlan> result;
    if (plan) result = std::move(*plan);
    const auto queue = weakQueue.lock();
    if (!queue) return;  // the supervisor and its queue have ended
    queue->toMain([self, result, setting, recording, inFlight] {
      if (self) self->finishManagedDownloadEvaluation(result, setting, recording, inFlight);
    });
  });
}

void Supervisor::finishManagedDownloadEvaluation(std::optional<ManagedModelDownloadPlan> plan,
                                                 ModelQualityPreference setting, bool recording,
                                                 std::set<ModelTierID> inFlightAtStart) {
  managedDownloadEvaluationInFlight_ = false;
  if (!shouldRestart_) {
    managedDownloadEvaluationPending_ = false;
    return;
  }
  if (!plan) {
    serveLog_->writeLine("managed model download planning unavailable");
  } else {
    std::vector<ModelTierID> tiers;
    for (ModelTierID tier : plan->downloadOrder()) {
      // A tier downloading when the plan was made may have finished since, yet the plan can still
      // list it as needed; skipping it avoids fetching it twice.
      if (!inFlightAtStart.contains(tier)) tiers.push_back(tier);
    }
    startManagedModelDownloads(tiers);
    rememberModelTierPressureBlock(*plan);
    if (shouldScheduleModelActivationEvaluation(*plan, upgradeBlockedByCooldown(*plan, setting), recording)) {
      schedulePendingModelActivationEvaluation();
    }
  }
  if (managedDownloadEvaluationPending_) {
    managedDownloadEvaluationPending_ = false;
    startManagedModelDownloadsIfNeeded();
  }
}

// A tier is reserved in managedDownloadsInFlight_ before the worker sees it, so overlapping plans
// cannot queue it twice. One waiting for its retry timer is skipped as well, which keeps the
// backoff in force.
void Supervisor::startManagedModelDownloads(const std::vector<ModelTierID>& tiers) {
  std::vector<ModelTierID> kept;
  for (ModelTierID tier : tiers) {
    if (managedDownloadsInFlight_.contains(tier)) continue;
    const auto retry = managedDownloadRetries_.find(tier);
    if (retry != managedDownloadRetries_.end() && retry->second.cancelScheduledRetry) continue;
    managedDownloadsInFlight_.insert(tier);
    kept.push_back(tier);
  }
  if (kept.empty()) return;
  for (ModelTierID tier : kept) serveLog_->writeLine("managed model download queued tier=" + tierText(tier));
  const std::uint64_t generation = managedDownloadGeneration_;
  QPointer<Supervisor> self = this;
  auto commands = modelCommands_;
  std::weak_ptr<ManagedModelDownloadQueue> weakQueue = managedModelDownloadQueue_;
  managedModelDownloadQueue_->post([self, commands, weakQueue, kept, generation] {
    for (ModelTierID tier : kept) {
      const auto queue = weakQueue.lock();
      if (!queue) return;  // the supervisor and its queue have ended
      bool proceed = false;
      // Waiting means the download cannot begin before the main thread has compared generations,
      // and the references captured here stay valid. If settings changed while the tier was
      // queued, its reservation is released and the loop goes on to the next.
      queue->toMainAndWait([&] {
        if (!self || !self->managedDownloadsInFlight_.contains(tier)) return;
        if (generation == self->managedDownloadGeneration_ && self->shouldRestart_) {
          self->activityStore_->markDownloadStarted(tier, self->clock_->now());
          proceed = true;
        } else {
          self->managedDownloadsInFlight_.erase(tier);
          self->activityStore_->markDownloadFinished(tier);
        }
      });
      if (!proceed) continue;
      const bool succeeded = commands->downloadModel(tier).has_value();
      queue->toMain([self, tier, succeeded] {
        if (!self) return;
        if (succeeded) {
          self->finishManagedModelDownload(tier);
        } else {
          self->failManagedModelDownload(tier);
        }
      });
    }
  });
}

void Supervisor::failManagedModelDownload(ModelTierID tier) {
  serveLog_->writeLine("managed model download failed tier=" + tierText(tier));
  managedDownloadsInFlight_.erase(tier);
  activityStore_->markDownloadFinished(tier);
  scheduleManagedDownloadRetry(tier);
}

// Success also wipes the retry count, so a later failure of this tier starts again at attempt one.
void Supervisor::finishManagedModelDownload(ModelTierID tier) {
  managedDownloadsInFlight_.erase(tier);
  activityStore_->markDownloadFinished(tier);
  cancelScheduledManagedDownloadRetry(tier, true);
  if (shouldRestart_) {
    pendingModelActivationEvaluation_ = true;
    if (state_.isFailed() && !process_) {
      // The server gave up, perhaps for want of this very model: it is started again with it.
      serveLog_->writeLine("restarting parly-serve after managed model download tier=" + tierText(tier));
      restartAttempts_ = 0;
      spawn();
      return;
    }
    if (!recordingActive_ && lastStatus_ && lastStatus_->modelLoaded) applySafeIdleBoundary(false);
  }
}

// The count lives across failures in the map entry: after two failed tries attempts is 2, and this
// call asks for the delay of attempt 3. The old timer is cancelled but its count kept until the
// new entry replaces it.
void Supervisor::scheduleManagedDownloadRetry(ModelTierID tier) {
  if (!shouldRestart_) return;
  const auto existing = managedDownloadRetries_.find(tier);
  const int attempts = existing == managedDownloadRetries_.end() ? 0 : existing->second.attempts;
  const auto delay = managedDownloadRetryDelay(attempts + 1);
  cancelScheduledManagedDownloadRetry(tier, false);
  const std::uint64_t generation = managedDownloadGeneration_;
  QPointer<Supervisor> self = this;
  auto cancel = managedDownloadRetryScheduler_(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                                               [self, tier, generation] {
                                                 if (self) self->fireManagedDownloadRetry(tier, generation);
                                               });
  managedDownloadRetries_[tier] = ManagedDownloadRetryState{attempts + 1, generation, std::move(cancel)};
  serveLog_->writeLine(fmt::format("managed model download retry scheduled tier={} attempt={} delay_s={}",
                                   tierText(tier), attempts + 1, delay.count()));
}

// With resetAttempts the entry goes altogether; without it only the timer does, and an entry with
// no cancel function means no retry is waiting.
void Supervisor::cancelScheduledManagedDownloadRetry(ModelTierID tier, bool resetAttempts) {
  const auto entry = managedDownloadRetries_.find(tier);
  if (entry == managedDownloadRetries_.end()) return;
  if (entry->second.cancelScheduledRetry) entry->second.cancelScheduledRetry();
  if (resetAttempts) {
    managedDownloadRetries_.erase(entry);
  } else {
    entry->second.cancelScheduledRetry = nullptr;
  }
}

void Supervisor::fireManagedDownloadRetry(ModelTierID tier, std::uint64_t generation) {
  if (!shouldRestart_) {
    cancelScheduledManagedDownloadRetry(tier, true);
    return;
  }
  const auto entry = managedDownloadRetries_.find(tier);
  if (entry == managedDownloadRetries_.end()) return;
  // The entry's generation differs if a newer failure replaced it, the global one if stop or a
  // settings change came between.
  if (generation != entry->second.generation || generation != managedDownloadGeneration_) return;
  // Cleared while the attempts stay: startManagedModelDownloads skips a tier whose entry still has
  // a cancel function.
  entry->second.cancelScheduledRetry = nullptr;
  serveLog_->writeLine(
      fmt::format("managed model download retry planning tier={} attempt={}", tierText(tier), entry->second.attempts));
  startManagedModelDownloadsIfNeeded();
}

void Supervisor::cancelManagedDownloadRetries() {
  for (auto& [tier, entry] : managedDownloadRetries_) {
    if (entry.cancelScheduledRetry) entry.cancelScheduledRetry();
  }
  managedDownloadRetries_.clear();
}

void Supervisor::rememberModelTierPressureBlock(const ManagedModelDownloadPlan& plan) {
  if (hasPressureReason(plan.reasons)) lastModelTierPressureBlockAt_ = clock_->now();
}

bool Supervisor::upgradeBlockedByCooldown(const ManagedModelDownloadPlan& plan, ModelQualityPreference setting) const {
  return modelTierUpgradeBlockedByCooldown(plan, setting, lastModelTierPressureBlockAt_, clock_->now(),
                                           modelTierUpgradeCooldown_);
}

void Supervisor::schedulePendingModelActivationEvaluation() {
  if (!shouldRestart_) return;
  pendingModelActivationEvaluation_ = true;
  if (recordingActive_ || !lastStatus_ || !lastStatus_->modelLoaded) return;
  applySafeIdleBoundary(false);
}

// True means a restart is under way and the caller must stop working with its status. The plan is
// made afresh, because conditions may have changed since the background plan that led here.
bool Supervisor::applyModelActivationIfNeeded(const ServeStatus& status) {
  if (!shouldRestart_ || recordingActive_ || liveOptimizationInFlight() || !status.modelLoaded ||
      isCalibrationRunning(status)) {
    return false;
  }
  const ModelQualityPreference setting = configStore_->load().modelQualityPreference;
  // These run on the main thread by design; each command ends within the command time limit.
  const auto plan = modelCommands_->planModelTiers(setting, recordingActive_);
  if (!plan) {
    serveLog_->writeLine("model tier activation plan unavailable");
    return false;
  }
  rememberModelTierPressureBlock(*plan);
  if (!plan->activationAllowed || upgradeBlockedByCooldown(*plan, setting)) return false;
  const auto inventory = modelCommands_->loadInventory();
  if (!inventory) {
    serveLog_->writeLine("model tier activation inventory unavailable");
    return false;
  }
  const ModelTierActivationDecision decision =
      ModelTierActivationPlanner::plan(plan->targetActiveTier, *inventory, recordingActive_, status.calibrationIdentity,
                                       {"setting_" + std::string(rawValue(setting)), "managed_activation_target"});
  if (!decision.activationAllowed || !decision.targetModelName) return false;
  if (modelCommands_->activateModel(*decision.targetModelName)) {
    if (decision.calibrationShouldBeCleared) clearStoredCalibrationSuppressed();
    if (decision.targetTier == ModelTierID::enhanced) lastModelTierPressureBlockAt_.reset();
    // Taken over by spawn, which runs after the old child has exited; the fallback name is what
    // handleExit uses if the new model fails to load.
    pendingModelActivation_ = PendingModelActivation{decision.targetTier, decision.fallbackModelName};
    serveLog_->writeLine("model tier activation scheduled targetTier=" + tierText(decision.targetTier));
    restart();
    return true;
  }
  // Only a failed move to enhanced tries the fallback. If that succeeds, a restart is needed just
  // the same, and its record names no further fallback.
  if (decision.targetTier == ModelTierID::enhanced && decision.fallbackModelName) {
    if (modelCommands_->activateModel(*decision.fallbackModelName)) {
      clearStoredCalibrationSuppressed();
      pendingModelActivation_ = PendingModelActivation{ModelTierID::balanced, std::nullopt};
      serveLog_->writeLine("model tier activation fell back targetTier=balanced");
      restart();
      return true;
    }
    serveLog_->writeLine("model tier activation fallback failed targetTier=balanced");
    return false;
  }
  serveLog_->writeLine("model tier activation failed targetTier=" + tierText(decision.targetTier));
  return false;
}

// True while a model change could still replace the server. Calibration and prewarm wait for it,
// as their work would be lost with the child. A retry whose timer has fired counts only through
// the evaluation it started.
bool Supervisor::modelTierWorkIsSettling() const {
  const bool retryScheduled = std::ranges::any_of(
      managedDownloadRetries_, [](const auto& entry) { return static_cast<bool>(entry.second.cancelScheduledRetry); });
  return managedDownloadEvaluationInFlight_ || managedDownloadEvaluationPending_ ||
         !managedDownloadsInFlight_.empty() || retryScheduled || pendingModelActivationEvaluation_ ||
         pendingModelActivation_ || launchedModelActivation_;
}

// ---- Background live optimisation and engine prewarm ----

void Supervisor::reconcileModelPrepareOptimisation(const ServeStatus& status) {
  std::optional<ModelTierID> tier;
  if (isCalibrationRunning(status) && status.calibrationIdentity) {
    tier = modelTierFromRaw(status.calibrationIdentity->modelTier);
  }
  activityStore_->reconcileLiveOptimisation(tier);
}

bool Supervisor::selectCachedCalibrationSuppressed(const ServeCalibrationIdentity& identity) {
  suppressEngineConfigChangeHandling_ = true;
  const bool selected = configStore_->selectLiveCadenceCalibration(identity.liveCadenceIdentity());
  suppressEngineConfigChangeHandling_ = false;
  return selected;
}

// Compares the stored calibration with the identity the server reports. A match changes nothing;
// otherwise a cached one for that identity is selected, and failing that the stored one is
// cleared. Both changes restart the server and return true, since cadence reaches it at launch.
// With nothing stored or cached the result is false, which leaves room for a background run.
bool Supervisor::clearStaleLiveCalibrationIfNeeded(const ServeStatus& status) {
  if (recordingActive_ || liveOptimizationInFlight() || isCalibrationRunning(status) || !status.calibrationIdentity) {
    return false;
  }
  const ParlyAppConfig config = configStore_->load();
  const LiveCadenceCalibrationIdentity identity = status.calibrationIdentity->liveCadenceIdentity();
  const auto& stored = config.liveCadenceCalibration;
  if (stored && stored->metadata && stored->metadata->matches(identity)) return false;
  if (selectCachedCalibrationSuppressed(*status.calibrationIdentity)) {
    appLog_->info("restored cached live calibration after engine identity changed");
    restart();
    return true;
  }
  if (stored) {
    clearStoredCalibrationSuppressed();
    appLog_->info("cleared stale live calibration after engine identity changed");
    restart();
    return true;
  }
  return false;
}

void Supervisor::setBackgroundLiveOptimizationSuppressed(bool suppressed) {
  const bool wasSuppressed = backgroundLiveOptimizationSuppressed_;
  backgroundLiveOptimizationSuppressed_ = suppressed;
  if (wasSuppressed && !suppressed && lastStatus_) {
    const ServeStatus status = *lastStatus_;
    startBackgroundLiveOptimizationIfNeeded(status);
  }
}

// Starts a run only when no recording, tier change or other calibration could disturb it. A
// matching or cached calibration makes the run unnecessary, and a key already attempted or in
// flight is refused.
void Supervisor::startBackgroundLiveOptimizationIfNeeded(const ServeStatus& status) {
  if (backgroundLiveOptimizationSuppressed_) return;
  if (recordingActive_ || modelTierWorkIsSettling() || liveOptimizationInFlight()) return;
  if (!status.modelLoaded || isCalibrationRunning(status) || !status.calibrationIdentity) return;
  const ParlyAppConfig config = configStore_->load();
  const LiveCadenceCalibrationIdentity identity = status.calibrationIdentity->liveCadenceIdentity();
  const auto& stored = config.liveCadenceCalibration;
  if (stored && stored->metadata && stored->metadata->matches(identity)) return;
  if (selectCachedCalibrationSuppressed(*status.calibrationIdentity)) {
    appLog_->info("restored cached live calibration after engine identity changed");
    restart();
    return;
  }
  const std::string key = identity.key();
  if (liveOptimizationAttemptedIdentityKeys_.contains(key) || liveOptimizationInFlightIdentityKeys_.contains(key)) {
    return;
  }
  // Reserved before the state changes, since a listener called by setState may cause this method
  // to be entered again.
  liveOptimizationInFlightIdentityKeys_.insert(key);
  appLog_->info("starting background live dictation optimization");
  const std::optional<ModelTierID> tier = modelTierFromRaw(status.calibrationIdentity->modelTier);
  if (tier) activityStore_->markLiveOptimisationStarted(*tier);
  setState(SupervisorState::calibrating());
  auto client = makeCalibrationClient_(serveBaseURL(), apiKey_);
  QPointer<Supervisor> self = this;
  LiveOptimizationRun::start(client, *scheduler_, [self, key, tier](LiveOptimizationOutcome outcome) {
    // Completions arrive on the main thread already; the queued hop keeps the finish out of the
    // caller's stack, as every other hand-back does.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, key, tier, outcome = std::move(outcome)]() mutable {
          if (self) self->finishBackgroundLiveOptimization(key, tier, std::move(outcome));
        },
        Qt::QueuedConnection);
  });
}

// Success and failure both mark the identity as attempted, so it is not measured at every status.
// The exception is a start that timed out without a running job: the first such error leaves the
// key free for one more run, the second marks it.
void Supervisor::finishBackgroundLiveOptimization(const std::string& key, std::optional<ModelTierID> tier,
                                                  LiveOptimizationOutcome outcome) {
  if (outcome) {
    const ServeCalibrationStatus& final = *outcome;
    if (final.state == "succeeded") {
      if (final.result) {
        if (auto calibration = final.result->liveCadenceCalibration()) {
          // Written without the suppression flag, unlike a clear or a cached selection: if the
          // store reports the change, handleEngineConfigChanged treats it as a new setting, and a
          // restart deferred by it is applied below.
          configStore_->setLiveCadenceCalibration(calibration);
          const std::string resultTier =
              final.result->metadata ? final.result->metadata->resultTier.value_or("") : std::string();
          appLog_->info("background live dictation optimization saved resultTier=" + resultTier);
        }
      }
      liveOptimizationAttemptedIdentityKeys_.insert(key);
    } else {
      liveOptimizationAttemptedIdentityKeys_.insert(key);
      std::string detail = "unknown";
      if (final.error) {
        detail = *final.error;
      } else if (final.result && final.result->error) {
        detail = *final.result->error;
      } else if (final.state) {
        detail = *final.state;
      }
      appLog_->info("background live dictation optimization did not save state=" + detail);
    }
  } else {
    bool retryable = false;
    if (isLiveOptimizationError(outcome.error()) && !liveOptimizationRetriedIdentityKeys_.contains(key)) {
      liveOptimizationRetriedIdentityKeys_.insert(key);
      retryable = true;
    } else {
      liveOptimizationAttemptedIdentityKeys_.insert(key);
    }
    appLog_->error(fmt::format("background live dictation optimization failed retryable={}: {}",
                               retryable ? "true" : "false", outcome.error().chain()));
  }
  // Must precede the boundary call, which returns at once while an optimisation is in flight.
  liveOptimizationInFlightIdentityKeys_.erase(key);
  if (tier) activityStore_->markLiveOptimisationFinished(*tier);
  if (pendingModelActivationEvaluation_ || pendingEngineConfigRestartAfterRecording_) {
    applySafeIdleBoundary(false);
    return;
  }
  if (lastStatus_) {
    const ServeStatus status = *lastStatus_;
    startRealtimeEnginePrewarmIfNeeded(status);
  }
}

void Supervisor::startRealtimeEnginePrewarmIfNeeded(const ServeStatus& status) {
  if (!shouldRestart_ || !childRunning() || recordingActive_ || modelTierWorkIsSettling()) return;
  if (liveOptimizationInFlight() || !status.modelLoaded) return;
  // An empty value equals no generation, so a fresh launch passes; after the first try in launch 4
  // this holds 4 and later statuses stop here.
  if (realtimePrewarmAttemptedLaunchGeneration_ == launchGeneration_) return;
  if (!prewarm_.start) return;
  const std::uint64_t generation = launchGeneration_;
  realtimePrewarmAttemptedLaunchGeneration_ = generation;
  realtimePrewarmInFlightLaunchGeneration_ = generation;
  QPointer<Supervisor> self = this;
  prewarm_.start(serveBaseURL(), apiKey_, [self, generation] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, generation] {
          // A completion from launch 3 arriving during launch 4 does not match and leaves the
          // newer mark alone.
          if (self && self->realtimePrewarmInFlightLaunchGeneration_ == generation) {
            self->realtimePrewarmInFlightLaunchGeneration_.reset();
          }
        },
        Qt::QueuedConnection);
  });
  serveLog_->writeLine("started realtime engine prewarm");
}

void Supervisor::cancelRealtimeEnginePrewarm() {
  // A prewarm cut short does not count as this launch's one try, so it may run again after the
  // recording; one that completed stays counted.
  if (realtimePrewarmInFlightLaunchGeneration_) {
    if (realtimePrewarmAttemptedLaunchGeneration_ == realtimePrewarmInFlightLaunchGeneration_) {
      realtimePrewarmAttemptedLaunchGeneration_.reset();
    }
    realtimePrewarmInFlightLaunchGeneration_.reset();
  }
  if (prewarm_.cancel) prewarm_.cancel();
}

}  // namespace parly::app
