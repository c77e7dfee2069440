/*
 * Keeps one deadline per entry id; the next trigger of that id looks it up and removes it, so each
 * deadline drops one trigger at most.
 */
#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"

namespace parly::app {

OneShotHotkeyTriggerSuppressor HotkeyRecordingTriggerSuppression::suppressor;

void OneShotHotkeyTriggerSuppressor::suppressNextTrigger(const std::vector<std::string>& ids, Time now,
                                                         std::chrono::duration<double> duration) {
  const Time until = now + std::chrono::duration_cast<Time::duration>(duration);
  for (const auto& id : ids) suppressedUntil[id] = until;
}

bool OneShotHotkeyTriggerSuppressor::consumeSuppressedTrigger(const std::string& id, Time now) {
  auto it = suppressedUntil.find(id);
  if (it == suppressedUntil.end()) return false;
  // The deadline itself still counts: set at 10 s for 1 s, a trigger at 11 s is dropped and one at
  // 11.5 s passes.
  const bool suppressed = now <= it->second;
  suppressedUntil.erase(it);
  return suppressed;
}

}  // namespace parly::app
