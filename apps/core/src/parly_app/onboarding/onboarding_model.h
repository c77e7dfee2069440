// The onboarding window's state and every decision it makes: which step is shown, where Back and
// Continue lead, when Continue is enabled, what is refreshed on entering a step or on coming back
// to the application, the shortcut step's choices and the finish. The widgets only draw it and
// forward clicks. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// What the model setup precheck found when the window opened.
struct OnboardingModelSetupCheck {
  bool installedAndActive = false;
  bool setupComplete = false;
};

struct OnboardingModelDependencies {
  ConfigStore* store = nullptr;
  IOnboardingSupervisor* supervisor = nullptr;
  IOnboardingPractice* practice = nullptr;
  platform::IShortcutRegistry* registry = nullptr;
  OneShotHotkeyTriggerSuppressor* triggerSuppressor = nullptr;
  const platform::IClock* clock = nullptr;
  std::function<bool()> accessibilityTrusted;
  std::function<OnboardingModelSetupCheck()> modelSetupCheck;
  std::function<void()> dismissPermissionAssistant;
  std::function<void()> onShowMenubar;
  std::function<void()> onHideMenubar;
  std::function<void()> onComplete;
};

class OnboardingModel {
 public:
  static constexpr std::chrono::milliseconds kStepAnimation{350};

  OnboardingModel(OnboardingStep startingStep, OnboardingFlow flow, OnboardingModelDependencies deps);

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

  void next();
  void back();
  void advance(std::optional<OnboardingStep> target, bool animated);
  std::optional<OnboardingStep> previousStepForBack() const;
  std::optional<OnboardingStep> nextStepSkippingCompletedModelSetup(OnboardingStep after) const;
  void refresh(std::optional<OnboardingStep> step = std::nullopt);
  // Finish: lifts the supervisor's suppression, stores the completion, calls onComplete.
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

  // Model setup step (its operations come with the model download).
  bool modelReady() const { return modelReady_; }
  bool downloading() const { return downloading_; }
  bool optimizingModelSetup() const { return optimizingModelSetup_; }
  bool modelSetupCompletionPrechecked() const { return modelSetupCompletionPrechecked_; }
  bool modelSetupAlreadyComplete() const { return modelSetupAlreadyComplete_; }
  const std::string& downloadStatus() const { return downloadStatus_; }
  void refreshModelSetupReadiness();
  void skipCompletedModelSetupPageIfNeeded();

  // Microphone and Accessibility steps.
  bool micGranted() const { return micGranted_; }
  const std::vector<std::string>& micDevices() const { return micDevices_; }
  const std::string& selectedMicDevice() const { return selectedMicDevice_; }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  void primeMicState();

 private:
  void setStep(OnboardingStep step, bool animated);
  void changed();

  OnboardingModelDependencies deps_;
  OnboardingFlow flow_;
  OnboardingStep step_;

  bool modelReady_ = false;
  bool modelDownloadCompleted_ = false;
  bool downloading_ = false;
  std::string downloadOutput_;
  double downloadProgress_ = 0;
  std::string downloadStatus_ = "Checking model\u2026";
  bool downloadFailed_ = false;
  bool modelSetupCompletionPrechecked_ = false;
  bool modelSetupAlreadyComplete_ = false;
  bool optimizingModelSetup_ = false;
  bool modelSetupOptimizationStarted_ = false;

  TranscriptionShortcutEntry hotkeyEntry_;
  bool hotkeyConfigured_ = false;

  bool micGranted_ = false;
  bool micCheckingPermission_ = false;
  bool micStatePrimed_ = false;
  std::vector<std::string> micDevices_{"System default"};
  std::string selectedMicDevice_ = "System default";

  bool accessibilityGranted_ = false;
};

}  // namespace parly::app
