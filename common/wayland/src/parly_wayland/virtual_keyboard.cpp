/*
 * Types text, backspaces and the paste shortcut through a virtual keyboard whose keymap is written
 * anew for each run of keys. The constructor connects, finds the seat and the manager, and creates
 * the keyboard, recording a reason if a step fails. type_text(), backspace() and paste() build a
 * list of keysyms and indices into it and hand both to State::press(). That sends the keymap, then
 * the keys, and waits for a round trip. Every list begins with the same fixed keysyms, so the
 * index constants hold in all of them.
 */
#include "parly_wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <map>

#include "parly_wayland/connection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace parly::wayland {

namespace {

// At most this many distinct keys per keymap; a longer run is typed in parts.
constexpr std::size_t kMaxKeys = 200;
// Every keymap starts with the keys of editing and pasting on the same keycodes: toolkits that
// match their key bindings against the first keymap they saw (GTK 3) still find them. The paste
// holds real Control and Shift keys, as a keyboard does: GTK 3 takes a key binding with Control
// only from a keymap whose Control modifier has a key.
constexpr std::uint32_t kFixedKeysyms[] = {XKB_KEY_BackSpace, XKB_KEY_Return,    XKB_KEY_Tab,
                                           XKB_KEY_v,         XKB_KEY_Control_L, XKB_KEY_Shift_L};
// Positions in kFixedKeysyms; reordering that table means changing these with it.
constexpr std::uint32_t kBackSpaceIndex = 0;
constexpr std::uint32_t kPasteIndex = 3;
constexpr std::uint32_t kControlIndex = 4;
constexpr std::uint32_t kShiftIndex = 5;

// A fresh copy each time, as type_text() appends the characters of its text to it.
std::vector<std::uint32_t> fixedKeysyms() {
  return {std::begin(kFixedKeysyms), std::end(kFixedKeysyms)};
}
constexpr std::uint32_t kFirstKeycode = 9;  // XKB keycode; the protocol speaks evdev codes (8 less)
// XKB's real modifiers have fixed places, Shift at bit 0 and Control at bit 2, so the masks are 1
// and 4.
constexpr std::uint32_t kShiftMask = 1u << 0;
constexpr std::uint32_t kControlMask = 1u << 2;
constexpr std::uint32_t kKeyReleased = 0;
constexpr std::uint32_t kKeyPressed = 1;

std::string keysymName(std::uint32_t keysym) {
  char name[64] = {};
  // The keymap syntax also accepts a keysym as a hexadecimal number, so one without a name can
  // still be written.
  if (xkb_keysym_get_name(keysym, name, sizeof(name)) <= 0) std::snprintf(name, sizeof(name), "0x%08x", keysym);
  return name;
}

}  // namespace

std::uint32_t keysym_for_typed_code_point(char32_t code_point) {
  // Handled before the general conversion, which would give a line feed the Linefeed keysym
  // instead of the Return key that applications expect.
  if (code_point == U'\n' || code_point == U'\r') return XKB_KEY_Return;
  if (code_point == U'\t') return XKB_KEY_Tab;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(code_point));
}

// The position in the list decides the keycode: for { a, Return } the keys are <K0> = 9 and <K1> =
// 10. Duplicates are not merged here; type_text() does that with its index map.
std::string virtual_keymap_text(const std::vector<std::uint32_t>& keysyms) {
  std::string codes;
  std::string symbols;
  std::string modifiers;
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    const std::string key = "<K" + std::to_string(i) + ">";
    codes += "    " + key + " = " + std::to_string(kFirstKeycode + i) + ";\n";
    symbols += "    key " + key + " { [ " + keysymName(keysyms[i]) + " ] };\n";
    // A keysym alone does not tie a key to a modifier; the modifier_map line does.
    if (keysyms[i] == XKB_KEY_Control_L || keysyms[i] == XKB_KEY_Control_R) {
      modifiers += "    modifier_map Control { " + key + " };\n";
    } else if (keysyms[i] == XKB_KEY_Shift_L || keysyms[i] == XKB_KEY_Shift_R) {
      modifiers += "    modifier_map Shift { " + key + " };\n";
    }
  }
  // One above the last keycode in use, and at least 10 so that an empty list still gives a valid
  // range. With the full 200 keys it is 209, under the limit of 255 that X11 clients have.
  const std::size_t maximum = std::max<std::size_t>(kFirstKeycode + keysyms.size(), kFirstKeycode + 1);
  // The single-level type ignores modifiers, so a held Shift or Control never changes a key's
  // symbol. The compatibility section defines nothing, which is why press() sends the modifier
  // state itself.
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
         symbols + modifiers + "  };\n};\n";
}

struct VirtualKeyboard::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  KeyObserver observer;
  // A counter in place of a clock: each key event gets a higher timestamp than the one before.
  std::uint32_t time = 0;
  std::chrono::milliseconds bound{kRoundTripBound};
  // Why there is no keyboard, when there is none.
  std::string unavailable = "no Wayland compositor to connect to";

  // Proxies are destroyed before the connection they belong to.
  ~State() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  // Takes the first seat and the first manager announced; on a desktop with several seats the
  // others are ignored.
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
    const std::string text = virtual_keymap_text(keysyms);
    const int fd = ::memfd_create("parly-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    // One byte more for the terminating NUL, which the size sent to the compositor includes.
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
    // The request holds its own duplicate of the descriptor, so closing ours below does not
    // disturb it.
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
    ::close(fd);
    return written;
  }

  // The index is a position in the keymap sent last. Index 0 is XKB keycode 9, which goes out as
  // 1, while the observer is told 9.
  void key(std::uint32_t index, bool pressed) {
    const std::uint32_t keycode = kFirstKeycode + index;
    zwp_virtual_keyboard_v1_key(keyboard, ++time, keycode - 8, pressed ? kKeyPressed : kKeyReleased);
    if (observer) observer(keycode, pressed);
  }

  // Sends the requests and waits until the compositor has handled them.
  std::expected<void, Error> finish() {
    if (!roundtrip_within(display, bound)) {
      return std::unexpected(Error("the Wayland compositor did not take the keys"));
    }
    return {};
  }

  // Types the keys, each the index of a keysym of `keysyms`, with the modifier mask held.
  std::expected<void, Error> press(const std::vector<std::uint32_t>& keysyms, const std::vector<std::uint32_t>& indices,
                                   std::uint32_t mods = 0) {
    // The keymap has to come first: the protocol refuses keys from a keyboard without one, and the
    // indices mean nothing under the previous one.
    if (!setKeymap(keysyms)) return std::unexpected(Error("could not make the keymap"));
    // The modifier keys go down first and up last, and the state they make is sent with them.
    if (mods & kControlMask) key(kControlIndex, true);
    if (mods & kShiftMask) key(kShiftIndex, true);
    if (mods) zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, 0);
    for (const std::uint32_t index : indices) {
      key(index, true);
      key(index, false);
    }
    if (mods & kShiftMask) key(kShiftIndex, false);
    if (mods & kControlMask) key(kControlIndex, false);
    if (mods) zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
    return finish();
  }
};

VirtualKeyboard::VirtualKeyboard(std::chrono::milliseconds bound) : state_(std::make_unique<State>()) {
  state_->bound = bound;
  state_->display = wl_display_connect(nullptr);
  if (!state_->display) return;
  static const wl_registry_listener listener{&State::global, &State::globalRemove};
  state_->registry = wl_display_get_registry(state_->display);
  wl_registry_add_listener(state_->registry, &listener, state_.get());
  if (!roundtrip_within(state_->display, bound)) {
    state_->unavailable = "the Wayland compositor did not answer";
    return;
  }
  if (!state_->manager) {
    state_->unavailable = "the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)";
    return;
  }
  if (!state_->seat) {
    state_->unavailable = "the compositor has no seat";
    return;
  }
  state_->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(state_->manager, state_->seat);
  // A compositor that refuses the keyboard ends the connection with an error.
  if (!roundtrip_within(state_->display, bound)) {
    zwp_virtual_keyboard_v1_destroy(state_->keyboard);
    // Marks the keyboard as unavailable, so that later calls return the reason set below.
    state_->keyboard = nullptr;
    state_->unavailable = "the compositor refused a virtual keyboard";
  }
}

VirtualKeyboard::~VirtualKeyboard() = default;

bool VirtualKeyboard::connected() const {
  return state_->display != nullptr;
}

bool VirtualKeyboard::available() const {
  // The keyboard is null whenever there is no connection, so the error query is not made on a null
  // display.
  return state_->keyboard != nullptr && wl_display_get_error(state_->display) == 0;
}

// The text applies only while available() is false. An existing keyboard with a connection error
// means the failure came after a good start, for which no reason was stored.
Error VirtualKeyboard::unavailable_reason() const {
  if (state_->keyboard != nullptr && wl_display_get_error(state_->display) != 0)
    return Error("the Wayland connection failed");
  return Error(state_->unavailable);
}

std::expected<void, Error> VirtualKeyboard::type_text(const std::u32string& code_points) {
  if (!available()) return std::unexpected(unavailable_reason());
  std::size_t at = 0;
  // Each pass types as much as one keymap can hold. The six fixed keysyms count towards the 200,
  // leaving room for 194 others; text needing 195 others takes two passes.
  while (at < code_points.size()) {
    std::vector<std::uint32_t> keysyms = fixedKeysyms();
    std::map<std::uint32_t, std::uint32_t> indexOf;
    // Lets the text reuse the fixed keys: a "v" becomes index 3 and a line break index 1, with no
    // second key for either.
    for (std::uint32_t i = 0; i < keysyms.size(); ++i) indexOf[keysyms[i]] = i;
    std::vector<std::uint32_t> indices;
    for (; at < code_points.size(); ++at) {
      const std::uint32_t keysym = keysym_for_typed_code_point(code_points[at]);
      // Characters without a keysym are left out silently and the rest is still typed.
      if (keysym == XKB_KEY_NoSymbol) continue;
      auto found = indexOf.find(keysym);
      if (found == indexOf.end()) {
        // Leaves the loop without advancing, so this character is the first one of the next
        // keymap. A full keymap still accepts characters it already has.
        if (keysyms.size() == kMaxKeys) break;
        found = indexOf.emplace(keysym, static_cast<std::uint32_t>(keysyms.size())).first;
        keysyms.push_back(keysym);
      }
      indices.push_back(found->second);
    }
    // Happens only when the rest of the text has no keysyms; the position is then at the end and
    // the outer loop stops.
    if (indices.empty()) continue;
    // A failure ends the typing here, but the parts sent before it are not taken back.
    if (auto sent = state_->press(keysyms, indices); !sent) return sent;
  }
  return {};
}

std::expected<void, Error> VirtualKeyboard::backspace(int count) {
  if (!available()) return std::unexpected(unavailable_reason());
  // Nothing to delete counts as success, though only on a working keyboard, since that is checked
  // first.
  if (count <= 0) return {};
  return state_->press(fixedKeysyms(), std::vector<std::uint32_t>(static_cast<std::size_t>(count), kBackSpaceIndex));
}

std::expected<void, Error> VirtualKeyboard::paste(bool terminal) {
  if (!available()) return std::unexpected(unavailable_reason());
  return state_->press(fixedKeysyms(), {kPasteIndex}, terminal ? kControlMask | kShiftMask : kControlMask);
}

// Replaces the earlier observer; an empty function turns the reports off. It is called on the
// typing thread, in the middle of sending, once for each press and release.
void VirtualKeyboard::set_key_observer(KeyObserver observer) {
  state_->observer = std::move(observer);
}

}  // namespace parly::wayland
