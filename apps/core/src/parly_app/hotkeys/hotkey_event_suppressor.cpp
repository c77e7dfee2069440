// Exclusive grabs and the raw-key "tap". On X11 a key the grab could not take cannot be swallowed:
// the raw events still trigger it, and it also reaches the focused application.
#include "parly_app/hotkeys/hotkey_event_suppressor.h"

#include <string_view>

namespace parly::app {
namespace {

// Counts over the life of the object, since stop() leaves tapLogCount_ alone. Lines that update()
// and startTap() write directly are not limited.
constexpr int kTapLogLimit = 40;

std::string num(std::int64_t v) {
  return std::to_string(v);
}

}  // namespace

HotkeyEventSuppressor::HotkeyEventSuppressor(FileLogWriter& log, std::function<void(const std::string&)> onHotkey,
                                             platform::IGlobalHotkeys& hotkeys, platform::IRawKeyEvents& rawKeys,
                                             platform::IScheduler& scheduler, const platform::IClock& clock)
    : log_(log),
      onHotkey_(std::move(onHotkey)),
      hotkeys_(hotkeys),
      rawKeys_(rawKeys),
      scheduler_(scheduler),
      clock_(clock) {}

// The grab callbacks and the raw key listener capture `this`, so they have to be withdrawn before
// the members go.
HotkeyEventSuppressor::~HotkeyEventSuppressor() {
  stop();
}

std::uint32_t HotkeyEventSuppressor::carbonModifiers(const platform::RawKeyEvent& event) {
  // Keeps the bits of kCarbonRelevantModifierMask plus 0x1, 0x8, 0x10 and 0x2000, which tell left
  // from right for the gestures. Carbon's Caps Lock bit, 0x400, is dropped, so it cannot spoil a
  // match.
  return event.modifierWord & 0x23B19;
}

std::set<std::string> HotkeyEventSuppressor::update(const std::vector<Entry>& entries) {
  // The old grabs go first, so that a combination that stays in the list can be grabbed again. A
  // key held at this moment is no longer remembered as pressed.
  stop();
  std::vector<Match> candidates;
  for (const auto& e : entries) {
    // Both codes must be present, though the modifiers may be 0. An entry that also has a gesture
    // ends up in both lists.
    if (e.carbonKeyCode && e.carbonModifiers) {
      candidates.push_back(
          Match{e.id, *e.carbonKeyCode, relevantCarbonModifiers(static_cast<std::uint32_t>(*e.carbonModifiers))});
    }
  }
  for (const auto& e : entries) {
    if (e.gesture) gestureRegistrations_.push_back(ModifierGestureRegistration{e.id, e.gesture->modifier});
  }
  // Set before startTap(), which logs them. A candidate stays here even when its grab succeeds
  // later; grabbed() sorts that out for each event.
  matches_ = candidates;
  if (candidates.empty() && gestureRegistrations_.empty()) return {};

  startTap();
  std::set<std::string> claimed;
  for (const auto& g : gestureRegistrations_) claimed.insert(g.entryID);

  if (!candidates.empty()) {
    if (!hotkeys_.available()) {
      log_.writeLine("hotkey suppressor unavailable: missing event dispatcher");
    } else {
      int registered = 0;
      for (const auto& c : candidates) {
        const std::string id = c.entryID;
        auto ref = hotkeys_.registerHotkey(c.keyCode, c.modifiers, [this, id] { deliver(id); });
        if (ref) {
          registrations_.push_back(Registration{id, *ref});
          claimed.insert(id);
          ++registered;
        } else {
          // The id is missing from the returned set, but its match stays, and handleKeyEvent()
          // serves it because grabbed() is false.
          log_.writeLine("hotkey suppressor exclusive registration failed id=" + id + " keyCode=" + num(c.keyCode) +
                         " modifiers=" + num(c.modifiers) + " status=" + num(ref.error().status));
        }
      }
      if (registered > 0) log_.writeLine("hotkey suppressor enabled exclusive count=" + num(registered));
      if (!gestureRegistrations_.empty()) {
        log_.writeLine("hotkey suppressor enabled gesture count=" +
                       num(static_cast<std::int64_t>(gestureRegistrations_.size())));
      }
    }
  }
  return claimed;
}

void HotkeyEventSuppressor::stop() {
  for (const auto& r : registrations_) hotkeys_.unregisterHotkey(r.ref);
  registrations_.clear();
  matches_.clear();
  gestureRegistrations_.clear();
  gestureDetector_.states.clear();
  pressedEntryByKeyCode_.clear();
  if (tap_) {
    rawKeys_.removeListener(*tap_);
    tap_.reset();
  }
}

void HotkeyEventSuppressor::startTap() {
  if (tap_) return;
  auto id = rawKeys_.addListener([this](const platform::RawKeyEvent& e) { handleKeyEvent(e); });
  // The grabs do not depend on the listener. `tap_` stays empty, so the next update() with
  // something to serve tries again.
  if (!id) {
    log_.writeLine("hotkey suppressor tap unavailable: failed to create event tap");
    return;
  }
  tap_ = *id;
  std::string list;
  for (const auto& m : matches_) {
    if (!list.empty()) list += ",";
    list += m.entryID + ":" + num(m.keyCode) + ":" + num(m.modifiers);
  }
  log_.writeLine("hotkey suppressor tap enabled label=xi2 matches=" + list);
}

bool HotkeyEventSuppressor::grabbed(const std::string& entryID) const {
  for (const auto& r : registrations_) {
    if (r.entryID == entryID) return true;
  }
  return false;
}

double HotkeyEventSuppressor::seconds() const {
  return std::chrono::duration<double>(clock_.monotonicNow().time_since_epoch()).count();
}

// Runs `onHotkey` as a scheduler task of its own, not inside the key callback, so it may call
// update() or stop() without removing a registration that is still being served. The task holds
// copies of the callback and the id: it does not need this object, and stop() does not take it
// back.
void HotkeyEventSuppressor::deliver(const std::string& entryID) {
  scheduler_.schedule(std::chrono::milliseconds(0), [callback = onHotkey_, entryID] {
    if (callback) callback(entryID);
  });
}

void HotkeyEventSuppressor::tapLog(std::string line) {
  if (tapLogCount_ >= kTapLogLimit) return;
  ++tapLogCount_;
  // The task holds a pointer to the log, so the log has to outlive it.
  scheduler_.schedule(std::chrono::milliseconds(0), [log = &log_, line = std::move(line)] { log->writeLine(line); });
}

void HotkeyEventSuppressor::handleKeyEvent(const platform::RawKeyEvent& event) {
  const std::uint32_t word = carbonModifiers(event);
  if (event.modifierKey) {
    if (gestureRegistrations_.empty()) return;
    if (auto id = gestureDetector_.handle(word, seconds(), gestureRegistrations_)) {
      deliver(*id);
      tapLog("hotkey suppressor modifier gesture triggered id=" + *id);
    }
    return;
  }
  // An ordinary key, pressed or released, spoils a tap in progress, so Super+C is not half of a
  // double tap. This comes before the key code check because a key without a code must spoil it
  // too.
  gestureDetector_.cancelActiveModifierTap(word, gestureRegistrations_);
  if (!event.carbonKeyCode) return;
  const std::int64_t key = *event.carbonKeyCode;
  // The side bits go, as they did in update(): left Super gives 0x108, which becomes 0x100 and
  // equals a stored 0x100.
  const std::uint32_t m = relevantCarbonModifiers(word);
  // Grabbed combinations fire through the grab; only the others trigger from the raw events.
  auto findMatch = [&]() -> const Match* {
    for (const auto& match : matches_) {
      if (match.keyCode == key && match.modifiers == m && !grabbed(match.entryID)) return &match;
    }
    return nullptr;
  };
  const std::string suffix = " keyCode=" + num(key) + " modifiers=" + num(word);
  if (event.direction == platform::RawKeyDirection::press) {
    // A held key may repeat its press; the entry recorded first stays and nothing fires until the
    // release.
    if (auto it = pressedEntryByKeyCode_.find(key); it != pressedEntryByKeyCode_.end()) {
      tapLog("hotkey suppressor tap swallowed repeat id=" + it->second + suffix);
      return;
    }
    const Match* match = findMatch();
    if (!match) return;
    pressedEntryByKeyCode_[key] = match->entryID;
    tapLog("hotkey suppressor tap swallowed down id=" + match->entryID + suffix);
    return;
  }
  // Looked up by key code alone, so the order of release does not matter: Super+Space stores 49 on
  // the press, and if Super goes up first, Space is released with modifiers 0 and still fires.
  if (auto it = pressedEntryByKeyCode_.find(key); it != pressedEntryByKeyCode_.end()) {
    const std::string id = it->second;
    pressedEntryByKeyCode_.erase(it);
    deliver(id);
    tapLog("hotkey suppressor tap swallowed up id=" + id + suffix + " action=triggered");
    return;
  }
  // No press was recorded, for instance because Super went down after Space or update() ran in
  // between. The release still fires if the combination matches now.
  const Match* match = findMatch();
  if (!match) return;
  deliver(match->entryID);
  tapLog("hotkey suppressor tap swallowed unmatched up id=" + match->entryID + suffix + " action=triggered");
}

}  // namespace parly::app
