// The suppressed-shortcut list.
#include "parly_app/live_insert/badge/suppressed_hotkeys.h"

namespace parly::app {

// Builds the list of shortcuts to ignore and tests key presses against it; both sides pass through
// the same mask, so modifier bits outside it cannot prevent a match.
std::vector<InputMonitorSuppressedHotkey> inputMonitorSuppressedHotkeys(
    const std::vector<TranscriptionShortcutEntry>& entries) {
  std::vector<InputMonitorSuppressedHotkey> out;
  for (const auto& e : entries) {
    if (!e.enabled || !e.carbonKeyCode || !e.carbonModifiers) continue;
    out.push_back({*e.carbonKeyCode, *e.carbonModifiers & kSuppressedModifierMask});
  }
  return out;
}

bool shouldSuppressDirtyInputHotkey(const std::vector<InputMonitorSuppressedHotkey>& list,
                                    std::optional<std::int64_t> keyCode, std::uint32_t modifierWord) {
  if (!keyCode) return false;
  // For example, a held word of 0x500 becomes 0x100 and matches an entry stored as 0x100.
  const std::int64_t modifiers = modifierWord & kSuppressedModifierMask;
  for (const auto& h : list) {
    if (h.keyCode == *keyCode && h.modifiers == modifiers) return true;
  }
  return false;
}

}  // namespace parly::app
