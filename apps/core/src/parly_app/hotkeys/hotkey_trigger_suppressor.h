// Ignores the one trigger that recording a shortcut itself produces: after a save, the first
// trigger of the entry (and of any entry it clashed with) within the deadline is dropped once.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace parly::app {

struct OneShotHotkeyTriggerSuppressor {
  using Time = std::chrono::system_clock::time_point;

  std::map<std::string, Time> suppressedUntil;

  // Sets (replaces) the deadline of every id to now plus the duration.
  void suppressNextTrigger(const std::vector<std::string>& ids, Time now, std::chrono::duration<double> duration);
  // Removes the id's deadline; true when there was one and now is not later than it.
  bool consumeSuppressedTrigger(const std::string& id, Time now);
};

// The one process-wide suppressor, used on the main thread only.
struct HotkeyRecordingTriggerSuppression {
  static OneShotHotkeyTriggerSuppressor suppressor;
};

}  // namespace parly::app
