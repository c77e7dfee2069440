// The list of steps one onboarding run walks (all seven for a first-time user, only the ones to redo
// for a returning user) and the small settings and disk look-ups the steps rely on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "parly_app/onboarding/onboarding_disk.h"
#include "parly_app/onboarding/onboarding_step.h"
#include "parly_app/settings/app_config.h"
#include "parly_app/settings/transcription_shortcuts.h"
#include "parly_app/audio_input/input_devices.h"

namespace parly::app {

class ConfigStore;

struct OnboardingFlow {
  std::vector<OnboardingStep> steps;
  bool forceModelDownload = false;

  // Every step, in display order, without a forced download.
  static OnboardingFlow firstRun();
  // The given steps without welcome, the first recording, exit and repeats, in first-seen order,
  // then exit.
  static OnboardingFlow fixup(const std::vector<OnboardingStep>& steps, bool forceModelDownload);

  bool contains(OnboardingStep step) const;
  // The requested step when the flow holds it, else its first step; an empty flow keeps the request.
  OnboardingStep startingStep(OnboardingStep requested) const;

  friend bool operator==(const OnboardingFlow&, const OnboardingFlow&) = default;
};

// The shortcut the practice recording listens for: the first stored entry "insert", or the
// built-in one when the settings hold none.
struct FirstRecordingPracticeHotkeyPlan {
  TranscriptionShortcutEntry entry;
  static FirstRecordingPracticeHotkeyPlan make(const ParlyAppConfig& config);
};

namespace onboarding_support {

// The entry the shortcut step edits, read under the store's lock.
TranscriptionShortcutEntry defaultHotkeyEntry(ConfigStore& store);
// The stored entries with `current` in place of the stored one of its id, or in front when none has it.
std::vector<TranscriptionShortcutEntry> hotkeyEntriesForFiltering(const TranscriptionShortcutEntry& current,
                                                                  ConfigStore& store);
std::vector<TranscriptionShortcutEntry> hotkeyEntriesForFiltering(const TranscriptionShortcutEntry& current,
                                                                  std::vector<TranscriptionShortcutEntry> stored);
// "System default" for a blank setting or exactly "default"; else the trimmed setting.
using ::parly::app::displayName;
// A binding the shortcut can fire on: a gesture, or both a key code and modifiers.
bool isConfigured(const TranscriptionShortcutEntry& entry);

}  // namespace onboarding_support

}  // namespace parly::app
