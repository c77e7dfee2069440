// XTest key events, with the spare-keycode remapping for characters the keymap lacks.
#include "parly_platform/desktop/linux/xtest_key_synth.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace parly::platform {

namespace {

// Long enough for a client to take in a keymap change before the keys that need it arrive.
constexpr auto kRemapSettle = std::chrono::milliseconds(60);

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

  void send(unsigned keycode, bool pressed) {
    XTestFakeKeyEvent(display, keycode, pressed ? True : False, CurrentTime);
    if (observer) observer(keycode, pressed);
  }
  void tap(unsigned keycode, bool shift) {
    const unsigned shiftCode = XKeysymToKeycode(display, XK_Shift_L);
    if (shift && shiftCode) send(shiftCode, true);
    send(keycode, true);
    send(keycode, false);
    if (shift && shiftCode) send(shiftCode, false);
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
};

XTestKeySynth::XTestKeySynth() : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (!state_->display) return;
  int event = 0, error = 0, major = 0, minor = 0;
  state_->xtest = XTestQueryExtension(state_->display, &event, &error, &major, &minor);
}

XTestKeySynth::~XTestKeySynth() {
  if (state_->display) XCloseDisplay(state_->display);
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
  // Keys the keymap already has, and the code points that need a spare keycode.
  std::vector<Key> keys(codePoints.size());
  std::vector<std::size_t> unmapped;
  for (std::size_t i = 0; i < codePoints.size(); ++i) {
    const KeySym sym = keysymForCodePoint(codePoints[i]);
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0 && XkbKeycodeToKeysym(d, code, 0, 0) == sym) {
      keys[i] = Key{code, false};
    } else if (code != 0 && XkbKeycodeToKeysym(d, code, 0, 1) == sym) {
      keys[i] = Key{code, true};
    } else {
      unmapped.push_back(i);
    }
  }
  std::size_t next = 0;
  std::size_t done = 0;
  const auto spare = unmapped.empty() ? std::vector<KeyCode>{} : state_->spareKeycodes();
  if (!unmapped.empty() && spare.empty()) return std::unexpected(DesktopFailure{0, "no spare keycode"});
  while (done < codePoints.size()) {
    // One run: every character up to the point where the spare keycodes are used up.
    std::map<char32_t, KeyCode> assigned;
    std::size_t end = done;
    while (end < codePoints.size()) {
      if (next < unmapped.size() && unmapped[next] == end) {
        const char32_t c = codePoints[end];
        if (!assigned.contains(c)) {
          if (assigned.size() == spare.size()) break;
          const KeyCode code = spare[assigned.size()];
          assigned.emplace(c, code);
          state_->mapSpare(code, keysymForCodePoint(c));
        }
        keys[end] = Key{assigned.at(c), false};
        ++next;
      }
      ++end;
    }
    if (!assigned.empty()) {
      XSync(d, False);
      std::this_thread::sleep_for(kRemapSettle);
    }
    for (std::size_t i = done; i < end; ++i) state_->tap(keys[i].keycode, keys[i].shift);
    XSync(d, False);
    if (!assigned.empty()) {
      // The keys must be read with the run's mapping before it goes away.
      std::this_thread::sleep_for(kRemapSettle);
      for (const auto& [c, code] : assigned) state_->mapSpare(code, NoSymbol);
      XSync(d, False);
    }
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
