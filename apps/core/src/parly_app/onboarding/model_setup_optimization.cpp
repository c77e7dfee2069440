// The model step's one live optimisation: wait for the engine, skip when the stored calibration
// already fits it, follow the shared calibration run, store accepted paces, restart the server
// with them and wait for the new launch to report them. Every path ends on the final status.
#include <utility>

#include "parly_app/onboarding/model_setup.h"
#include "parly_app/supervisor/live_optimization_error.h"

namespace parly::app {

namespace {

// A calibration the server is already running is followed, not started again: the shared run's
// start is answered with the running status seen by the engine wait.
class FollowRunningCalibration final : public LiveCalibrationClient {
 public:
  // Both arguments are taken by value and moved in, so the object holds its own copy of the status
  // seen at the engine wait and shares ownership of the client for as long as the run polls.
  FollowRunningCalibration(std::shared_ptr<const ServeClient> client, ServeCalibrationStatus running)
      : client_(std::move(client)), running_(std::move(running)) {}

  // Completes inside the call and sends no request. The answer is marked ok and carries the saved
  // running status, so the run goes straight on to polling, which does reach the server through
  // the wrapped client.
  void startLiveCalibration(ServeCompletion<StartCalibrationResponse> completion) const override {
    completion(StartCalibrationResponse{.ok = true, .calibration = running_});
  }
  void fetchLiveCalibrationStatus(ServeCompletion<ServeCalibrationStatus> completion) const override {
    client_->fetchLiveCalibrationStatus(std::move(completion));
  }

 private:
  std::shared_ptr<const ServeClient> client_;
  ServeCalibrationStatus running_;
};

std::string describeError(const common::Error& error) {
  return error.chain();
}

// A stored calibration without metadata counts as no match, because nothing ties it to an engine;
// the optimisation then runs again.
bool storedCalibrationMatches(const ParlyAppConfig& config, const ServeCalibrationIdentity& identity) {
  return config.liveCadenceCalibration && config.liveCadenceCalibration->metadata &&
         config.liveCadenceCalibration->metadata->matches(identity.liveCadenceIdentity());
}

// Used when the restart wait ends without one failed status request, for example when the launch
// generation never rose and so no request was sent.
common::Error restartWaitTimedOut() {
  return common::Error("The request timed out.", common::ErrorKind::timed_out);
}

}  // namespace

// Picks the most specific text available: the status's own error, then the result's error, then
// the bare state. A state of "failed" whose result holds the error "no audio" gives "no audio"; a
// "succeeded" status without usable paces or an error gives "succeeded".
std::string keptDefaultsReason(const ServeCalibrationStatus& status) {
  if (status.error) return *status.error;
  if (status.result && status.result->error) return *status.result->error;
  if (status.state) return *status.state;
  return "unknown";
}

void ModelSetupModel::startModelSetupOptimizationIfNeeded(const std::string& finalStatus, bool playSuccessSound) {
  if (!state_.modelReady || state_.modelSetupOptimizationStarted) return;
  // Set before any asynchronous work, so a second call returns at the check above. Nothing in the
  // later steps clears it, not even completion, which resets only the optimizing flag.
  state_.modelSetupOptimizationStarted = true;
  state_.optimizingModelSetup = true;
  state_.downloadFailed = false;
  state_.downloadStatus = "Optimising...";
  // Holds the bar just short of full until completeModelSetupOptimization sets it to 1.0.
  state_.downloadProgress = 0.95;
  changedState();
  if (services_.supervisor.start) services_.supervisor.start();
  // The settings' one client builder: the key trimmed as the supervisor gives it to the server.
  auto client = std::make_shared<const ServeClient>(
      serveClientFromSettings(services_.loadSettings(), *services_.clientScheduler));
  // The lambda copies the final status and shares the client, since both must outlive this call.
  later(std::chrono::milliseconds(0),
        [this, client, finalStatus, playSuccessSound] { runOptimization(client, finalStatus, playSuccessSound); });
}

void ModelSetupModel::waitForServeReadyForModelSetupOptimization(std::shared_ptr<const ServeClient> client,
                                                                 std::function<void(StatusResult)> done) {
  // The deadline is fixed once and handed from attempt to attempt, so retries cannot extend the
  // wait.
  const auto deadline = services_.clock->monotonicNow() + kEngineWait;
  engineAttempt(std::move(client), deadline, std::make_shared<std::optional<common::Error>>(), std::move(done));
}

void ModelSetupModel::engineAttempt(std::shared_ptr<const ServeClient> client,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<std::optional<common::Error>> lastError,
                                    std::function<void(StatusResult)> done) {
  // Read before the request goes out, so an attempt begun just before the deadline is not the last
  // even if its reply lands after it; one more follows. At least one request is therefore made.
  const bool last = services_.clock->monotonicNow() >= deadline;
  client->fetchStatus(whileActive([this, client, deadline, lastError, done, last](StatusResult status) {
    if (status && services_.supervisor.applyStatus) services_.supervisor.applyStatus(*status);
    // On the last attempt a status that arrived is accepted even if the model is not loaded. If
    // the request failed, an error remembered from an earlier attempt wins over this one.
    if (last) {
      if (status) return done(std::move(status));
      return done(std::unexpected(lastError->value_or(status.error())));
    }
    if (status) {
      // A running calibration is enough to go on, whether or not the model and identity are
      // reported yet, because runOptimization can follow it.
      const bool running = status->calibration && status->calibration->state == "running";
      if (running || (status->modelLoaded && status->calibrationIdentity)) return done(std::move(status));
    } else {
      *lastError = status.error();
    }
    // The next attempt is scheduled only once the reply is in, so two polls never overlap.
    later(kEnginePollInterval,
          [this, client, deadline, lastError, done] { engineAttempt(client, deadline, lastError, done); });
  }));
}

void ModelSetupModel::runOptimization(std::shared_ptr<const ServeClient> client, const std::string& finalStatus,
                                      bool sound) {
  // Handed on as the continuation of every early exit. It copies finalStatus, which is only a
  // reference here and may be gone when a reply arrives.
  auto finish = [this, finalStatus, sound] { completeModelSetupOptimization(finalStatus, sound); };
  waitForServeReadyForModelSetupOptimization(client, [this, client, finalStatus, sound, finish](StatusResult status) {
    if (!status) {
      log("onboarding model setup optimization kept defaults error=" + describeError(status.error()));
      return restartServeAfterModelSetupOptimizationIfNeeded(false, false, client, finish);
    }
    // Tested before the running state, so a matching stored calibration ends the step even while
    // the server is calibrating. A status accepted at the deadline may lack an identity; it then
    // falls through to the calibration run.
    if (status->calibrationIdentity &&
        storedCalibrationMatches(services_.loadSettings(), *status->calibrationIdentity)) {
      log("onboarding model setup optimization already current");
      return restartServeAfterModelSetupOptimizationIfNeeded(true, false, client, finish);
    }
    std::shared_ptr<const LiveCalibrationClient> calibration = client;
    if (status->calibration && status->calibration->state == "running") {
      calibration = std::make_shared<FollowRunningCalibration>(client, *status->calibration);
    }
    LiveOptimizationRun::start(calibration, *services_.scheduler,
                               whileActive([this, client, finalStatus, sound](LiveOptimizationOutcome outcome) {
                                 decide(client, std::move(outcome), finalStatus, sound);
                               }));
  });
}

void ModelSetupModel::decide(std::shared_ptr<const ServeClient> client, LiveOptimizationOutcome outcome,
                             const std::string& finalStatus, bool sound) {
  auto finish = [this, finalStatus, sound] { completeModelSetupOptimization(finalStatus, sound); };
  if (!outcome) {
    log("onboarding model setup optimization kept defaults error=" + describeError(outcome.error()));
    return restartServeAfterModelSetupOptimizationIfNeeded(false, false, client, finish);
  }
  // Success needs all three: the state, a result and paces that can be read from it. If one is
  // missing, control drops to the log line below and the defaults stay.
  if (outcome->state == "succeeded" && outcome->result) {
    if (auto calibration = outcome->result->liveCadenceCalibration()) {
      // Must come before the restart: restartAttempt compares the stored settings with what the
      // new launch reports, and would not find the new paces otherwise.
      if (services_.storeCalibration) services_.storeCalibration(*calibration);
      log("onboarding model setup optimization saved");
      return restartServeAfterModelSetupOptimizationIfNeeded(false, true, client, finish);
    }
  }
  log("onboarding model setup optimization kept defaults state=" + keptDefaultsReason(*outcome));
  restartServeAfterModelSetupOptimizationIfNeeded(false, false, client, finish);
}

void ModelSetupModel::restartServeAfterModelSetupOptimizationIfNeeded(bool alreadyCurrent, bool savedCalibration,
                                                                      std::shared_ptr<const ServeClient> client,
                                                                      std::function<void()> then) {
  // Only the pair (false, true) restarts the server. The other callers pass no saved calibration,
  // so the continuation runs at once, within this call.
  if (!savedCalibration || alreadyCurrent) return then();
  // Read before the restart is requested. Read afterwards, it might already count the new launch,
  // and the wait for a higher number would then miss it. With 3 here, the wait begins asking for
  // status at 4.
  const std::uint64_t generation = services_.supervisor.launchGeneration ? services_.supervisor.launchGeneration() : 0;
  log("onboarding restarting parly-serve to apply live cadence optimization");
  if (services_.supervisor.restart) services_.supervisor.restart();
  // A failed wait changes only the log line; the continuation runs either way, so a slow restart
  // cannot hold the step open.
  waitForServeReadyAfterModelSetupRestart(client, generation, [this, then](std::expected<void, common::Error> ready) {
    if (ready) {
      log("onboarding parly-serve restart applied live cadence optimization");
    } else {
      log("onboarding parly-serve restart after optimization still pending: " + describeError(ready.error()));
    }
    then();
  });
}

void ModelSetupModel::waitForServeReadyAfterModelSetupRestart(
    std::shared_ptr<const ServeClient> client, std::uint64_t previousLaunchGeneration,
    std::function<void(std::expected<void, common::Error>)> done) {
  const auto deadline = services_.clock->monotonicNow() + kEngineWait;
  restartAttempt(std::move(client), previousLaunchGeneration, deadline,
                 std::make_shared<std::optional<common::Error>>(), std::move(done));
}

void ModelSetupModel::restartAttempt(std::shared_ptr<const ServeClient> client, std::uint64_t previousLaunchGeneration,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::shared_ptr<std::optional<common::Error>> lastError,
                                     std::function<void(std::expected<void, common::Error>)> done) {
  // Unlike engineAttempt, the deadline is checked first and ends the wait without a final request.
  if (services_.clock->monotonicNow() >= deadline) {
    return done(std::unexpected(lastError->value_or(restartWaitTimedOut())));
  }
  // Holds copies of everything the next attempt needs. The error slot is shared, so the last
  // failure survives from one attempt to the next.
  auto again = [this, client, previousLaunchGeneration, deadline, lastError, done] {
    later(kEnginePollInterval, [this, client, previousLaunchGeneration, deadline, lastError, done] {
      restartAttempt(client, previousLaunchGeneration, deadline, lastError, done);
    });
  };
  const std::uint64_t generation = services_.supervisor.launchGeneration ? services_.supervisor.launchGeneration() : 0;
  // Until the generation rises, a reply could come from the server being replaced, so no status is
  // requested.
  if (generation <= previousLaunchGeneration) return again();
  client->fetchStatus(whileActive([this, lastError, done, again](StatusResult status) {
    if (!status) {
      *lastError = status.error();
      return again();
    }
    if (services_.supervisor.applyStatus) services_.supervisor.applyStatus(*status);
    const bool running = status->calibration && status->calibration->state == "running";
    // Stricter than the first wait: a running calibration does not count as ready here, and the
    // identity must fit the stored calibration. Settings are loaded afresh for this check.
    if (status->modelLoaded && !running && status->calibrationIdentity &&
        storedCalibrationMatches(services_.loadSettings(), *status->calibrationIdentity)) {
      // The empty braces are the success value of an expected that carries no data.
      return done({});
    }
    again();
  }));
}

// The common end of the success, skip and kept-defaults paths, which is why it also clears the
// failure flag. All fields are written before changedState, so listeners get the finished state in
// one notification.
void ModelSetupModel::completeModelSetupOptimization(const std::string& finalStatus, bool playSuccessSound) {
  state_.optimizingModelSetup = false;
  state_.downloadFailed = false;
  state_.downloadProgress = 1.0;
  state_.downloadStatus = finalStatus;
  changedState();
  if (playSuccessSound && services_.playSound) services_.playSound("Glass");
  prewarmModelSetupCompletion();
}

}  // namespace parly::app
