// The application's one owner of the local server `parly-serve`: starts it with the live command
// line and the settings' environment, appends its output unchanged to parly-serve.log, restarts
// it after crashes with a back-off, stops it in order, maps status replies to its state, and in
// the background keeps the planned model tiers downloaded and active, calibrates the live cadence
// once per engine identity and prewarms the engine once per launch. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include "parly_app/models/model_commands.h"
#include "parly_app/models/model_prepare_progress.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app/supervisor/live_optimization_run.h"
#include "parly_app/supervisor/supervisor_state.h"
#include "parly_platform/clock.h"

namespace parly::app {

// Where the model plans and downloads run: one worker running tasks one at a time, and the two
// ways back to the main thread.
class ManagedModelDownloadQueue {
 public:
  virtual ~ManagedModelDownloadQueue() = default;
  virtual void post(std::function<void()> task) = 0;
  // From a task: queue `work` on the main thread.
  virtual void toMain(std::function<void()> work) = 0;
  // From a task: run `work` on the main thread and wait for it.
  virtual void toMainAndWait(std::function<void()> work) = 0;
};

// The worker thread "parly.managed-model-downloads" with queued calls to the main thread.
std::shared_ptr<ManagedModelDownloadQueue> makeManagedModelDownloadQueue();

// The engine prewarm as the supervisor drives it.
struct SupervisorPrewarm {
  std::function<void(const QUrl& baseURL, const std::optional<std::string>& apiKey, std::function<void()> completion)>
      start;
  std::function<void()> cancel;
};

// Schedules a download retry; returns its cancel function.
using ManagedDownloadRetryScheduler =
    std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> action)>;

struct SupervisorDependencies {
  QUrl serveURL{QString::fromUtf8(kDefaultServeURL.data(), static_cast<int>(kDefaultServeURL.size()))};
  std::optional<std::string> apiKey;
  std::shared_ptr<const ModelCommanding> modelCommands;            // default: the server program's commands
  ConfigStore* configStore = nullptr;                              // default: the shared store
  ModelPrepareActivityStore* modelPrepareActivityStore = nullptr;  // default: the shared store
  std::chrono::milliseconds modelTierPressureCheckInterval{15000};
  std::chrono::milliseconds modelTierUpgradeCooldown{1800000};
  const platform::IClock* clock = nullptr;                      // default: the system clock
  platform::IScheduler* scheduler = nullptr;                    // back-off, pressure timer, optimisation waits
  ManagedDownloadRetryScheduler managedDownloadRetryScheduler;  // default: a one-shot on `scheduler`
  SupervisorPrewarm prewarm;                                    // default: none
  // Builds the client of one background optimisation; default: a ServeClient on `scheduler`.
  std::function<std::shared_ptr<const LiveCalibrationClient>(const QUrl& baseURL,
                                                             const std::optional<std::string>& apiKey)>
      makeCalibrationClient;
  std::shared_ptr<ManagedModelDownloadQueue> managedModelDownloadQueue;  // default: the worker thread
  // The 2 s grace of a waited stop; default: the main scheduler.
  platform::IScheduler* exitWaitScheduler = nullptr;
  Logger* appLog = nullptr;  // default: the shared application log
};

class Supervisor : public QObject {
  Q_OBJECT

 public:
  explicit Supervisor(SupervisorDependencies dependencies = {}, QObject* parent = nullptr);
  ~Supervisor() override;

  std::function<void(const SupervisorSnapshot&)> onChange;

  void start();
  void stop(bool wait);
  void restart();

  void applyStatus(const ServeStatus& status);
  void applyStatusError(const common::Error& error);
  void setRecordingActive(bool active);
  void handleEngineConfigChanged();

  void startBackgroundLiveOptimizationIfNeeded(const ServeStatus& status);
  bool backgroundLiveOptimizationSuppressed() const { return backgroundLiveOptimizationSuppressed_; }
  void setBackgroundLiveOptimizationSuppressed(bool suppressed);

  const SupervisorState& state() const { return state_; }
  std::uint64_t launchGeneration() const { return launchGeneration_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::optional<std::string>& apiKey() const { return apiKey_; }
  // http://host:port/v1.
  QUrl serveBaseURL() const;
  bool childRunning() const;
  std::optional<qint64> childPid() const;
  FileLogWriter& serveLog() { return *serveLog_; }

  // For tests: whether model-tier work keeps the optimisation and prewarm waiting.
  bool modelTierWorkIsSettling() const;
  int restartAttemptsForTesting() const { return restartAttempts_; }
  bool liveOptimizationInFlightForTesting() const { return liveOptimizationInFlight(); }

 private:
  struct PendingModelActivation {
    ModelTierID targetTier = ModelTierID::balanced;
    std::optional<std::string> fallbackModelName;
  };
  struct ManagedDownloadRetryState {
    int attempts = 0;
    std::uint64_t generation = 0;
    std::function<void()> cancelScheduledRetry;
  };

  void spawn();
  // `cause`: the failure's kind the exit status names (`general` for a crash).
  void handleExit(int status, common::ErrorKind cause);
  void keepChildErrorOutput(std::string_view text);
  void waitForExit(QProcess* process);
  void dropProcess();
  void setState(SupervisorState state);
  void clearPendingModelActivationState();
  void scheduleRestart(std::chrono::milliseconds delay);

  void applySafeIdleBoundary(bool forceRestartIfNoActivation);

  // Model tiers.
  void startModelTierPressureMonitor();
  void stopModelTierPressureMonitor();
  void startManagedModelDownloadsIfNeeded();
  void finishManagedDownloadEvaluation(std::optional<ManagedModelDownloadPlan> plan, ModelQualityPreference setting,
                                       bool recording, std::set<ModelTierID> inFlightAtStart);
  void startManagedModelDownloads(const std::vector<ModelTierID>& tiers);
  void finishManagedModelDownload(ModelTierID tier);
  void failManagedModelDownload(ModelTierID tier);
  void scheduleManagedDownloadRetry(ModelTierID tier);
  void cancelScheduledManagedDownloadRetry(ModelTierID tier, bool resetAttempts);
  void fireManagedDownloadRetry(ModelTierID tier, std::uint64_t generation);
  void cancelManagedDownloadRetries();
  void rememberModelTierPressureBlock(const ManagedModelDownloadPlan& plan);
  bool upgradeBlockedByCooldown(const ManagedModelDownloadPlan& plan, ModelQualityPreference setting) const;
  void schedulePendingModelActivationEvaluation();
  bool applyModelActivationIfNeeded(const ServeStatus& status);
  void clearStoredCalibrationSuppressed();

  // Optimisation and prewarm.
  bool clearStaleLiveCalibrationIfNeeded(const ServeStatus& status);
  void reconcileModelPrepareOptimisation(const ServeStatus& status);
  void finishBackgroundLiveOptimization(const std::string& identityKey, std::optional<ModelTierID> tier,
                                        LiveOptimizationOutcome outcome);
  void startRealtimeEnginePrewarmIfNeeded(const ServeStatus& status);
  void cancelRealtimeEnginePrewarm();
  bool liveOptimizationInFlight() const { return !liveOptimizationInFlightIdentityKeys_.empty(); }
  bool selectCachedCalibrationSuppressed(const ServeCalibrationIdentity& identity);

  std::string host_;
  int port_ = common::kDefaultServerPort;
  std::optional<std::string> apiKey_;
  std::optional<std::string> apiKeyError_;  // why the key setting was refused
  std::shared_ptr<const ModelCommanding> modelCommands_;
  ConfigStore* configStore_;
  ModelPrepareActivityStore* activityStore_;
  std::chrono::milliseconds modelTierPressureCheckInterval_;
  std::chrono::milliseconds modelTierUpgradeCooldown_;
  const platform::IClock* clock_;
  platform::IScheduler* scheduler_;
  ManagedDownloadRetryScheduler managedDownloadRetryScheduler_;
  SupervisorPrewarm prewarm_;
  std::function<std::shared_ptr<const LiveCalibrationClient>(const QUrl&, const std::optional<std::string>&)>
      makeCalibrationClient_;
  std::shared_ptr<ManagedModelDownloadQueue> managedModelDownloadQueue_;
  platform::IScheduler* exitWaitScheduler_;
  Logger* appLog_;
  std::unique_ptr<FileLogWriter> serveLog_;

  QPointer<QProcess> process_;
  platform::TimerId modelTierPressureTimer_ = 0;
  int restartAttempts_ = 0;
  // The current child's standard error (its last 16 KiB): what it said of why it exited.
  std::string childErrorOutput_;
  bool shouldRestart_ = false;
  bool pendingStartAfterStop_ = false;
  std::optional<ServeStatus> lastStatus_;
  std::set<std::string> liveOptimizationAttemptedIdentityKeys_;
  std::set<std::string> liveOptimizationInFlightIdentityKeys_;
  std::set<std::string> liveOptimizationRetriedIdentityKeys_;
  bool recordingActive_ = false;
  bool pendingEngineConfigRestartAfterRecording_ = false;
  bool pendingModelActivationEvaluation_ = false;
  bool managedDownloadEvaluationInFlight_ = false;
  bool managedDownloadEvaluationPending_ = false;
  std::uint64_t managedDownloadGeneration_ = 0;
  std::set<ModelTierID> managedDownloadsInFlight_;
  std::map<ModelTierID, ManagedDownloadRetryState> managedDownloadRetries_;
  std::optional<PendingModelActivation> pendingModelActivation_;
  std::optional<PendingModelActivation> launchedModelActivation_;
  std::optional<std::chrono::system_clock::time_point> lastModelTierPressureBlockAt_;
  bool suppressEngineConfigChangeHandling_ = false;
  std::optional<std::uint64_t> realtimePrewarmAttemptedLaunchGeneration_;
  std::optional<std::uint64_t> realtimePrewarmInFlightLaunchGeneration_;
  std::uint64_t launchGeneration_ = 0;
  bool backgroundLiveOptimizationSuppressed_ = false;
  SupervisorState state_ = SupervisorState::off();
};

}  // namespace parly::app
