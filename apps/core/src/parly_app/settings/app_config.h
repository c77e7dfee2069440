// Every user setting of the application in one plain value, with its built-in defaults and the
// normalisation rules of the dictation rules and the input device. Readers get their own copy
// from the settings store, change it and hand it back to one of the store's setters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QProcessEnvironment>

#include "common/server_defaults.h"
#include "parly_app/hotkeys/hotkey_gesture.h"
#include "parly_app/settings/engine_preferences.h"
#include "parly_app/settings/live_cadence_calibration.h"
#include "parly_app/settings/transcription_shortcuts.h"

namespace parly::app {

struct DictationReplacementRule {
  std::string term;
  std::vector<std::string> aliases;

  friend bool operator==(const DictationReplacementRule&, const DictationReplacementRule&) = default;
};

struct DictationExpansionRule {
  std::string trigger;
  std::string text;

  friend bool operator==(const DictationExpansionRule&, const DictationExpansionRule&) = default;
};

inline constexpr std::size_t kMaxDictationRules = 500;
inline constexpr std::size_t kMaxReplacementAliases = 20;
inline constexpr std::int64_t kMinInputPauseTimeoutSeconds = 60;
inline constexpr std::int64_t kMaxInputPauseTimeoutSeconds = 900;

// The stored `paste_mode` that pastes by synthetic key events (XTest, the portal's keyboard or the
// wlroots virtual keyboard). The stored word stays as settings files already hold it.
inline constexpr std::string_view kPasteModeKeyEvents = "cgevent";

struct ParlyAppConfig {
  bool appEnabled = true;
  bool launchAtLogin = false;
  std::string logLevel = "info";
  bool showChangelogAfterUpdate = true;
  bool onboardingCompleted = false;
  std::string hotkeyKey;
  std::vector<std::string> hotkeyModifiers;
  std::optional<std::int64_t> hotkeyCarbonKeyCode;
  std::optional<std::int64_t> hotkeyCarbonModifiers;
  std::optional<HotkeyGesture> hotkeyGesture =
      HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control};
  std::optional<HotkeyShortcutSource> hotkeyShortcutSource = HotkeyShortcutSource::preset;
  std::vector<TranscriptionShortcutEntry> transcriptionShortcuts;
  std::string pasteMode = std::string(kPasteModeKeyEvents);
  bool restoreClipboard = true;
  bool liveInsertEnabled = true;
  bool playCaptureSounds = true;
  ModelQualityPreference modelQualityPreference = ModelQualityPreference::automatic;
  TranscriptionPace transcriptionPace = TranscriptionPace::quick;
  bool finalRecomputeEnabled = false;
  std::vector<DictationReplacementRule> replacementRules;
  std::vector<DictationExpansionRule> expansionRules;
  bool autoCheckUpdates = true;
  std::string audioInputDevice = "default";
  std::string serveURL{common::kDefaultServerBaseUrl};
  std::optional<std::string> serveAPIKey;
  std::optional<LiveCadenceCalibration> liveCadenceCalibration;
  LiveCadenceCalibrationCache liveCadenceCalibrationCache;
  bool liveMetricsEnabled = false;
  bool relaxedInitialLivePartialEnabled = false;
  bool liveFirstDeltaEveryCommitEnabled = true;
  bool inputPauseEnabled = true;
  std::int64_t inputPauseTimeoutSeconds = 900;
  bool allowDiagnosticLiveCadence = false;

  // Built once, on first use; its two shortcut entries carry the action identifiers made then.
  static const ParlyAppConfig& defaults();

  // The legacy binding fields as one binding, of no entry.
  ShortcutBinding hotkeyBinding() const {
    return {{}, hotkeyCarbonKeyCode, hotkeyCarbonModifiers, hotkeyGesture, hotkeyShortcutSource};
  }
  void setHotkeyBinding(const ShortcutBinding& binding);

  // Sets PARLY_LIVE_METRICS, PARLY_RELAXED_INITIAL_LIVE_PARTIAL and
  // PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT to "1" or "0", replacing earlier values.
  void applyServeDebugEnvironment(std::map<std::string, std::string>& environment) const;
  void applyServeDebugEnvironment(QProcessEnvironment& environment) const;

  friend bool operator==(const ParlyAppConfig&, const ParlyAppConfig&) = default;
};

// Trimmed, blank and repeated (ignoring case) rules dropped, at most 500 rules and 20 aliases.
std::vector<DictationReplacementRule> normalizedReplacementRules(const std::vector<DictationReplacementRule>& rules);
std::vector<DictationExpansionRule> normalizedExpansionRules(const std::vector<DictationExpansionRule>& rules);
// Trimmed; empty or "System default" is "default".
std::string normalizedAudioInputDevice(std::string_view device);
std::int64_t clampedInputPauseTimeoutSeconds(std::int64_t seconds);

}  // namespace parly::app
