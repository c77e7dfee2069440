// While a shortcut recorder records, the application's own global shortcuts and raw key listeners
// stand down, so the combination being recorded reaches the recorder and triggers nothing. Recorders
// may overlap (the focus moving from one to the next): the keys come back when the last one ends.
#pragma once

#include <utility>
#include <vector>

#include "parly_platform/hotkeys/global_hotkeys.h"
#include "parly_platform/hotkeys/raw_key_events.h"

namespace parly::app {

class HotkeyRecordingPause {
 public:
  // A hot-key source of the process (either part may be null). One added while a recording runs
  // stands down at once.
  void addSource(platform::IGlobalHotkeys* hotkeys, platform::IRawKeyEvents* rawKeys);
  // Forgets a source without touching it (its owner is going away).
  void removeSource(platform::IGlobalHotkeys* hotkeys, platform::IRawKeyEvents* rawKeys);
  // A recorder starts (true) or ends (false) recording. An end without a start is ignored.
  void recordingChanged(bool recording);
  bool paused() const { return recorders_ > 0; }

  // The process-wide pause that the recorders use unless told otherwise; main thread only.
  static HotkeyRecordingPause& shared();

 private:
  void apply(bool suspended);

  std::vector<std::pair<platform::IGlobalHotkeys*, platform::IRawKeyEvents*>> sources_;
  int recorders_ = 0;
};

}  // namespace parly::app
