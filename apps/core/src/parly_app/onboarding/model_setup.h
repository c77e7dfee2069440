// The onboarding's model step: decides whether the planned tier must be downloaded, activated or
// is ready, runs the server program's `model` command with a progress estimate from the bytes on
// disk, and then one live optimisation of the engine that stores accepted paces and restarts the
// server with them. Whatever the optimisation meets is logged; the step always ends on its final
// status. Main thread only; every delay goes through the injected scheduler and clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QProcess>

#include "common/error.h"
#include "parly_app/models/model_tier.h"
#include "parly_app/onboarding/model_setup_planner.h"
#include "parly_app/onboarding/onboarding_step.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/settings/app_config.h"
#include "parly_app/supervisor/live_optimization_run.h"
#include "parly_platform/clock.h"

namespace parly::app {

class Supervisor;

struct ModelSetupState {
  bool modelReady = false;
  bool modelDownloadCompleted = false;
  bool downloading = false;
  std::string downloadOutput;
  double downloadProgress = 0;  // the bar's target; the view animates towards it
  std::string downloadStatus = "Checking model…";
  bool downloadFailed = false;
  ModelTierID modelSetupDownloadTier = ModelTierID::balanced;
  bool modelSetupCompletionPrechecked = false;
  bool modelSetupAlreadyComplete = false;
  bool optimizingModelSetup = false;
  bool modelSetupOptimizationStarted = false;
  // The running command reports its own progress (bytes of a total): the bar is not a guess.
  bool progressReported = false;
};

// Pure rules of the step.
enum class ModelCommandKind { nothingToInstall, activate, download };
struct ModelCommandDecision {
  ModelCommandKind kind = ModelCommandKind::download;
  std::vector<std::string> arguments;  // after the executable; empty for nothing to install

  bool operator==(const ModelCommandDecision&) const = default;
};
// A forced flow counts an installed model only once this step has installed one itself.
ModelCommandDecision decideModelCommand(const OnboardingModelSetupStatus& status, bool forced, bool downloadCompleted);
bool modelReadyFor(const OnboardingModelSetupStatus& status, bool forced, bool downloadCompleted);
std::optional<OnboardingStep> nextStepSkippingCompletedModelSetup(const std::vector<OnboardingStep>& steps,
                                                                  OnboardingStep after, bool prechecked,
                                                                  bool alreadyComplete);
// The step after the model step in the flow; none when it is last or absent.
std::optional<OnboardingStep> stepAfterModelSetup(const std::vector<OnboardingStep>& steps);
// The bar's new value, or none when it would not move forward (capped at 0.95 while the child runs).
std::optional<double> advancedDownloadProgress(std::int64_t bytesOnDisk, std::optional<std::int64_t> archiveSize,
                                               double current);
// The status of a failed model command: "Download failed: " and the command's own last line of
// output, cut to `kFailureReasonLength` characters with an ellipsis; "Download failed." when it
// wrote nothing readable.
inline constexpr std::size_t kFailureReasonLength = 90;
std::string modelDownloadFailureStatus(std::string_view output);
enum class ModelSetupTint { failed, ready, accent };
ModelSetupTint progressTint(const ModelSetupState& state);
// What a folder the user picked holds: the publisher's release (params.json, tekken.json and
// consolidated.safetensors, no config.json), a model already in the engine's form (config.json),
// or neither. Reads only the folder's entries.
enum class ModelFolderKind { release, converted, neither };
ModelFolderKind modelFolderKind(const std::filesystem::path& folder);
// The arguments that convert a release folder to the tier's form and make it the active model.
std::vector<std::string> convertArguments(const std::filesystem::path& folder, ModelTierID tier);
// A converted folder's config.json names its quantisation (bits and group size), which the engine
// needs to run it.
bool hasQuantizedConfig(const std::filesystem::path& folder);
// Adds a converted model folder to the model cache as a link named after the folder (numbered when
// the name is taken; a link to the same folder is reused) and returns the name `model set` takes.
std::expected<std::string, common::Error> linkModelFolderIntoCache(const std::filesystem::path& folder,
                                                                   const std::filesystem::path& modelsRoot);

// The Continue rule of the step.
bool modelSetupAllowsContinue(const ModelSetupState& state);
// The kept-defaults reason of a decided calibration: its error, the result's error, its state,
// else "unknown".
std::string keptDefaultsReason(const ServeCalibrationStatus& status);

// The supervisor as the optimisation uses it.
struct ModelSetupSupervisor {
  std::function<void()> start;
  std::function<void()> restart;
  std::function<void(const ServeStatus&)> applyStatus;
  std::function<std::uint64_t()> launchGeneration;

  static ModelSetupSupervisor of(Supervisor& supervisor);
};

// Everything outside the step, injected so tests replace what cannot run.
struct ModelSetupServices {
  std::function<ParlyAppConfig()> loadSettings;
  std::function<void(const LiveCadenceCalibration&)> storeCalibration;
  std::function<OnboardingModelSetupStatus(ModelQualityPreference)> setupStatus;
  std::function<std::optional<std::filesystem::path>()> locateServe;
  // After a download: some candidate folder passes the model check.
  std::function<bool()> anyCandidateModelDir;
  std::function<bool(const ParlyAppConfig&)> setupComplete;
  std::function<void()> refreshArchiveSizes;
  std::function<std::optional<std::int64_t>(ModelTierID)> archiveSize;
  // Runs on a worker thread.
  std::function<std::int64_t()> bytesOnDisk;
  std::function<void(const std::string&)> playSound;  // "Basso", "Glass"
  std::function<void(const std::string&)> log;        // info level
  ModelSetupSupervisor supervisor;
  const platform::IClock* clock = nullptr;
  platform::IScheduler* scheduler = nullptr;
  // The HTTP time-outs of the server client; default: `scheduler`.
  platform::IScheduler* clientScheduler = nullptr;
  std::chrono::milliseconds terminateGrace{2000};

  // The shared settings store, the server program's commands, the mirror's archive sizes, the
  // application log, the named sounds and the given supervisor (none: nothing is started), on the
  // system clock and main scheduler.
  static ModelSetupServices live(Supervisor* supervisor);
};

// What the step needs of the onboarding it sits in.
struct ModelSetupHost {
  std::vector<OnboardingStep> steps;
  bool forceModelDownload = false;
  std::function<OnboardingStep()> currentStep;
  std::function<void(std::optional<OnboardingStep>)> advanceTo;  // animated
  // The root's refresh of the current step; none: refresh readiness when the model step shows.
  std::function<void()> refreshCurrentStep;
};

class ModelSetupModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kProgressInterval{500};
  static constexpr std::chrono::milliseconds kEngineWait{30000};
  static constexpr std::chrono::milliseconds kEnginePollInterval{500};

  // Sets the initial readiness and runs the completion precheck, as the window does at creation.
  ModelSetupModel(ModelSetupServices services, ModelSetupHost host, QObject* parent = nullptr);
  ~ModelSetupModel() override;

  const ModelSetupState& state() const { return state_; }
  const ModelSetupHost& host() const { return host_; }
  bool archiveSizeKnown() const;
  bool allowsContinue() const { return modelSetupAllowsContinue(state_); }
  ModelSetupTint tint() const { return progressTint(state_); }
  std::optional<qint64> downloadPid() const;

  void refreshModelSetupReadiness();
  void prewarmModelSetupCompletion();
  bool skipCompletedModelSetupPageIfNeeded();
  std::optional<OnboardingStep> nextStepSkippingCompletedModelSetup(OnboardingStep after) const;
  void autoStartDownload();
  void startModelDownload();
  // Ends the running download; the step then offers Retry.
  void cancelModelDownload();
  // The user's own model folder: a folder of the publisher's release is converted into the model
  // cache (to the planned tier's form) and used; a converted folder is linked into the cache and
  // made the active model; any other folder is refused with a sentence.
  void useModelFolder(const std::filesystem::path& folder);
  // The step body is shown: skip the page, else start what is needed.
  void bodyShown();
  // The window closes: a running `model` child is ended (SIGTERM, then SIGKILL after the grace);
  // the optimisation's later steps do nothing more.
  void shutdown();

  void startModelSetupOptimizationIfNeeded(const std::string& finalStatus, bool playSuccessSound);

 signals:
  void changed();

 private:
  using StatusResult = std::expected<ServeStatus, common::Error>;

  void changedState() { emit changed(); }
  void progressTick(ModelTierID tier);
  void readOutput();
  void childEnded(int exitCode, QProcess::ExitStatus exitStatus);
  void launchFailed(const QString& reason);
  // Starts `parly-serve` with these arguments as the step's one child.
  void runModelChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

  // Optimisation.
  void waitForServeReadyForModelSetupOptimization(std::shared_ptr<const ServeClient> client,
                                                  std::function<void(StatusResult)> done);
  void engineAttempt(std::shared_ptr<const ServeClient> client, std::chrono::steady_clock::time_point deadline,
                     std::shared_ptr<std::optional<common::Error>> lastError, std::function<void(StatusResult)> done);
  void runOptimization(std::shared_ptr<const ServeClient> client, const std::string& finalStatus, bool sound);
  void decide(std::shared_ptr<const ServeClient> client, LiveOptimizationOutcome outcome,
              const std::string& finalStatus, bool sound);
  void restartServeAfterModelSetupOptimizationIfNeeded(bool alreadyCurrent, bool savedCalibration,
                                                       std::shared_ptr<const ServeClient> client,
                                                       std::function<void()> then);
  void waitForServeReadyAfterModelSetupRestart(std::shared_ptr<const ServeClient> client,
                                               std::uint64_t previousLaunchGeneration,
                                               std::function<void(std::expected<void, common::Error>)> done);
  void restartAttempt(std::shared_ptr<const ServeClient> client, std::uint64_t previousLaunchGeneration,
                      std::chrono::steady_clock::time_point deadline,
                      std::shared_ptr<std::optional<common::Error>> lastError,
                      std::function<void(std::expected<void, common::Error>)> done);
  void completeModelSetupOptimization(const std::string& finalStatus, bool playSuccessSound);
  void log(const std::string& line) const;
  // Runs `task` later unless the step was shut down.
  void later(std::chrono::milliseconds delay, std::function<void()> task);

  ModelSetupServices services_;
  ModelSetupHost host_;
  ModelSetupState state_;
  QPointer<QProcess> process_;
  // The child's output not yet ended by a newline, and whether the user cancelled it.
  std::string pendingOutput_;
  bool cancelled_ = false;
  // The running command installs a folder the user chose.
  bool userFolder_ = false;
  ModelCommandKind commandKind_ = ModelCommandKind::download;
  bool shutDown_ = false;

  // `f` made to run only while this model exists and has not shut down (callbacks of the
  // scheduler and the server client come on this object's thread).
  template <typename F>
  auto whileActive(F f) {
    return [self = QPointer<ModelSetupModel>(this), f = std::move(f)](auto&&... args) mutable {
      if (self && !self->shutDown_) f(std::forward<decltype(args)>(args)...);
    };
  }
};

}  // namespace parly::app
