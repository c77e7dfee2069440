// The virtual keyboard's keymaps, compiled by xkbcommon as a compositor compiles them, and the
// keyboard without a compositor.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include "parly_testing/scratch.h"
#include "parly_wayland/toplevels.h"
#include "parly_wayland/virtual_keyboard.h"

namespace parly::wayland {
namespace {

// Covers a plain letter, a character outside ASCII, one beyond the 16-bit range, a line break and
// an editing key, on keycodes 9 to 13.
TEST(WaylandKeymapTest, TheKeymapCompilesWithOneKeyPerKeysym) {
  const std::vector<std::uint32_t> keysyms{keysym_for_typed_code_point(U'a'), keysym_for_typed_code_point(U'€'),
                                           keysym_for_typed_code_point(U'😀'), keysym_for_typed_code_point(U'\n'),
                                           XKB_KEY_BackSpace};
  EXPECT_EQ(keysyms[3], static_cast<std::uint32_t>(XKB_KEY_Return));
  // Without default include paths the keymap text has to stand on its own.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  ASSERT_NE(context, nullptr);
  xkb_keymap* keymap = xkb_keymap_new_from_string(context, virtual_keymap_text(keysyms).c_str(),
                                                  XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr) << virtual_keymap_text(keysyms);
  xkb_state* state = xkb_state_new(keymap);
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    // Reading the symbol back by keycode checks the order as well as the names written into the
    // text.
    EXPECT_EQ(xkb_state_key_get_one_sym(state, static_cast<xkb_keycode_t>(9 + i)), keysyms[i]) << i;
  }
  // Shift and Control held (the paste) leave the key's symbol as it is.
  const auto shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  const auto control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
  // The keyboard's Shift and Control masks, 1 and 4, rely on these two positions.
  EXPECT_EQ(shift, 0u);
  EXPECT_EQ(control, 2u);
  // Holds mask 5, the one a terminal paste sends; the single-level key type must still yield the
  // first keysym.
  xkb_state_update_mask(state, (1u << shift) | (1u << control), 0, 0, 0, 0, 0);
  EXPECT_EQ(xkb_state_key_get_one_sym(state, 9), keysyms[0]);
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

TEST(VirtualKeyboardWithoutCompositorTest, NothingToConnectToMeansUnavailableAndEveryKeyFails) {
  // An absolute path is used as the socket's name directly, so connecting fails whatever
  // compositor the test machine runs.
  parly_testing::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  VirtualKeyboard keys;
  EXPECT_FALSE(keys.connected());
  EXPECT_FALSE(keys.available());
  EXPECT_FALSE(keys.type_text(U"x").has_value());
  EXPECT_FALSE(keys.backspace(1).has_value());
  ASSERT_FALSE(keys.paste(false).has_value());
  // The reason is the one State starts with, as the constructor returns before setting another.
  EXPECT_EQ(keys.paste(false).error().chain(), "no Wayland compositor to connect to");
  // The window list has no manager in this case, so active() returns nothing without attempting a
  // round trip.
  ToplevelList windows;
  EXPECT_FALSE(windows.available());
  EXPECT_FALSE(windows.active().has_value());
}

}  // namespace
}  // namespace parly::wayland
