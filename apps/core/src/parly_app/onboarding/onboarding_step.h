// The onboarding's steps, shared by the start-up checks, the application shell and the onboarding
// window. The raw values are fixed.
#pragma once

#include <array>
#include <optional>

namespace parly::app {

enum class OnboardingStep {
  welcome = 0,
  hotkey = 1,
  modelDownload = 2,
  microphone = 3,
  accessibility = 4,
  firstRecording = 5,
  exit = 6,
};

inline constexpr std::array<OnboardingStep, 7> kAllOnboardingSteps{
    OnboardingStep::welcome,    OnboardingStep::hotkey,        OnboardingStep::modelDownload,
    OnboardingStep::microphone, OnboardingStep::accessibility, OnboardingStep::firstRecording,
    OnboardingStep::exit,
};

constexpr int rawValue(OnboardingStep step) {
  return static_cast<int>(step);
}
// Nothing outside 0 to 6.
constexpr std::optional<OnboardingStep> onboardingStepFromRaw(int raw) {
  if (raw < 0 || raw > 6) return std::nullopt;
  return static_cast<OnboardingStep>(raw);
}

}  // namespace parly::app
