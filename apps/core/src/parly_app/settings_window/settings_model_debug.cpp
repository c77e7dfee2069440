// The Debug and Updates tabs' operations of the Settings window's model: the log level and the log
// archive, the onboarding flag, the model deletion (after the caller's warning) with its output
// logged chunk by chunk, the application's files and folders, the restart records that try the
// post-update path, and the live optimisation run with the texts of its outcome.
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QUrl>

#include "parly_app/diagnostics/log_archive.h"
#include "parly_app/diagnostics/url_opener.h"
#include "parly_app/settings/cli_config_writer.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app/shell/while_alive.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app/supervisor/live_optimization_run.h"
#include "parly_app/updates/restart_info.h"

namespace parly::app {

namespace {
std::string fileURL(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString().toStdString();
}

IUrlOpener& openerOf(IUrlOpener* opener) {
  return opener ? *opener : desktopUrlOpener();
}
}  // namespace

SettingsModel::~SettingsModel() {
  cancelPendingPace();
  if (modelCleanupProcess_) {
    // The deletion finishes on its own; nothing of this model may be touched any more.
    modelCleanupProcess_->disconnect();
    QObject::connect(modelCleanupProcess_, &QProcess::finished, modelCleanupProcess_, &QObject::deleteLater);
  }
}

// Updates ---------------------------------------------------------------------------------------------

void SettingsModel::setAutoCheckUpdates(bool enabled) {
  state_.autoCheckUpdates = enabled;
  ++saving_;
  store_->setAutoCheckUpdates(enabled);
  --saving_;
  changed();
}

// Logging ---------------------------------------------------------------------------------------------

void SettingsModel::setLogLevel(const std::string& level) {
  state_.logLevel = level;
  ++saving_;
  store_->setLogLevel(level);
  --saving_;
  services_.applyLogLevel(level);
  changed();
}

void SettingsModel::attachLogs() {
  auto archive = services_.createLogArchive ? services_.createLogArchive()
                                            : LogArchive::createZip(openerOf(services_.opener), *services_.clock);
  if (archive) {
    state_.archiveStatus = "Created " + archive->filename().string() + " in Downloads.";
    services_.logInfo("created log archive " + archive->string());
  } else {
    state_.archiveStatus = "Failed to create log archive: " + archive.error().chain();
    services_.logError(state_.archiveStatus);
  }
  changed();
}

void SettingsModel::openLogs() {
  if (auto folder = FileLogWriter::logDirectory()) openerOf(services_.opener).open(fileURL(*folder));
}

// Onboarding --------------------------------------------------------------------------------------------

void SettingsModel::markOnboardingComplete() {
  setShowOnboardingNextLaunch(false);
}

void SettingsModel::resetOnboarding() {
  state_.showOnboardingNextLaunch = true;
  ++saving_;
  store_->setOnboardingCompleted(false);
  --saving_;
  state_.devStatus = "Onboarding reset. Quit and relaunch to test it.";
  changed();
}

// Models ------------------------------------------------------------------------------------------------

void SettingsModel::deleteModels() {
  if (state_.cleaningModels) return;
  if (!services_.confirmDeleteModels || !services_.confirmDeleteModels()) return;
  std::optional<std::string> program;
  if (services_.serveProgram) {
    program = services_.serveProgram();
  } else if (auto found = Sidecars::executable("parly-serve")) {
    program = found->string();
  }
  if (!program) {
    state_.devStatus = "Missing parly-serve.";
    changed();
    return;
  }
  state_.cleaningModels = true;
  state_.devStatus = "Deleting cached models...";

  auto* process = new QProcess;
  process->setProgram(QString::fromStdString(*program));
  process->setArguments({QStringLiteral("model"), QStringLiteral("clear"), QStringLiteral("--all")});
  process->setProcessChannelMode(QProcess::MergedChannels);  // one pipe for both streams
  process->setStandardInputFile(QProcess::nullDevice());
  auto logInfo = services_.logInfo;
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, logInfo] {
    const QByteArray chunk = process->readAllStandardOutput();
    if (chunk.isEmpty()) return;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(chunk);
    if (utf8.hasError()) return;  // not UTF-8: dropped
    logInfo("model cleanup: " + text.trimmed().toStdString());
  });
  QObject::connect(process, &QProcess::finished, process, [this, process](int exitCode, QProcess::ExitStatus status) {
    process->disconnect(process, &QProcess::readyReadStandardOutput, nullptr, nullptr);
    modelCleanupProcess_ = nullptr;
    state_.cleaningModels = false;
    state_.devStatus = exitCode == 0 && status == QProcess::NormalExit
                           ? "Deleted cached models. Quit and relaunch to test onboarding."
                           : "Failed to delete models: status " + std::to_string(exitCode) + ".";
    process->deleteLater();
    changed();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [this, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    process->disconnect();
    modelCleanupProcess_ = nullptr;
    state_.cleaningModels = false;
    state_.devStatus = "Failed to delete models: " + process->errorString().toStdString();
    process->deleteLater();
    changed();
  });
  modelCleanupProcess_ = process;
  process->start();
  changed();
}

// Files -------------------------------------------------------------------------------------------------

bool SettingsModel::revealPath(const std::string& path) {
  if (services_.revealFile && services_.revealFile(path)) return true;
  // No file manager showed it: the folder holding it instead.
  return openerOf(services_.opener).open(fileURL(std::filesystem::path(path).parent_path()));
}

void SettingsModel::revealConfig() {
  const auto path = store_->writeCurrentSettings();
  revealPath(path.string());
  state_.devStatus = "Revealed config.json.";
  changed();
}

void SettingsModel::openAppSupport() {
  if (auto folder = AppPaths::ensureSupportDirectory()) {
    openerOf(services_.opener).open(fileURL(*folder));
    state_.devStatus = "Opened Application Support/Parly.";
  } else {
    state_.devStatus = "Failed to open app support: " + folder.error().chain();
  }
  changed();
}

void SettingsModel::openRuntime() {
  if (auto folder = AppPaths::ensureRuntimeDirectory()) {
    openerOf(services_.opener).open(fileURL(*folder));
    state_.devStatus = "Opened app runtime directory.";
  } else {
    state_.devStatus = "Failed to open runtime: " + folder.error().chain();
  }
  changed();
}

void SettingsModel::writeCLIConfig() {
  const ParlyAppConfig config = store_->load();
  if (auto written = CLIConfigWriter::write(config)) {
    state_.devStatus = "Wrote " + written->filename().string() + ".";
  } else {
    state_.devStatus = "Failed to write CLI config: " + written.error().chain();
  }
  changed();
}

void SettingsModel::revealCLIConfig() {
  const ParlyAppConfig config = store_->load();
  if (auto written = CLIConfigWriter::write(config)) {
    revealPath(written->string());
    state_.devStatus = "Revealed CLI config.";
  } else {
    state_.devStatus = "Failed to reveal CLI config: " + written.error().chain();
  }
  changed();
}

// Changelog ---------------------------------------------------------------------------------------------

void SettingsModel::queueUpdateRestart(bool modelsUpdated) {
  const std::string version = AppBuildInfo::version();
  RestartInfo info;
  info.fromVersion = "test-previous";
  info.toVersion = version == "dev" ? "test-next" : version;
  info.releaseNotes = std::string(kTestReleaseNotes) + (modelsUpdated ? "\n[models_updated]" : "");
  info.modelsUpdated = modelsUpdated;
  info.save();
  state_.devStatus = modelsUpdated ? "Queued model update flow. Quit and relaunch to test."
                                   : "Queued changelog flow. Quit and relaunch to test.";
  changed();
}

// Live optimisation ---------------------------------------------------------------------------------------

void SettingsModel::startLiveOptimization() {
  if (state_.liveOptimizationBusy) return;
  state_.liveOptimizationBusy = true;
  state_.liveOptimizationStatus = "Optimising live dictation...";
  const ParlyAppConfig config = store_->load();
  // The one client builder: the default address when the stored one does not parse, the key
  // trimmed as the supervisor sends it.
  std::shared_ptr<const LiveCalibrationClient> client =
      services_.calibrationClient
          ? services_.calibrationClient(config)
          : std::make_shared<ServeClient>(serveClientFromSettings(config, *services_.scheduler));
  changed();
  startLiveOptimizationOnceServerAnswers(std::move(client), services_.clock->monotonicNow() + kServerAnswerWait);
}

void SettingsModel::startLiveOptimizationOnceServerAnswers(std::shared_ptr<const LiveCalibrationClient> client,
                                                           std::chrono::steady_clock::time_point deadline) {
  client->fetchLiveCalibrationStatus(
      whileAlive(&context_, [this, client, deadline](std::expected<ServeCalibrationStatus, common::Error> status) {
        const bool answered = status || status.error().kind() == common::ErrorKind::rejected;
        if (!answered && services_.clock->monotonicNow() < deadline) {
          auto again = [this, client, deadline] { startLiveOptimizationOnceServerAnswers(client, deadline); };
          services_.scheduler->schedule(kServerAnswerInterval, whileAlive(&context_, std::move(again)));
          return;
        }
        startLiveOptimizationRun(client);
      }));
}

void SettingsModel::startLiveOptimizationRun(std::shared_ptr<const LiveCalibrationClient> client) {
  ConfigStore* store = store_;
  const QPointer<QObject> alive = &context_;
  LiveOptimizationRun::start(client, *services_.scheduler, [this, alive, store](LiveOptimizationOutcome outcome) {
    if (alive) {
      finishLiveOptimization(outcome);
      return;
    }
    // The window is gone: a good result is still stored.
    if (outcome && outcome->state == "succeeded" && outcome->result) {
      if (auto calibration = outcome->result->liveCadenceCalibration()) store->setLiveCadenceCalibration(calibration);
    }
  });
}

void SettingsModel::finishLiveOptimization(const std::expected<ServeCalibrationStatus, common::Error>& outcome) {
  if (!outcome) {
    state_.liveOptimizationStatus = "Optimisation failed: " + outcome.error().chain();
  } else {
    const ServeCalibrationStatus& status = *outcome;
    std::optional<LiveCadenceCalibration> calibration;
    if (status.state == "succeeded" && status.result) calibration = status.result->liveCadenceCalibration();
    if (calibration) {
      ++saving_;
      store_->setLiveCadenceCalibration(calibration);
      --saving_;
      state_.liveOptimizationStatus = "Optimisation saved.";
    } else if (status.error) {
      state_.liveOptimizationStatus = *status.error;
    } else if (status.result && status.result->error) {
      state_.liveOptimizationStatus = *status.result->error;
    } else {
      state_.liveOptimizationStatus = "Optimisation failed.";
    }
  }
  state_.liveOptimizationBusy = false;
  changed();
}

}  // namespace parly::app
