// The onboarding window's state and every decision it makes: which step is shown, where Back and
// Continue lead, when Continue is enabled, what is refreshed on entering a step or on coming back
// to the application, the shortcut step's choices and the finish. The widgets only draw it and
// forward clicks. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/onboarding/accessibility_step_model.h"
#include "parly_app/onboarding/microphone_step_model.h"
#include "parly_app/onboarding/model_setup.h"
#include "parly_app/onboarding/onboarding_flow.h"
#include "parly_app/onboarding/onboarding_shortcuts.h"
#include "parly_app/onboarding/onboarding_supervisor.h"
#include "parly_app/settings/transcription_shortcuts.h"
#include "parly_platform/clock.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app {

class ConfigStore;

// The practice recording as the navigation sees it.
class IOnboardingPractice {
 public:
  virtual ~IOnboardingPractice() = default;
  virtual void stop(const std::string& source) = 0;
  virtual int finalizedWordCount() const = 0;
};

struct OnboardingModelDependencies {
  ConfigStore* store = nullptr;
  IOnboardingSupervisor* supervisor = nullptr;
  IOnboardingPractice* practice = nullptr;
  platform::IShortcutRegistry* registry = nullptr;
  OneShotHotkeyTriggerSuppressor* triggerSuppressor = nullptr;
  const platform::IClock* clock = nullptr;
  // The three steps' own services; the model step's host and the Accessibility step's
  // `stepShown` are this model's.
  ModelSetupServices modelSetup;
  MicrophoneStepServices microphone;
  AccessibilityStepServices accessibility;
  std::function<void()> onShowMenubar;
  std::function<void()> onHideMenubar;
  std::function<void()> onComplete;
};

class OnboardingModel {
 public:
  static constexpr std::chrono::milliseconds kStepAnimation{350};

  OnboardingModel(OnboardingStep startingStep, OnboardingFlow flow, OnboardingModelDependencies deps);
  ~OnboardingModel();
  OnboardingModel(const OnboardingModel&) = delete;
  OnboardingModel& operator=(const OnboardingModel&) = delete;

  // Told after every change of state; `stepChanged` also with whether the change is animated.
  std::function<void()> onChanged;
  std::function<void(OnboardingStep step, bool animated)> onStepChanged;

  OnboardingStep step() const { return step_; }
  const OnboardingFlow& flow() const { return flow_; }
  // The title above the step's body; none for the welcome page.
  static std::optional<std::string> title(OnboardingStep step);

  bool canGoBack() const;
  bool canContinue() const;
  // Continue when a step follows the current one in the flow, else Finish.
  bool showsContinue() const;

  // Goes forward one step; nothing while the page cannot continue.
  void next();
  void back();
  void advance(std::optional<OnboardingStep> target, bool animated);
  std::optional<OnboardingStep> previousStepForBack() const;
  std::optional<OnboardingStep> nextStepSkippingCompletedModelSetup(OnboardingStep after) const;
  void refresh(std::optional<OnboardingStep> step = std::nullopt);
  // Finish (only while the page can continue): lifts the supervisor's suppression, stores the completion, calls
  // onComplete.
  void finish();
  // The window was shown for the first time.
  void appear();
  // The application became active again.
  void applicationBecameActive();

  // Shortcut step.
  const TranscriptionShortcutEntry& hotkeyEntry() const { return hotkeyEntry_; }
  bool hotkeyConfigured() const { return hotkeyConfigured_; }
  void reloadOnboardingHotkey();
  std::vector<OnboardingPresetRow> onboardingHotkeyPresetMenuItems() const;
  HotkeyPreset selectedOnboardingHotkeyPreset() const;
  void applyOnboardingHotkeyPreset(HotkeyPreset preset);
  // The recorder's result (none: cleared).
  void saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut);

  // The steps with state of their own.
  ModelSetupModel& modelSetup() { return *modelSetup_; }
  const ModelSetupModel& modelSetup() const { return *modelSetup_; }
  MicrophoneStepModel& microphone() { return *microphone_; }
  const MicrophoneStepModel& microphone() const { return *microphone_; }
  AccessibilityStepModel& accessibility() { return *accessibility_; }
  const AccessibilityStepModel& accessibility() const { return *accessibility_; }
  // The window closes: a running model child is ended and the steps' later work does nothing.
  void shutdown();

 private:
  void setStep(OnboardingStep step, bool animated);
  void changed();

  OnboardingModelDependencies deps_;
  OnboardingFlow flow_;
  OnboardingStep step_;

  TranscriptionShortcutEntry hotkeyEntry_;
  bool hotkeyConfigured_ = false;

  std::unique_ptr<ModelSetupModel> modelSetup_;
  std::unique_ptr<MicrophoneStepModel> microphone_;
  std::unique_ptr<AccessibilityStepModel> accessibility_;
};

}  // namespace parly::app
