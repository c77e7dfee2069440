// XTest key events, with the spare-keycode remapping for characters the keymap lacks.
#include "parly_platform/desktop/linux/xtest_key_synth.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "parly_desktop/xtest_keys.h"

namespace parly::platform {

namespace {

// How long the server may take to announce a keymap change of ours; only a stuck server hits it.
constexpr auto kMappingNotifyBound = std::chrono::milliseconds(1000);

}  // namespace

unsigned long keysymForCodePoint(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c >= 0x20 && c <= 0xFF) return c;
  return 0x01000000UL + c;
}

struct XTestKeySynth::State {
  Display* display = nullptr;
  bool xtest = false;
  KeyEventObserver observer;

  void tap(unsigned keycode, bool shift) {
    const unsigned shiftCode = XKeysymToKeycode(display, XK_Shift_L);
    const bool held = shift && shiftCode;
    parly::desktop::press_chord(display, std::span<const unsigned>(&shiftCode, held ? 1 : 0), keycode, observer);
  }
  std::vector<KeyCode> spareKeycodes() {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    std::vector<KeyCode> spare;
    if (!map) return spare;
    for (int code = minCode; code <= maxCode; ++code) {
      bool empty = true;
      for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
    return spare;
  }
  void mapSpare(KeyCode code, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display, code, 2, syms, 1);
  }
  // Waits until the server announces the change of `code`'s mapping (bounded): from then on every
  // client gets its keymap notice before any key we send next.
  bool waitForMappingNotify(KeyCode code) {
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + kMappingNotifyBound;
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MappingNotify) continue;
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingKeyboard && event.xmapping.first_keycode <= code &&
            code < event.xmapping.first_keycode + event.xmapping.count)
          return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }
  // Puts every spare keycode we mapped back to no keysym.
  void releaseSpares() {
    if (mapped.empty()) return;
    KeyCode last = 0;
    for (const auto& [c, entry] : mapped) {
      mapSpare(entry.code, NoSymbol);
      last = entry.code;
    }
    mapped.clear();
    (void)waitForMappingNotify(last);
  }

  // Spare keycodes stay mapped to their characters until they are needed for others or the synth
  // goes: a client reads the keymap when it takes in the notice, which under load can be long
  // after the keys were sent, and must still find the characters there.
  struct Mapped {
    KeyCode code = 0;
    std::uint64_t lastUse = 0;
  };
  std::map<char32_t, Mapped> mapped;
  std::uint64_t uses = 0;
};

XTestKeySynth::XTestKeySynth() : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (!state_->display) return;
  state_->xtest = parly::desktop::has_xtest(state_->display);
}

XTestKeySynth::~XTestKeySynth() {
  if (!state_->display) return;
  state_->releaseSpares();
  XCloseDisplay(state_->display);
}

bool XTestKeySynth::available() const {
  return state_->display != nullptr && state_->xtest;
}

void XTestKeySynth::setKeyEventObserver(KeyEventObserver observer) {
  state_->observer = std::move(observer);
}

std::expected<void, DesktopFailure> XTestKeySynth::typeText(const std::u32string& codePoints) {
  if (!available()) return std::unexpected(DesktopFailure{0, "no X display with XTEST"});
  Display* d = state_->display;
  struct Key {
    unsigned keycode = 0;
    bool shift = false;
  };
  // The keycodes of ours: the unmapped ones, and those still mapped from earlier texts.
  std::vector<KeyCode> ours = state_->spareKeycodes();
  for (const auto& [c, entry] : state_->mapped) ours.push_back(entry.code);
  std::sort(ours.begin(), ours.end());
  ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
  const auto isOurs = [&](KeyCode code) { return std::binary_search(ours.begin(), ours.end(), code); };
  // Keys the keymap already has, and the code points that need a keycode of ours.
  std::vector<Key> keys(codePoints.size());
  std::vector<std::size_t> unmapped;
  for (std::size_t i = 0; i < codePoints.size(); ++i) {
    const KeySym sym = keysymForCodePoint(codePoints[i]);
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0 && !isOurs(code) && XkbKeycodeToKeysym(d, code, 0, 0) == sym) {
      keys[i] = Key{code, false};
    } else if (code != 0 && !isOurs(code) && XkbKeycodeToKeysym(d, code, 0, 1) == sym) {
      keys[i] = Key{code, true};
    } else {
      unmapped.push_back(i);
    }
  }
  if (!unmapped.empty() && ours.empty()) return std::unexpected(DesktopFailure{0, "no spare keycode"});

  std::size_t next = 0;
  std::size_t done = 0;
  while (done < codePoints.size()) {
    // One run: every character up to the point where the keycodes of ours are used up.
    std::set<KeyCode> inRun;
    std::optional<KeyCode> lastChanged;
    std::size_t end = done;
    while (end < codePoints.size()) {
      if (next < unmapped.size() && unmapped[next] == end) {
        const char32_t c = codePoints[end];
        auto found = state_->mapped.find(c);
        if (found == state_->mapped.end()) {
          // A free keycode, else the one of ours unused for longest and not needed in this run.
          std::set<KeyCode> taken;
          for (const auto& [other, entry] : state_->mapped) taken.insert(entry.code);
          std::optional<KeyCode> code;
          for (const KeyCode k : ours) {
            if (!taken.contains(k)) {
              code = k;
              break;
            }
          }
          if (!code) {
            auto oldest = state_->mapped.end();
            for (auto it = state_->mapped.begin(); it != state_->mapped.end(); ++it) {
              if (inRun.contains(it->second.code)) continue;
              if (oldest == state_->mapped.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
            }
            if (oldest == state_->mapped.end()) break;
            code = oldest->second.code;
            state_->mapped.erase(oldest);
          }
          state_->mapSpare(*code, keysymForCodePoint(c));
          lastChanged = *code;
          found = state_->mapped.emplace(c, State::Mapped{*code, 0}).first;
        }
        found->second.lastUse = ++state_->uses;
        inRun.insert(found->second.code);
        keys[end] = Key{found->second.code, false};
        ++next;
      }
      ++end;
    }
    if (end == done) return std::unexpected(DesktopFailure{0, "no spare keycode"});
    if (lastChanged && !state_->waitForMappingNotify(*lastChanged))
      return std::unexpected(DesktopFailure{0, "keymap change not announced"});
    for (std::size_t i = done; i < end; ++i) state_->tap(keys[i].keycode, keys[i].shift);
    XSync(d, False);
    done = end;
  }
  return {};
}

std::expected<void, DesktopFailure> XTestKeySynth::backspace(int count) {
  if (!available()) return std::unexpected(DesktopFailure{0, "no X display with XTEST"});
  const KeyCode code = XKeysymToKeycode(state_->display, XK_BackSpace);
  if (code == 0) return std::unexpected(DesktopFailure{0, "no BackSpace key"});
  for (int i = 0; i < count; ++i) state_->tap(code, false);
  XSync(state_->display, False);
  return {};
}

}  // namespace parly::platform
