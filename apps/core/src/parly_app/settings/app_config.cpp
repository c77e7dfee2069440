// Defaults of the settings record and the normalisation of its rule lists and input device.
#include "parly_app/settings/app_config.h"

#include <QString>

#include <algorithm>
#include <set>

#include "common/utf8.h"

namespace parly::app {
namespace {

// Case-insensitive comparison key, the way the user sees letters (not only ASCII).
std::string foldedCase(std::string_view text) {
  // Qt lowers letters beyond ASCII too, so "É" and "é" give the same key. The key serves
  // comparison only; the stored text keeps its case.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string trimmed(std::string_view text) {
  return std::string(common::trim_whitespace(text));
}

std::string switchText(bool on) {
  return on ? "1" : "0";
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held. Only the
// shortcuts are filled in here; the other members keep their own initialisers.
const ParlyAppConfig& ParlyAppConfig::defaults() {
  static const ParlyAppConfig instance = [] {
    ParlyAppConfig config;
    config.transcriptionShortcuts = defaultTranscriptionShortcuts();
    return config;
  }();
  return instance;
}

// The four fields describe one shortcut and are replaced together, so a new key code is never left
// with the old modifiers.
void ParlyAppConfig::setHotkeyBinding(const ShortcutBinding& binding) {
  hotkeyCarbonKeyCode = binding.carbonKeyCode;
  hotkeyCarbonModifiers = binding.carbonModifiers;
  hotkeyGesture = binding.gesture;
  hotkeyShortcutSource = binding.shortcutSource;
}

// Existing values are overwritten, so the settings win over an inherited variable. A switch that
// is off is written as "0" rather than left out; other variables stay untouched.
void ParlyAppConfig::applyServeDebugEnvironment(std::map<std::string, std::string>& environment) const {
  environment.insert_or_assign("PARLY_LIVE_METRICS", switchText(liveMetricsEnabled));
  environment.insert_or_assign("PARLY_RELAXED_INITIAL_LIVE_PARTIAL", switchText(relaxedInitialLivePartialEnabled));
  environment.insert_or_assign("PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT", switchText(liveFirstDeltaEveryCommitEnabled));
}

void ParlyAppConfig::applyServeDebugEnvironment(QProcessEnvironment& environment) const {
  std::map<std::string, std::string> switches;
  // Filled by the overload above, which keeps the names and values of the switches in one place.
  applyServeDebugEnvironment(switches);
  for (const auto& [name, value] : switches) {
    environment.insert(QString::fromStdString(name), QString::fromStdString(value));
  }
}

// Order is kept and the first of equal terms wins: " Parly ", "parly" and "" leave the single rule
// "Parly". The aliases of a dropped duplicate are not merged into the kept rule, and a rule
// without aliases stays.
std::vector<DictationReplacementRule> normalizedReplacementRules(const std::vector<DictationReplacementRule>& rules) {
  std::vector<DictationReplacementRule> out;
  std::set<std::string> seenTerms;
  for (const auto& rule : rules) {
    // Counts the rules kept so far, so blank and duplicate entries do not use up the limit.
    if (out.size() == kMaxDictationRules) break;
    DictationReplacementRule kept{trimmed(rule.term), {}};
    if (kept.term.empty() || !seenTerms.insert(foldedCase(kept.term)).second) continue;
    // Starts afresh for each rule, so the same alias may appear under two different terms.
    std::set<std::string> seenAliases;
    for (const auto& alias : rule.aliases) {
      if (kept.aliases.size() == kMaxReplacementAliases) break;
      std::string value = trimmed(alias);
      if (value.empty() || !seenAliases.insert(foldedCase(value)).second) continue;
      kept.aliases.push_back(std::move(value));
    }
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<DictationExpansionRule> normalizedExpansionRules(const std::vector<DictationExpansionRule>& rules) {
  std::vector<DictationExpansionRule> out;
  std::set<std::string> seenTriggers;
  for (const auto& rule : rules) {
    if (out.size() == kMaxDictationRules) break;
    DictationExpansionRule kept{trimmed(rule.trigger), trimmed(rule.text)};
    // Tested before the trigger is recorded, so a rule with blank text does not reserve it: "sig"
    // without text followed by "sig" with text keeps the second.
    if (kept.trigger.empty() || kept.text.empty()) continue;
    if (!seenTriggers.insert(foldedCase(kept.trigger)).second) continue;
    out.push_back(std::move(kept));
  }
  return out;
}

std::string normalizedAudioInputDevice(std::string_view device) {
  std::string value = trimmed(device);
  // The label is matched exactly, after trimming; blank text and "System default" both become
  // "default", and other names keep their spelling.
  if (value.empty() || value == "System default") return "default";
  return value;
}

// Both limits are themselves allowed values; anything outside them moves to the nearer one.
std::int64_t clampedInputPauseTimeoutSeconds(std::int64_t seconds) {
  return std::clamp(seconds, kMinInputPauseTimeoutSeconds, kMaxInputPauseTimeoutSeconds);
}

}  // namespace parly::app
