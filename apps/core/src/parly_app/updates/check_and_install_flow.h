// The user-facing "check for updates" flow behind one alert: checking (a spinner, at least 1.5 s),
// then the result; a newer release is installed only after the user chose "Install and Restart".
// The alert itself is the shell's (a message box); this holds the decisions and the timing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "parly_app/updates/updater.h"
#include "parly_platform/clock.h"

namespace parly::app {

struct UpdateAlertState {
  enum class Buttons { hidden, ok, installOrNotNow };
  bool spinner = false;
  std::string title;
  std::string text;
  Buttons buttons = Buttons::hidden;

  friend bool operator==(const UpdateAlertState&, const UpdateAlertState&) = default;
};

class IUpdateAlert {
 public:
  virtual ~IUpdateAlert() = default;
  // Shows the state (texts, spinner, buttons) and lays the alert out again.
  virtual void present(const UpdateAlertState& state) = 0;
};

class CheckAndInstallFlow : public std::enable_shared_from_this<CheckAndInstallFlow> {
 public:
  static constexpr std::chrono::milliseconds kMinimumCheckingTime{1500};
  static constexpr std::chrono::milliseconds kPauseBeforeInstall{2000};

  // The flow keeps itself alive while its work runs, also after the alert has gone.
  static std::shared_ptr<CheckAndInstallFlow> create(std::unique_ptr<Updater> updater, IUpdateAlert& alert,
                                                     const platform::IClock& clock, platform::IScheduler& scheduler);

  // Shows the checking state and starts the check.
  void start();
  // The user chose "Install and Restart" on an available update.
  void installConfirmed();
  // The alert is closing: later states are not shown any more (an installation goes on).
  void detachAlert() { alert_ = nullptr; }

  const UpdateAlertState& state() const { return state_; }

 private:
  CheckAndInstallFlow(std::unique_ptr<Updater> updater, IUpdateAlert& alert, const platform::IClock& clock,
                      platform::IScheduler& scheduler);
  void show(UpdateAlertState state);

  std::unique_ptr<Updater> updater_;
  IUpdateAlert* alert_;
  const platform::IClock& clock_;
  platform::IScheduler& scheduler_;
  UpdateAlertState state_;
  std::optional<std::string> availableVersion_;
  std::string currentVersion_;  // as the check found it
  bool installStarted_ = false;
};

}  // namespace parly::app
