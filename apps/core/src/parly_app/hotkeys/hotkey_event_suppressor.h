// System-wide triggers for shortcut entries: an entry bound to a key with modifiers becomes an
// exclusive hot key (an X key grab, which no other application sees), an entry bound to a double
// tap of a modifier is recognised from the raw key events. Both fire on release. Triggers reach
// `onHotkey` with the entry id later, on the main thread; the suppressor never interprets the entry.
//
// Privacy: the raw key listener sees every key the user types. It logs only lines about the
// shortcuts' own keys, never another key or a count of keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parly_app/hotkeys/hotkey_gesture.h"
#include "parly_app/hotkeys/modifier_gesture_detector.h"
#include "parly_app/hotkeys/shortcut_binding.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/clock.h"
#include "parly_platform/hotkeys/global_hotkeys.h"
#include "parly_platform/hotkeys/raw_key_events.h"

namespace parly::app {

class HotkeyEventSuppressor {
 public:
  using Entry = ShortcutBinding;
  struct Registration {
    std::string entryID;
    platform::HotkeyHandle ref = 0;
  };
  struct Match {
    std::string entryID;
    std::int64_t keyCode = 0;
    std::uint32_t modifiers = 0;  // masked with the relevant bits
  };

  HotkeyEventSuppressor(FileLogWriter& log, std::function<void(const std::string&)> onHotkey,
                        platform::IGlobalHotkeys& hotkeys, platform::IRawKeyEvents& rawKeys,
                        platform::IScheduler& scheduler, const platform::IClock& clock);
  ~HotkeyEventSuppressor();
  HotkeyEventSuppressor(const HotkeyEventSuppressor&) = delete;
  HotkeyEventSuppressor& operator=(const HotkeyEventSuppressor&) = delete;

  // Serves these entries (the caller passes the enabled ones) in place of the earlier ones; returns
  // the ids it claims: the gesture entries and the successfully grabbed key entries.
  std::set<std::string> update(const std::vector<Entry>& entries);
  void stop();

  // The modifier word of a raw key event: the Carbon bits and the device-side bits.
  static std::uint32_t carbonModifiers(const platform::RawKeyEvent& event);

  // One raw key event; the raw key stream calls it.
  void handleKeyEvent(const platform::RawKeyEvent& event);

  const std::vector<Registration>& registrations() const { return registrations_; }
  const std::vector<Match>& matches() const { return matches_; }
  const std::vector<ModifierGestureRegistration>& gestureRegistrations() const { return gestureRegistrations_; }
  bool tapInstalled() const { return tap_.has_value(); }
  int tapLogCount() const { return tapLogCount_; }

 private:
  void startTap();
  void tapLog(std::string line);
  void deliver(const std::string& entryID);
  bool grabbed(const std::string& entryID) const;
  double seconds() const;

  std::vector<Registration> registrations_;
  std::vector<Match> matches_;
  std::vector<ModifierGestureRegistration> gestureRegistrations_;
  ModifierGestureDetector gestureDetector_;
  std::map<std::int64_t, std::string> pressedEntryByKeyCode_;
  std::optional<platform::RawKeyListenerId> tap_;
  int tapLogCount_ = 0;
  FileLogWriter& log_;
  std::function<void(const std::string&)> onHotkey_;
  platform::IGlobalHotkeys& hotkeys_;
  platform::IRawKeyEvents& rawKeys_;
  platform::IScheduler& scheduler_;
  const platform::IClock& clock_;
};

}  // namespace parly::app
