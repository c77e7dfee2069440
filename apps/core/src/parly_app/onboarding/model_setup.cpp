/*
 * Runs the model step as a small state machine around one child process. Free functions decide
 * what is needed (nothing, activate or download), and ModelSetupModel acts on the answer. Both
 * startModelDownload and useModelFolder end in runModelChild, whose signals lead to readOutput
 * while the child works and to childEnded or launchFailed at the end. All of them write the shared
 * state_ and then emit changed(), with state_.downloading as the gate that refuses a second
 * command. Progress has two sources, the child's own lines and a periodic scan of the bytes on
 * disk, and neither may move the bar backwards. A successful end hands over to the optimisation.
 */
#include "parly_app/onboarding/model_setup.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <QMetaObject>

#include <nlohmann/json.hpp>

#include "common/text_file.h"
#include "common/utf8.h"
#include "parly_app/models/model_mirror_archive_sizes.h"
#include "parly_app/onboarding/model_download_progress.h"
#include "parly_app/onboarding/onboarding_disk.h"
#include "parly_app/onboarding/preflight.h"
#include "parly_app/shell/background.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_platform/sound/named_sounds.h"

namespace parly::app {

namespace {
// Limit of the disk estimate: full size on disk does not mean the command has finished, so the bar
// stops short of the end.
constexpr double kRunningProgressCap = 0.95;
// The bar's value as a command starts. The disk estimate takes over once it is larger: for an
// archive of 1,000,000,000 bytes, above 20,000,000 bytes on disk.
constexpr double kStartProgress = 0.02;
}  // namespace

// Cases are tried from the least work to the most. Installed and active needs nothing; installed
// but inactive with a known name gives `model set <name>`; everything else downloads, including an
// installed model without a name. With `forced` and no completed download, `counted` is false and
// even an active model is downloaded again. Once downloadCompleted is true the normal cases apply,
// so a forced flow does not download twice.
ModelCommandDecision decideModelCommand(const OnboardingModelSetupStatus& status, bool forced, bool downloadCompleted) {
  const bool counted = !forced || downloadCompleted;
  if (counted && status.installed && status.active) return {ModelCommandKind::nothingToInstall, {}};
  if (counted && status.installed && status.modelName) {
    return {ModelCommandKind::activate, {"model", "set", *status.modelName}};
  }
  return {ModelCommandKind::download, OnboardingModelSetupPlanner::downloadArguments(status.tier)};
}

// Has to agree with decideModelCommand: whenever this returns true, that function returns
// nothingToInstall for the same input.
bool modelReadyFor(const OnboardingModelSetupStatus& status, bool forced, bool downloadCompleted) {
  if (forced && !downloadCompleted) return false;
  return status.installed && status.active;
}

std::optional<OnboardingStep> stepAfterModelSetup(const std::vector<OnboardingStep>& steps) {
  auto it = std::find(steps.begin(), steps.end(), OnboardingStep::modelDownload);
  if (it == steps.end() || std::next(it) == steps.end()) return std::nullopt;
  return *std::next(it);
}

// For steps {A, modelDownload, B} and `after` = A the result is B when the precheck ran and found
// setup complete, otherwise modelDownload. It is empty when `after` is absent or last, or when the
// skipped model step was the last one.
std::optional<OnboardingStep> nextStepSkippingCompletedModelSetup(const std::vector<OnboardingStep>& steps,
                                                                  OnboardingStep after, bool prechecked,
                                                                  bool alreadyComplete) {
  auto it = std::find(steps.begin(), steps.end(), after);
  if (it == steps.end() || std::next(it) == steps.end()) return std::nullopt;
  const OnboardingStep following = *std::next(it);
  if (following != OnboardingStep::modelDownload) return following;
  // Without a finished precheck alreadyComplete says nothing yet, so the model page is shown.
  if (!prechecked || !alreadyComplete) return OnboardingStep::modelDownload;
  auto afterModel = std::next(it, 2);
  if (afterModel == steps.end()) return std::nullopt;
  return *afterModel;
}

// With an archive of 1000 bytes, 500 on disk and current 0.3 the result is 0.5; 990 on disk gives
// 0.95 through the cap. From 0.95 on it returns none, so the caller emits no needless change. An
// unknown, zero or negative size also returns none, which keeps the division valid.
std::optional<double> advancedDownloadProgress(std::int64_t bytesOnDisk, std::optional<std::int64_t> archiveSize,
                                               double current) {
  if (!archiveSize || *archiveSize <= 0) return std::nullopt;
  const double fraction =
      std::min(kRunningProgressCap, static_cast<double>(bytesOnDisk) / static_cast<double>(*archiveSize));
  if (fraction <= current) return std::nullopt;
  return fraction;
}

// Walks the output line by line and keeps the last one that is not blank after trimming. Empty
// output and a last line that is not valid UTF-8 both give the bare sentence. A line of 100 ASCII
// characters is cut to its first 90 plus the ellipsis; one of exactly 90 stays whole.
std::string modelDownloadFailureStatus(std::string_view output) {
  std::string_view last;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const auto line = common::trim_whitespace(output.substr(0, end));
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  if (last.empty() || !common::is_valid_utf8(last)) return "Download failed.";
  // Whole characters only: a continuation byte never starts the cut.
  std::size_t cut = 0, characters = 0;
  while (cut < last.size() && characters < kFailureReasonLength) {
    // Takes one lead byte, then the loop below takes its continuation bytes (bit pattern
    // 10xxxxxx). A two-byte "é" thus moves `cut` by 2 and `characters` by 1. The bounds check has
    // to come before last[cut] is read.
    ++cut;
    while (cut < last.size() && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) ++cut;
    ++characters;
  }
  std::string reason(last.substr(0, cut));
  if (cut < last.size()) reason += "…";
  return "Download failed: " + reason;
}

// Order matters: a failure outranks readiness, since a refused folder sets downloadFailed while an
// earlier model may still be ready.
ModelSetupTint progressTint(const ModelSetupState& state) {
  if (state.downloadFailed) return ModelSetupTint::failed;
  if (state.modelReady && !state.optimizingModelSetup) return ModelSetupTint::ready;
  return ModelSetupTint::accent;
}

// modelReady alone is not enough: useModelFolder leaves it as it was while a new command runs, so
// the running flags must be tested as well.
bool modelSetupAllowsContinue(const ModelSetupState& state) {
  return state.modelReady && !state.downloading && !state.optimizingModelSetup;
}

// The callbacks hold a QPointer, so they may outlive the supervisor. Once it is destroyed the
// actions do nothing and launchGeneration returns 0.
ModelSetupSupervisor ModelSetupSupervisor::of(Supervisor& supervisor) {
  QPointer<Supervisor> weak(&supervisor);
  return {
      .start =
          [weak] {
            if (weak) weak->start();
          },
      .restart =
          [weak] {
            if (weak) weak->restart();
          },
      .applyStatus =
          [weak](const ServeStatus& status) {
            if (weak) weak->applyStatus(status);
          },
      .launchGeneration = [weak]() -> std::uint64_t { return weak ? weak->launchGeneration() : 0; },
  };
}

ModelSetupServices ModelSetupServices::live(Supervisor* supervisor) {
  // Shared with the setupStatus callback below, which keeps the object alive for as long as any
  // copy of the services exists.
  auto commands = std::make_shared<SidecarModelCommands>();
  ModelSetupServices services;
  services.loadSettings = [] { return ConfigStore::shared().load(); };
  services.storeCalibration = [](const LiveCadenceCalibration& calibration) {
    ConfigStore::shared().setLiveCadenceCalibration(calibration);
  };
  services.setupStatus = [commands](ModelQualityPreference setting) {
    return OnboardingModelSetupPlanner{commands}.setupStatus(setting);
  };
  services.locateServe = [] { return Sidecars::executable("parly-serve"); };
  services.anyCandidateModelDir = [] { return Preflight::anyCandidateModelDir(); };
  services.setupComplete = [](const ParlyAppConfig& config) {
    return Preflight::modelSetupComplete(config, Preflight::candidateModelDirs());
  };
  services.refreshArchiveSizes = [] { ModelMirrorArchiveSizeStore::shared().refreshIfNeeded(); };
  services.archiveSize = [](ModelTierID tier) -> std::optional<std::int64_t> {
    const auto& sizes = ModelMirrorArchiveSizeStore::shared().archiveSizes();
    auto it = sizes.find(tier);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  };
  services.bytesOnDisk = [] { return onboarding_support::cacheBytesOnDisk(); };
  services.playSound = [](const std::string& name) { platform::NamedSoundPlayer::shared().play(name); };
  services.log = [](const std::string& line) { Logger::shared().info(line); };
  // With no supervisor these callbacks stay empty std::functions, and calling an empty one throws,
  // so users must test them first.
  if (supervisor) services.supervisor = ModelSetupSupervisor::of(*supervisor);
  services.clock = &platform::systemClock();
  services.scheduler = &platform::mainScheduler();
  return services;
}

// loadSettings and setupStatus must be set, because the precheck here calls them without a test;
// most other callbacks are tested before use. The changed() signals sent from here reach nobody,
// as no one can be connected yet, so a view must read its first values from state().
ModelSetupModel::ModelSetupModel(ModelSetupServices services, ModelSetupHost host, QObject* parent)
    : QObject(parent), services_(std::move(services)), host_(std::move(host)) {
  if (!services_.clock) services_.clock = &platform::systemClock();
  if (!services_.scheduler) services_.scheduler = &platform::mainScheduler();
  // Comes after the scheduler's own default, so that it never copies a null pointer.
  if (!services_.clientScheduler) services_.clientScheduler = services_.scheduler;
  prewarmModelSetupCompletion();
}

// The child process is a QObject child of this object. Without shutdown() detaching it first, the
// base destructor would delete a running QProcess, which kills the process and blocks until it
// ends.
ModelSetupModel::~ModelSetupModel() {
  shutdown();
}

void ModelSetupModel::log(const std::string& line) const {
  if (services_.log) services_.log(line);
}

// The task is dropped, not postponed, when the model is gone or shut down by the time the delay
// ends. Work that must survive shutdown has to use the scheduler directly, as shutdown() does.
void ModelSetupModel::later(std::chrono::milliseconds delay, std::function<void()> task) {
  services_.scheduler->schedule(delay, whileActive(std::move(task)));
}

bool ModelSetupModel::archiveSizeKnown() const {
  if (!services_.archiveSize) return false;
  const auto size = services_.archiveSize(state_.modelSetupDownloadTier);
  return size && *size > 0;
}

std::optional<qint64> ModelSetupModel::downloadPid() const {
  if (!process_ || process_->state() == QProcess::NotRunning) return std::nullopt;
  return process_->processId();
}

// Settings are read anew on each call, so a changed quality preference also changes the planned
// tier and with it the readiness. In a forced flow the result stays false until
// modelDownloadCompleted is set.
void ModelSetupModel::refreshModelSetupReadiness() {
  const auto config = services_.loadSettings();
  const auto status = services_.setupStatus(config.modelQualityPreference);
  state_.modelSetupDownloadTier = status.tier;
  state_.modelReady = modelReadyFor(status, host_.forceModelDownload, state_.modelDownloadCompleted);
  changedState();
}

void ModelSetupModel::prewarmModelSetupCompletion() {
  refreshModelSetupReadiness();
  bool complete = false;
  // The setupComplete check is made only for a model that is ready in an unforced flow. Without a
  // setupComplete callback the step counts as incomplete, so its page is shown.
  if (!host_.forceModelDownload && state_.modelReady) {
    complete = services_.setupComplete && services_.setupComplete(services_.loadSettings());
  }
  state_.modelSetupAlreadyComplete = complete;
  state_.modelSetupCompletionPrechecked = true;
  changedState();
}

// Returns true when it has moved the flow on, and the caller must then start nothing; bodyShown
// relies on this. advanceTo receives an empty value when the model step is the last one.
bool ModelSetupModel::skipCompletedModelSetupPageIfNeeded() {
  if (!state_.modelSetupCompletionPrechecked) prewarmModelSetupCompletion();
  const bool onModelStep = host_.currentStep && host_.currentStep() == OnboardingStep::modelDownload;
  if (!onModelStep || !state_.modelSetupCompletionPrechecked || !state_.modelSetupAlreadyComplete) return false;
  log("onboarding skipped model setup because model, aligned weights, and live optimization are already ready");
  if (host_.advanceTo) host_.advanceTo(stepAfterModelSetup(host_.steps));
  return true;
}

std::optional<OnboardingStep> ModelSetupModel::nextStepSkippingCompletedModelSetup(OnboardingStep after) const {
  return parly::app::nextStepSkippingCompletedModelSetup(host_.steps, after, state_.modelSetupCompletionPrechecked,
                                                         state_.modelSetupAlreadyComplete);
}

void ModelSetupModel::bodyShown() {
  if (!skipCompletedModelSetupPageIfNeeded()) autoStartDownload();
}

// Safe to call repeatedly, for example each time the page appears: while a command or the
// optimisation runs it returns before touching the state.
void ModelSetupModel::autoStartDownload() {
  if (state_.downloading || state_.optimizingModelSetup) return;
  refreshModelSetupReadiness();
  if (state_.modelReady) {
    startModelSetupOptimizationIfNeeded("Model installed.", false);
  } else {
    startModelDownload();
  }
}

void ModelSetupModel::startModelDownload() {
  if (state_.downloading || state_.optimizingModelSetup) return;
  const auto executable = services_.locateServe ? services_.locateServe() : std::nullopt;
  if (!executable) {
    state_.downloadStatus = "Missing parly-serve.";
    state_.downloadFailed = true;
    changedState();
    return;
  }
  const auto config = services_.loadSettings();
  // Asks for the status again instead of trusting state_.modelReady, because this method is also
  // public and can be called without a refresh just before.
  const auto status = services_.setupStatus(config.modelQualityPreference);
  state_.modelSetupDownloadTier = status.tier;
  const auto decision = decideModelCommand(status, host_.forceModelDownload, state_.modelDownloadCompleted);
  if (decision.kind == ModelCommandKind::nothingToInstall) {
    state_.modelReady = true;
    changedState();
    startModelSetupOptimizationIfNeeded("Model installed.", false);
    return;
  }

  // Must be set before the first progressTick and before the child's output is read, since both
  // ignore progress while it is false. Clearing the output keeps lines of an earlier attempt out
  // of this one's failure sentence.
  state_.downloading = true;
  state_.downloadFailed = false;
  state_.progressReported = false;
  state_.downloadOutput.clear();
  commandKind_ = decision.kind;
  // Resets a flag that a failed folder command leaves set; otherwise childEnded would treat this
  // download as the user's own folder.
  userFolder_ = false;
  state_.downloadProgress = kStartProgress;
  state_.downloadStatus = "Downloading…";
  changedState();

  if (services_.refreshArchiveSizes) services_.refreshArchiveSizes();
  const ModelTierID tier = status.tier;
  // The tick keeps the tier of this start, so a later change of modelSetupDownloadTier does not
  // switch the archive size it measures against.
  later(kProgressInterval, [this, tier] { progressTick(tier); });

  runModelChild(*executable, decision.arguments);
}

ModelFolderKind modelFolderKind(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto has = [&](const char* name) { return std::filesystem::is_regular_file(folder / name, ec); };
  // config.json is tested first, so a folder holding the files of both forms counts as converted.
  // A missing or unreadable entry makes `has` return false instead of throwing.
  if (has("config.json") && has("consolidated.safetensors")) return ModelFolderKind::converted;
  if (has("params.json") && has("tekken.json") && has("consolidated.safetensors")) return ModelFolderKind::release;
  return ModelFolderKind::neither;
}

// --json makes the command print the progress lines that readOutput parses. Any tier other than
// enhanced takes the --4bit form.
std::vector<std::string> convertArguments(const std::filesystem::path& folder, ModelTierID tier) {
  return {"model", "convert", folder.string(), tier == ModelTierID::enhanced ? "--mxfp8" : "--4bit", "--json"};
}

bool hasQuantizedConfig(const std::filesystem::path& folder) {
  const auto text = common::read_text_file(folder / "config.json");
  if (!text) return false;
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, which the
  // next line turns into false.
  const auto config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return false;
  const auto q = config.find("quantization");
  // Both values must be unsigned integers. {"bits": 4, "group_size": 64} passes; "4" as a string,
  // 4.0, -4 or a missing group_size does not.
  return q != config.end() && q->is_object() && q->contains("bits") && (*q)["bits"].is_number_unsigned() &&
         q->contains("group_size") && (*q)["group_size"].is_number_unsigned();
}

std::expected<std::string, common::Error> linkModelFolderIntoCache(const std::filesystem::path& folder,
                                                                   const std::filesystem::path& modelsRoot) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolves symlinks and relative parts, so the link does not depend on the working directory and
  // can be compared with existing links by plain path equality. It fails when the folder does not
  // exist.
  const fs::path target = fs::canonical(folder, ec);
  if (ec) return std::unexpected(common::Error("cannot read the folder " + folder.string() + ": " + ec.message()));
  std::string stem = target.filename().string();
  // A root folder has no name, and a name with a leading dot would make a hidden entry; both
  // become "model".
  if (stem.empty() || stem == "." || stem == ".." || stem.starts_with('.')) stem = "model";
  fs::create_directories(modelsRoot, ec);
  if (ec) {
    return std::unexpected(common::Error("cannot create the model cache " + modelsRoot.string() + ": " + ec.message()));
  }
  // The folder's own name, numbered when another model has it; a link already there is reused.
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    const fs::path link = modelsRoot / name;
    // Looks at the entry itself and not at what it points to, so a link whose target has vanished
    // still counts as taken and is not overwritten.
    const auto status = fs::symlink_status(link, ec);
    if (!ec && fs::is_symlink(status)) {
      std::error_code readError;
      if (fs::read_symlink(link, readError) == target) return name;
      continue;
    }
    if (!ec && fs::exists(status)) continue;
    fs::create_directory_symlink(target, link, ec);
    if (!ec) return name;
    // The name can be taken between the check above and this call; that case just moves on to the
    // next number, while any other error ends the search.
    if (ec != std::errc::file_exists) {
      return std::unexpected(
          common::Error("cannot add the folder to the model cache " + modelsRoot.string() + ": " + ec.message()));
    }
  }
  return std::unexpected(common::Error("cannot add the folder to the model cache " + modelsRoot.string() +
                                       ": too many models named " + stem));
}

// Every refusal comes before state_.downloading is set and no child is started for it, so the user
// can pick again at once. No progressTick is scheduled here, so the bar moves only by the progress
// lines the command prints.
void ModelSetupModel::useModelFolder(const std::filesystem::path& folder) {
  if (state_.downloading || state_.optimizingModelSetup) return;
  const auto executable = services_.locateServe ? services_.locateServe() : std::nullopt;
  const ModelFolderKind kind = modelFolderKind(folder);
  log("model folder chosen kind=" + std::string(kind == ModelFolderKind::release     ? "release"
                                                : kind == ModelFolderKind::converted ? "converted"
                                                                                     : "neither"));
  const auto refuse = [this](std::string status) {
    state_.downloadFailed = true;
    state_.downloadStatus = std::move(status);
    changedState();
  };
  if (!executable) return refuse("Missing parly-serve.");
  if (kind == ModelFolderKind::neither) {
    return refuse(
        "This folder holds no model: pick a folder with params.json, tekken.json and consolidated.safetensors.");
  }
  std::vector<std::string> arguments;
  std::string status;
  // Checked before linking, so that a refused folder leaves no link in the model cache.
  if (kind == ModelFolderKind::converted && !hasQuantizedConfig(folder)) {
    return refuse(
        "This folder's model is not quantised (its config.json has no quantization), so the engine cannot run "
        "it: pick the publisher's release folder instead, and Parly converts it.");
  }
  if (kind == ModelFolderKind::converted) {
    // Already in the engine's form: it joins the model cache by a link and becomes the active model,
    // where the server finds it on every start (the folder itself stays where it is).
    const auto roots = Preflight::modelRoots();
    if (roots.empty()) return refuse("The model cache has no folder: set HOME or XDG_CACHE_HOME.");
    // The link must exist before `model set` runs, as the command is given its name. If that
    // command fails the link stays, and a second try with the same folder reuses it.
    const auto name = linkModelFolderIntoCache(folder, roots.front());
    if (!name) {
      log("model folder not added: " + name.error().chain());
      return refuse("This folder cannot be used: " + name.error().chain());
    }
    log("model folder linked into the model cache name=" + *name);
    arguments = {"model", "set", *name};
    status = "Checking the model…";
    commandKind_ = ModelCommandKind::activate;
  } else {
    const auto config = services_.loadSettings();
    const ModelTierID tier = services_.setupStatus(config.modelQualityPreference).tier;
    state_.modelSetupDownloadTier = tier;
    arguments = convertArguments(folder, tier);
    status = "Converting the model…";
    // A conversion counts as a download, which makes childEnded word its failure with
    // modelDownloadFailureSentence.
    commandKind_ = ModelCommandKind::download;
  }
  userFolder_ = true;
  state_.downloading = true;
  state_.downloadFailed = false;
  state_.progressReported = false;
  state_.downloadOutput.clear();
  state_.downloadProgress = kStartProgress;
  state_.downloadStatus = status;
  changedState();
  runModelChild(*executable, arguments);
}

// Expects downloading, downloadOutput and commandKind_ to be prepared by the caller, and no other
// child to be running.
void ModelSetupModel::runModelChild(const std::filesystem::path& executable,
                                    const std::vector<std::string>& commandArguments) {
  pendingOutput_.clear();
  cancelled_ = false;
  auto* process = new QProcess(this);
  // Error text goes into the same stream as normal output, so the failure status can quote it.
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->setProgram(QString::fromStdString(executable.string()));
  QStringList arguments;
  for (const auto& argument : commandArguments) arguments << QString::fromStdString(argument);
  process->setArguments(arguments);
  connect(process, &QProcess::readyRead, this, &ModelSetupModel::readOutput);
  connect(process, &QProcess::finished, this, &ModelSetupModel::childEnded);
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    // A child that never started sends no finished signal, so childEnded would not run. Other
    // errors, such as a crash, do send it and are left to childEnded. The comparison with process_
    // ignores a process that has been replaced or given up.
    if (error == QProcess::FailedToStart && process == process_) launchFailed(process->errorString());
  });
  // Assigned before start(), because a failure may be signalled from inside that call and the
  // handler above compares against process_.
  process_ = process;
  process->start();
}

void ModelSetupModel::launchFailed(const QString& reason) {
  // Runs inside a signal of this very process, so it must not be deleted directly.
  if (process_) process_->deleteLater();
  process_ = nullptr;
  state_.downloading = false;
  state_.downloadFailed = true;
  state_.downloadStatus = "Failed to start: " + reason.toStdString();
  changedState();
}

void ModelSetupModel::progressTick(ModelTierID tier) {
  if (!state_.downloading) return;
  const auto size = services_.archiveSize ? services_.archiveSize(tier) : std::nullopt;
  // The size may become known later through refreshArchiveSizes, so the tick keeps polling instead
  // of giving up.
  if (!size || *size <= 0 || !services_.bytesOnDisk) {
    later(kProgressInterval, [this, tier] { progressTick(tier); });
    return;
  }
  // The disk scan runs in the background, and the command may have ended or the step shut down by
  // the time the result arrives, hence the second check. The next tick is scheduled from the
  // result, so a slow scan delays its successor rather than overlapping it.
  runInBackground(this, services_.bytesOnDisk, [this, tier, size](std::int64_t bytes) {
    if (shutDown_ || !state_.downloading) return;
    if (auto next = advancedDownloadProgress(bytes, size, state_.downloadProgress)) {
      state_.downloadProgress = *next;
      changedState();
    }
    later(kProgressInterval, [this, tier] { progressTick(tier); });
  });
}

// Data arrives in arbitrary pieces: "ab\ncd" yields the line "ab" now, while "cd" waits in
// pendingOutput_ for the rest. Checking UTF-8 on whole lines avoids rejecting a character split
// between two reads.
void ModelSetupModel::readOutput() {
  if (!process_) return;
  const QByteArray bytes = process_->readAll();
  if (bytes.isEmpty()) return;
  pendingOutput_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // Whole lines only: a progress line moves the bar and says how far it has come.
  for (auto end = pendingOutput_.find('\n'); end != std::string::npos; end = pendingOutput_.find('\n')) {
    std::string line = pendingOutput_.substr(0, end + 1);
    pendingOutput_.erase(0, end + 1);
    if (!common::is_valid_utf8(line)) continue;
    state_.downloadOutput.append(line);
    if (const auto progress = parseModelDownloadProgress(line); progress && state_.downloading) {
      state_.progressReported = true;
      // The disk estimate may already be ahead: at 0.60 a reported 0.45 leaves the bar where it
      // is, while the text below still follows the report.
      state_.downloadProgress = std::max(state_.downloadProgress, modelDownloadFraction(*progress));
      state_.downloadStatus = modelDownloadProgressText(*progress);
      changedState();
    }
  }
}

// Only asks the child to end. The step stays in the downloading state until childEnded sees the
// flag and sets the final status.
void ModelSetupModel::cancelModelDownload() {
  if (!process_ || !state_.downloading) return;
  cancelled_ = true;
  log("model download cancelled by the user");
  process_->terminate();
}

void ModelSetupModel::childEnded(int exitCode, QProcess::ExitStatus exitStatus) {
  if (process_) {
    // Fetches what arrived after the last readyRead. It must run before process_ is cleared, as
    // readOutput returns at once without a process.
    readOutput();
    process_->disconnect(this);
    process_->deleteLater();
  }
  process_ = nullptr;
  // A last line without a newline would otherwise be lost, and it is often the one that tells the
  // reason.
  if (!pendingOutput_.empty() && common::is_valid_utf8(pendingOutput_)) state_.downloadOutput.append(pendingOutput_);
  pendingOutput_.clear();
  state_.downloading = false;
  // Reads and clears the flag in one step. It is tested before the exit code, so a cancelled
  // command is reported as cancelled however it ended, without the failure log or sound.
  if (std::exchange(cancelled_, false)) {
    // Retry starts it again; the server keeps what it had and resumes.
    state_.downloadFailed = true;
    state_.downloadStatus = "Download cancelled.";
    changedState();
    return;
  }
  const bool succeeded = exitStatus == QProcess::NormalExit && exitCode == 0;
  // Exit code 0 is not enough: a usable model folder must also exist. This must be set before the
  // refresh below, because in a forced flow modelReadyFor returns false until it is.
  if (succeeded && services_.anyCandidateModelDir && services_.anyCandidateModelDir()) {
    state_.modelDownloadCompleted = true;
  }
  if (host_.refreshCurrentStep) {
    host_.refreshCurrentStep();
  } else if (host_.currentStep && host_.currentStep() == OnboardingStep::modelDownload) {
    refreshModelSetupReadiness();
  }
  // The user's own folder, once the server has made it the active model, is the model whatever tier
  // the settings plan.
  if (succeeded && std::exchange(userFolder_, false) && state_.modelDownloadCompleted) state_.modelReady = true;
  // A command that exits with 0 but leaves no ready model falls through to the failure path.
  if (succeeded && state_.modelReady) {
    changedState();
    startModelSetupOptimizationIfNeeded("You're all set.", true);
    return;
  }
  state_.downloadFailed = true;
  // A download's failure as a sentence with its host; an activation's in the command's own words.
  state_.downloadStatus = commandKind_ == ModelCommandKind::download
                              ? modelDownloadFailureSentence(state_.downloadOutput)
                              : modelDownloadFailureStatus(state_.downloadOutput);
  log("model download failed: " + modelDownloadFailureStatus(state_.downloadOutput));
  // The command's whole output goes to the application log; the step shows its last line only.
  if (services_.log) {
    services_.log("model command failed exit=" + std::to_string(exitCode) +
                  (exitStatus == QProcess::NormalExit ? "" : " crashed"));
    std::string_view output = state_.downloadOutput;
    while (!output.empty()) {
      const auto end = output.find('\n');
      const auto line = common::trim_whitespace(output.substr(0, end));
      if (!line.empty()) services_.log("model command output: " + std::string(line));
      if (end == std::string_view::npos) break;
      output.remove_prefix(end + 1);
    }
  }
  changedState();
  if (services_.playSound) services_.playSound("Basso");
}

// Can be called twice, as by a closing window and then the destructor: the second call finds no
// process_ and returns. Setting shutDown_ first silences everything queued through later() or
// whileActive.
void ModelSetupModel::shutdown() {
  shutDown_ = true;
  if (!process_) return;
  QProcess* process = process_;
  process_ = nullptr;
  // Removes only the connections to this object, so childEnded cannot run for a step that is
  // closing.
  process->disconnect(this);
  state_.downloading = false;
  // The child outlives this step until it has ended: SIGTERM now, SIGKILL after the grace. The
  // server installs a model by renaming a finished folder, so an interrupted download leaves none.
  process->setParent(nullptr);
  // A process that is not running will send no finished signal, so the deletion connected below
  // would never happen.
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  // The process is its own receiver, so this cleanup works after the model has been destroyed.
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->terminate();
  QPointer<QProcess> weak(process);
  // Uses the scheduler directly, as later() would drop the task now that shutDown_ is set. The
  // QPointer covers a child that ended and was deleted within the grace time.
  services_.scheduler->schedule(services_.terminateGrace, [weak] {
    if (weak && weak->state() != QProcess::NotRunning) weak->kill();
  });
}

}  // namespace parly::app
