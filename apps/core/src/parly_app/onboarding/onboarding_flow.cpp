/*
 * Builds the step list of an onboarding run and answers the look-ups its steps make. Both kinds of
 * run share one structure, so callers ask the list what it contains instead of which kind it is.
 * The shortcut helpers all start from the stored "insert" entry or its built-in substitute, and
 * work on copies without writing to the store. The disk measurement stands apart and reports
 * failures only as smaller numbers.
 */
#include "parly_app/onboarding/onboarding_flow.h"

#include <algorithm>
#include <system_error>

#include "parly_app/settings/config_store.h"

namespace parly::app {

namespace fs = std::filesystem;

OnboardingFlow OnboardingFlow::firstRun() {
  return OnboardingFlow{{kAllOnboardingSteps.begin(), kAllOnboardingSteps.end()}, false};
}

OnboardingFlow OnboardingFlow::fixup(const std::vector<OnboardingStep>& steps, bool forceModelDownload) {
  OnboardingFlow flow;
  flow.forceModelDownload = forceModelDownload;
  for (const auto step : steps) {
    // Exit is dropped here and appended after the loop, so it appears once and last wherever the
    // caller put it. An empty request still yields a flow of exit alone.
    if (step == OnboardingStep::welcome || step == OnboardingStep::firstRecording || step == OnboardingStep::exit) {
      continue;
    }
    if (std::find(flow.steps.begin(), flow.steps.end(), step) != flow.steps.end()) continue;
    flow.steps.push_back(step);
  }
  flow.steps.push_back(OnboardingStep::exit);
  return flow;
}

bool OnboardingFlow::contains(OnboardingStep step) const {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

OnboardingStep OnboardingFlow::startingStep(OnboardingStep requested) const {
  if (contains(requested) || steps.empty()) return requested;
  return steps.front();
}

FirstRecordingPracticeHotkeyPlan FirstRecordingPracticeHotkeyPlan::make(const ParlyAppConfig& config) {
  for (const auto& entry : config.transcriptionShortcuts) {
    if (entry.id == kInsertShortcutId) return {entry};
  }
  auto entry = TranscriptionShortcutEntry::insertEntry(ShortcutBinding::defaultInsertBinding());
  // With both codes cleared, isConfigured judges this entry by its gesture alone.
  entry.carbonKeyCode.reset();
  entry.carbonModifiers.reset();
  entry.startActions = {TranscriptionAction::make(TranscriptionActionType::showUi)};
  return {entry};
}

namespace onboarding_support {

TranscriptionShortcutEntry defaultHotkeyEntry(ConfigStore& store) {
  return FirstRecordingPracticeHotkeyPlan::make(store.load()).entry;
}

std::vector<TranscriptionShortcutEntry> hotkeyEntriesForFiltering(const TranscriptionShortcutEntry& current,
                                                                  std::vector<TranscriptionShortcutEntry> stored) {
  const auto same = std::find_if(stored.begin(), stored.end(), [&](const auto& e) { return e.id == current.id; });
  if (same != stored.end()) {
    *same = current;
  } else {
    // Covers an entry not stored yet, such as the built-in one, so that filtering still sees it.
    stored.insert(stored.begin(), current);
  }
  return stored;
}

std::vector<TranscriptionShortcutEntry> hotkeyEntriesForFiltering(const TranscriptionShortcutEntry& current,
                                                                  ConfigStore& store) {
  return hotkeyEntriesForFiltering(current, store.load().transcriptionShortcuts);
}

// Folders are compared, not added up: two of 3 GB and 5 GB give 5 GB, even under different roots.
std::int64_t cacheBytesOnDisk(const std::vector<fs::path>& roots) {
  std::int64_t largest = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator entries(root, ec);
    // A root that is missing or cannot be opened is passed over, and the others still count.
    if (ec) continue;
    for (const auto& entry : entries) {
      std::int64_t sum = 0;
      std::error_code linkError;
      if (entry.is_symlink(linkError) || linkError) continue;  // a linked folder is not walked
      std::error_code walkError;
      fs::recursive_directory_iterator walk(entry.path(), fs::directory_options::skip_permission_denied, walkError);
      if (!walkError) {
        for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(walkError)) {
          // A walk that breaks off keeps the sum gathered so far.
          if (walkError) break;
          std::error_code itemError;
          // symlink_status: a link is neither measured nor followed.
          if (!fs::is_regular_file(it->symlink_status(itemError)) || itemError) continue;
          const auto size = fs::file_size(it->path(), itemError);
          if (!itemError) sum += static_cast<std::int64_t>(size);
        }
      }
      largest = std::max(largest, sum);
    }
  }
  return largest;
}

// A key code of 0 still counts, because presence is tested and not the value.
bool isConfigured(const TranscriptionShortcutEntry& entry) {
  return entry.gesture.has_value() || (entry.carbonKeyCode.has_value() && entry.carbonModifiers.has_value());
}

}  // namespace onboarding_support

}  // namespace parly::app
