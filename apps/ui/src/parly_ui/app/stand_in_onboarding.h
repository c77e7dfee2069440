// The onboarding as far as this build has it: a window listing the flow's steps with a Finish
// button, which stores the onboarding as completed and completes the flow; closing the window
// before that cancels it. The full onboarding window replaces it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "parly_app/app/app_delegate.h"

namespace parly::ui {

class StandInOnboarding : public app::IOnboardingPresence {
 public:
  // `storeCompleted` records the finished onboarding in the settings.
  StandInOnboarding(const app::OnboardingLaunch& launch, app::OnboardingActions actions,
                    std::function<void()> storeCompleted);
  ~StandInOnboarding() override;

  void markCompleted() override { completed_ = true; }
  void close() override;
  void stopPractice(const std::string& source) override;

  bool completed() const { return completed_; }
  QWidget* window() const { return window_; }
  // What the Finish button does.
  void finish();

 private:
  class Window;
  app::OnboardingActions actions_;
  std::function<void()> storeCompleted_;
  QPointer<QWidget> window_;
  bool completed_ = false;
};

}  // namespace parly::ui
