/*
 * Counts the running recorders and suspends every registered key source on the step from 0 to 1,
 * resuming them on the step back to 0. Sources are held as plain pointers, so an owner must remove
 * its pair before the objects go away.
 */
#include "parly_app/settings_window/hotkey_recording_pause.h"

#include <algorithm>

namespace parly::app {

void HotkeyRecordingPause::addSource(platform::IGlobalHotkeys* hotkeys, platform::IRawKeyEvents* rawKeys) {
  if (!hotkeys && !rawKeys) return;
  sources_.emplace_back(hotkeys, rawKeys);
  if (!paused()) return;
  if (hotkeys) hotkeys->setSuspended(true);
  if (rawKeys) rawKeys->setSuspended(true);
}

void HotkeyRecordingPause::removeSource(platform::IGlobalHotkeys* hotkeys, platform::IRawKeyEvents* rawKeys) {
  // Matches the pair as a whole, so pass the same two pointers as to addSource.
  std::erase(sources_, std::pair{hotkeys, rawKeys});
}

void HotkeyRecordingPause::recordingChanged(bool recording) {
  if (recording) {
    if (recorders_++ == 0) apply(true);
    return;
  }
  if (recorders_ == 0) return;
  if (--recorders_ == 0) apply(false);
}

void HotkeyRecordingPause::apply(bool suspended) {
  for (const auto& [hotkeys, rawKeys] : sources_) {
    if (hotkeys) hotkeys->setSuspended(suspended);
    if (rawKeys) rawKeys->setSuspended(suspended);
  }
}

HotkeyRecordingPause& HotkeyRecordingPause::shared() {
  static HotkeyRecordingPause pause;
  return pause;
}

}  // namespace parly::app
