// The onboarding window (a fixed 460 x 505 top-level window that moves when its background is
// dragged), the widgets that draw the onboarding model's steps in it, and its controller, which
// owns the practice recording for as long as the window lives and stops it whenever it closes.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <functional>
#include <memory>

#include "parly_app/onboarding/first_recording_practice.h"
#include "parly_app/onboarding/onboarding_model.h"
#include "parly_platform/clock.h"
#include "parly_platform/session/session_backends.h"

namespace parly::ui {

class AccessibilityStep;
class ExitContent;
class FirstRecordingPage;
class HotkeyStepBody;
class MicrophoneStep;
class ModelSetupStep;
class WelcomeContent;
class WindowBackgroundMaterial;

// The closing page's text: where Parly lives on this desktop (the tray on the panel, or its own
// small window where there is no tray) and what the shortcut does.
QString exitStepText(bool trayAvailable);

class OnboardingWindow : public QWidget {
 public:
  static constexpr int kWidth = 460;
  static constexpr int kHeight = 505;
  OnboardingWindow();
  std::function<void()> onClose;
  WindowBackgroundMaterial* background() const { return background_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  WindowBackgroundMaterial* background_;
};

// The step area: rebuilt on every step change, with the title, the body and the footer.
class OnboardingRootWidget : public QWidget {
 public:
  // The shortcut step records into `registry` (none: the preset menu only).
  OnboardingRootWidget(app::OnboardingModel& model, app::FirstRecordingPracticeController& practice,
                       platform::IScheduler& scheduler, QWidget* parent = nullptr,
                       platform::IShortcutRegistry* registry = nullptr, const platform::IClock* clock = nullptr,
                       std::optional<platform::SessionBackends> session = std::nullopt);
  void rebuild();
  void updateFooter();
  // Enter: the page's default button, when it can be used.
  void triggerDefaultButton();

  QLabel* title() const { return title_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* continueButton() const { return continue_; }
  QWidget* body() const { return body_; }
  QWidget* page() const { return page_; }
  FirstRecordingPage* practicePage() const { return practicePage_; }
  HotkeyStepBody* hotkeyStep() const { return hotkeyStep_; }
  ModelSetupStep* modelSetupStep() const { return modelSetupStep_; }
  MicrophoneStep* microphoneStep() const { return microphoneStep_; }
  AccessibilityStep* accessibilityStep() const { return accessibilityStep_; }
  WelcomeContent* welcomeContent() const { return welcome_; }
  ExitContent* exitContent() const { return exitContent_; }
  // The practice's instruction for the configured shortcut: the preset's phrase, or "Press " and
  // the recorded combination; none without one.
  std::optional<QString> configuredShortcutLabel() const;

 private:
  QWidget* makeBody(app::OnboardingStep step);

  app::OnboardingModel& model_;
  app::FirstRecordingPracticeController& practice_;
  platform::IScheduler& scheduler_;
  platform::IShortcutRegistry* registry_;
  const platform::IClock& clock_;
  platform::SessionBackends session_;
  QWidget* page_ = nullptr;  // the shown step's title, body and footer
  QLabel* title_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* continue_ = nullptr;
  QWidget* body_ = nullptr;
  FirstRecordingPage* practicePage_ = nullptr;
  HotkeyStepBody* hotkeyStep_ = nullptr;
  ModelSetupStep* modelSetupStep_ = nullptr;
  MicrophoneStep* microphoneStep_ = nullptr;
  AccessibilityStep* accessibilityStep_ = nullptr;
  WelcomeContent* welcome_ = nullptr;
  ExitContent* exitContent_ = nullptr;
  std::optional<app::OnboardingStep> shownStep_;
};

struct OnboardingWindowDependencies {
  app::OnboardingModelDependencies model;  // its practice is filled in by the controller
  app::FirstRecordingPracticeDependencies practice;
  platform::IScheduler* scheduler = nullptr;
  const platform::IClock* clock = nullptr;  // the artwork's; none: the system clock
  // The session whose shortcut path and needs the steps explain; this process's when unset.
  std::optional<platform::SessionBackends> session;
};

class OnboardingWindowController {
 public:
  OnboardingWindowController(app::OnboardingStep startingStep, app::OnboardingFlow flow,
                             OnboardingWindowDependencies deps, std::function<void()> onCancel);
  ~OnboardingWindowController();

  void showWindow();
  void windowWillClose();
  void setCompleted(bool completed) { completed_ = completed; }
  bool completed() const { return completed_; }
  app::FirstRecordingPracticeController& firstRecordingController() { return *practice_; }
  app::OnboardingModel& model() { return *model_; }
  OnboardingWindow* window() const { return window_.get(); }
  OnboardingRootWidget* root() const { return root_; }

 private:
  std::unique_ptr<app::FirstRecordingPracticeController> practice_;
  std::function<void()> onCancel_;
  bool completed_ = false;
  std::unique_ptr<app::OnboardingModel> model_;
  std::unique_ptr<OnboardingWindow> window_;
  OnboardingRootWidget* root_ = nullptr;
  platform::IScheduler* scheduler_;
  QMetaObject::Connection activation_;
};

}  // namespace parly::ui
