// The onboarding window as the application delegate opens it: the window controller over the
// delegate's four actions, with what its steps and practice recording need from the program (the
// shared settings, the server supervisor, the client runs logged to "parly-cli.log", this
// desktop's shortcut keys, the server's status and the permission assistant).
#pragma once

#include <memory>
#include <string>

#include "parly_app/app/app_delegate.h"
#include "parly_app/onboarding/onboarding_supervisor.h"
#include "parly_ui/onboarding/onboarding_window.h"

namespace parly::app {
class Supervisor;
}

namespace parly::ui {

// The application's supervisor as the onboarding drives it; without one, nothing is started.
class OnboardingSupervisorAdapter final : public app::IOnboardingSupervisor {
 public:
  explicit OnboardingSupervisorAdapter(app::Supervisor* supervisor) : supervisor_(supervisor) {}
  void start() override;
  void applyStatus(const app::ServeStatus& status) override;
  void setBackgroundLiveOptimizationSuppressed(bool suppressed) override;

 private:
  app::Supervisor* supervisor_;
};

// One open onboarding window. `deps` comes without the three step callbacks, which are the
// delegate's actions; `parts` keeps alive what `deps` points to and goes after the window.
class DesktopOnboarding final : public app::IOnboardingPresence {
 public:
  DesktopOnboarding(const app::OnboardingLaunch& launch, app::OnboardingActions actions,
                    OnboardingWindowDependencies deps, std::shared_ptr<void> parts = {});
  ~DesktopOnboarding() override;

  void markCompleted() override { controller_->setCompleted(true); }
  void close() override;
  void stopPractice(const std::string& source) override;

  OnboardingWindowController& controller() { return *controller_; }

 private:
  std::shared_ptr<void> parts_;
  std::unique_ptr<OnboardingWindowController> controller_;
};

// The program's onboarding window, shown and focused.
std::unique_ptr<app::IOnboardingPresence> showDesktopOnboarding(const app::OnboardingLaunch& launch,
                                                                app::IAppSupervisor* supervisor,
                                                                app::OnboardingActions actions);

}  // namespace parly::ui
