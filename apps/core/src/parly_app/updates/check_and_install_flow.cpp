// Every wait goes through the injected scheduler, so tests move the clock instead of sleeping.
#include "parly_app/updates/check_and_install_flow.h"

namespace parly::app {
namespace {

// Results never spin: the first member, the spinner, is fixed to false here, so the checking state
// in start() is built by hand.
UpdateAlertState result(std::string title, std::string text, UpdateAlertState::Buttons buttons) {
  return UpdateAlertState{false, std::move(title), std::move(text), buttons};
}

}  // namespace

// The constructor is private, so std::make_shared could not reach it. The flow must be owned by a
// shared_ptr because start() and installConfirmed() call shared_from_this().
std::shared_ptr<CheckAndInstallFlow> CheckAndInstallFlow::create(std::unique_ptr<Updater> updater, IUpdateAlert& alert,
                                                                 const platform::IClock& clock,
                                                                 platform::IScheduler& scheduler) {
  return std::shared_ptr<CheckAndInstallFlow>(new CheckAndInstallFlow(std::move(updater), alert, clock, scheduler));
}

// The alert is kept as a pointer so that detachAlert() can clear it. The clock and scheduler are
// plain references and must outlive the flow, including callbacks still waiting.
CheckAndInstallFlow::CheckAndInstallFlow(std::unique_ptr<Updater> updater, IUpdateAlert& alert,
                                         const platform::IClock& clock, platform::IScheduler& scheduler)
    : updater_(std::move(updater)), alert_(&alert), clock_(clock), scheduler_(scheduler) {}

// The state is stored even when no alert is attached, so state() keeps following the flow after
// the alert has closed.
void CheckAndInstallFlow::show(UpdateAlertState state) {
  state_ = std::move(state);
  if (alert_ != nullptr) alert_->present(state_);
}

void CheckAndInstallFlow::start() {
  show(UpdateAlertState{true, "Checking for updates\u2026", "", UpdateAlertState::Buttons::hidden});
  const auto started = clock_.monotonicNow();
  auto self = shared_from_this();
  updater_->checkForUpdate([self, started](std::expected<UpdateStatus, UpdaterError> status) {
    UpdateAlertState next;
    if (!status) {
      const std::string description = status.error().description();
      next = result("Could not check for updates", description.empty() ? "Unknown error." : description,
                    UpdateAlertState::Buttons::ok);
    } else if (status->available && status->newVersion) {
      // Only this branch sets availableVersion_, which is what lets installConfirmed() proceed;
      // both versions are kept for its later texts.
      self->availableVersion_ = status->newVersion;
      self->currentVersion_ = status->currentVersion;
      next =
          result("Update available", "Parly " + *status->newVersion + " is available. Installing it restarts the app.",
                 UpdateAlertState::Buttons::installOrNotNow);
    } else {
      next =
          result("You're up to date", "Parly " + status->currentVersion + " is currently the newest version available.",
                 UpdateAlertState::Buttons::ok);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(self->clock_.monotonicNow() - started);
    // Tops the check up to the minimum: after 400 ms the result waits another 1100 ms, after 2300
    // ms the wait is clamped to 0.
    const auto rest = std::max(std::chrono::milliseconds(0), kMinimumCheckingTime - elapsed);
    self->scheduler_.schedule(rest, [self, next = std::move(next)] { self->show(next); });
  });
}

void CheckAndInstallFlow::installConfirmed() {
  // Ignored without a found update, and on a second call. The flag is never reset, so one flow
  // starts at most one installation, even after a failure.
  if (!availableVersion_ || installStarted_) return;
  installStarted_ = true;
  show(result("Installing update",
              "Parly " + *availableVersion_ + " is downloading. The app will restart when complete.",
              UpdateAlertState::Buttons::ok));
  auto self = shared_from_this();
  scheduler_.schedule(kPauseBeforeInstall, [self] {
    // The installation fetches the manifest again: it installs what is newest now.
    self->updater_->installUpdate([self](std::expected<InstallOutcome, UpdaterError> outcome) {
      if (!outcome) {
        self->show(result("Update failed", outcome.error().description(), UpdateAlertState::Buttons::ok));
        return;
      }
      // The feed went back to this version meanwhile: nothing is downloading any more.
      if (*outcome == InstallOutcome::upToDate) {
        // Uses the version recorded by the check, since the outcome carries no text of its own
        // here. Any other successful outcome leaves the "Installing update" state showing.
        self->show(result("You're up to date",
                          "Parly " + self->currentVersion_ + " is currently the newest version available.",
                          UpdateAlertState::Buttons::ok));
      }
    });
  });
}

}  // namespace parly::app
