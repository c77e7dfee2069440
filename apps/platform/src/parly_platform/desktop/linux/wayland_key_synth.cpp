#include "parly_platform/desktop/linux/wayland_key_synth.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace parly::platform {

namespace {

// At most this many distinct keys per keymap; a longer run is typed in parts.
constexpr std::size_t kMaxKeys = 200;
// Every keymap starts with the keys of editing and pasting on the same keycodes: toolkits that
// match their key bindings against the first keymap they saw (GTK 3) still find them.
constexpr std::uint32_t kFixedKeysyms[] = {XKB_KEY_BackSpace, XKB_KEY_Return, XKB_KEY_Tab, XKB_KEY_v};
constexpr std::uint32_t kBackSpaceIndex = 0;
constexpr std::uint32_t kPasteIndex = 3;

std::vector<std::uint32_t> fixedKeysyms() {
  return {std::begin(kFixedKeysyms), std::end(kFixedKeysyms)};
}
constexpr std::uint32_t kFirstKeycode = 9;  // XKB keycode; the protocol speaks evdev codes (8 less)
constexpr std::uint32_t kShiftMask = 1u << 0;
constexpr std::uint32_t kControlMask = 1u << 2;
constexpr std::uint32_t kKeyReleased = 0;
constexpr std::uint32_t kKeyPressed = 1;

std::string keysymName(std::uint32_t keysym) {
  char name[64] = {};
  if (xkb_keysym_get_name(keysym, name, sizeof(name)) <= 0) std::snprintf(name, sizeof(name), "0x%08x", keysym);
  return name;
}

}  // namespace

std::uint32_t keysymForTypedCodePoint(char32_t codePoint) {
  if (codePoint == U'\n' || codePoint == U'\r') return XKB_KEY_Return;
  if (codePoint == U'\t') return XKB_KEY_Tab;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(codePoint));
}

std::string virtualKeymapText(const std::vector<std::uint32_t>& keysyms) {
  std::string codes;
  std::string symbols;
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    const std::string key = "<K" + std::to_string(i) + ">";
    codes += "    " + key + " = " + std::to_string(kFirstKeycode + i) + ";\n";
    symbols += "    key " + key + " { [ " + keysymName(keysyms[i]) + " ] };\n";
  }
  const std::size_t maximum = std::max<std::size_t>(kFirstKeycode + keysyms.size(), kFirstKeycode + 1);
  return "xkb_keymap {\n"
         "  xkb_keycodes \"parly\" {\n    minimum = 8;\n    maximum = " +
         std::to_string(maximum) + ";\n" + codes +
         "  };\n"
         "  xkb_types \"parly\" {\n"
         "    virtual_modifiers NumLock;\n"
         "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
         "  };\n"
         "  xkb_compatibility \"parly\" {\n  };\n"
         "  xkb_symbols \"parly\" {\n" +
         symbols + "  };\n};\n";
}

struct WaylandKeySynth::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  KeyEventObserver observer;
  std::uint32_t time = 0;

  ~State() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* self = static_cast<State*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat) {
      self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !self->manager) {
      self->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
  }
  static void globalRemove(void*, wl_registry*, std::uint32_t) {}

  // Gives the keyboard a keymap with these keysyms on keycodes 9, 10, ...
  bool setKeymap(const std::vector<std::uint32_t>& keysyms) {
    const std::string text = virtualKeymapText(keysyms);
    const int fd = ::memfd_create("parly-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t size = text.size() + 1;
    bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (written) {
      void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      written = map != MAP_FAILED;
      if (written) {
        std::memcpy(map, text.c_str(), size);
        ::munmap(map, size);
      }
    }
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
    ::close(fd);
    return written;
  }

  void key(std::uint32_t index, bool pressed) {
    const std::uint32_t keycode = kFirstKeycode + index;
    zwp_virtual_keyboard_v1_key(keyboard, ++time, keycode - 8, pressed ? kKeyPressed : kKeyReleased);
    if (observer) observer(keycode, pressed);
  }

  // Sends the requests and waits until the compositor has handled them.
  std::expected<void, DesktopFailure> finish() {
    if (wl_display_roundtrip(display) < 0) {
      return std::unexpected(DesktopFailure{-1, "the Wayland connection failed"});
    }
    return {};
  }

  // Types the keys, each the index of a keysym of `keysyms`, with the modifier mask held.
  std::expected<void, DesktopFailure> press(const std::vector<std::uint32_t>& keysyms,
                                            const std::vector<std::uint32_t>& indices, std::uint32_t mods = 0) {
    if (!setKeymap(keysyms)) return std::unexpected(DesktopFailure{-1, "could not make the keymap"});
    if (mods) zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, 0);
    for (const std::uint32_t index : indices) {
      key(index, true);
      key(index, false);
    }
    if (mods) zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
    return finish();
  }
};

WaylandKeySynth::WaylandKeySynth() : state_(std::make_unique<State>()) {
  state_->display = wl_display_connect(nullptr);
  if (!state_->display) return;
  static const wl_registry_listener listener{&State::global, &State::globalRemove};
  state_->registry = wl_display_get_registry(state_->display);
  wl_registry_add_listener(state_->registry, &listener, state_.get());
  if (wl_display_roundtrip(state_->display) < 0 || !state_->seat || !state_->manager) return;
  state_->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(state_->manager, state_->seat);
  // A compositor that refuses the keyboard ends the connection with an error.
  if (wl_display_roundtrip(state_->display) < 0) {
    zwp_virtual_keyboard_v1_destroy(state_->keyboard);
    state_->keyboard = nullptr;
  }
}

WaylandKeySynth::~WaylandKeySynth() = default;

bool WaylandKeySynth::available() const {
  return state_->keyboard != nullptr && wl_display_get_error(state_->display) == 0;
}

std::expected<void, DesktopFailure> WaylandKeySynth::typeText(const std::u32string& codePoints) {
  if (!available()) return std::unexpected(DesktopFailure{-1, "no Wayland virtual keyboard"});
  std::size_t at = 0;
  while (at < codePoints.size()) {
    std::vector<std::uint32_t> keysyms = fixedKeysyms();
    std::map<std::uint32_t, std::uint32_t> indexOf;
    for (std::uint32_t i = 0; i < keysyms.size(); ++i) indexOf[keysyms[i]] = i;
    std::vector<std::uint32_t> indices;
    for (; at < codePoints.size(); ++at) {
      const std::uint32_t keysym = keysymForTypedCodePoint(codePoints[at]);
      if (keysym == XKB_KEY_NoSymbol) continue;
      auto found = indexOf.find(keysym);
      if (found == indexOf.end()) {
        if (keysyms.size() == kMaxKeys) break;
        found = indexOf.emplace(keysym, static_cast<std::uint32_t>(keysyms.size())).first;
        keysyms.push_back(keysym);
      }
      indices.push_back(found->second);
    }
    if (indices.empty()) continue;
    if (auto sent = state_->press(keysyms, indices); !sent) return sent;
  }
  return {};
}

std::expected<void, DesktopFailure> WaylandKeySynth::backspace(int count) {
  if (!available()) return std::unexpected(DesktopFailure{-1, "no Wayland virtual keyboard"});
  if (count <= 0) return {};
  return state_->press(fixedKeysyms(), std::vector<std::uint32_t>(static_cast<std::size_t>(count), kBackSpaceIndex));
}

std::expected<void, DesktopFailure> WaylandKeySynth::paste(bool terminal) {
  if (!available()) return std::unexpected(DesktopFailure{-1, "no Wayland virtual keyboard"});
  return state_->press(fixedKeysyms(), {kPasteIndex}, terminal ? kControlMask | kShiftMask : kControlMask);
}

void WaylandKeySynth::setKeyEventObserver(KeyEventObserver observer) {
  state_->observer = std::move(observer);
}

}  // namespace parly::platform
