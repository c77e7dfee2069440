#include <gtest/gtest.h>

#include "parly_platform/hotkeys/key_codes.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <vector>

namespace parly::platform {
namespace {

TEST(KeyCodesTest, NamedKeysMapBothWays) {
  struct Case {
    std::int64_t carbon;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {0x00, XK_a},        {0x28, XK_k},         {0x1D, XK_0},         {49, XK_space},   {36, XK_Return},
      {48, XK_Tab},        {51, XK_BackSpace},   {53, XK_Escape},      {117, XK_Delete}, {0x73, XK_Home},
      {0x77, XK_End},      {0x74, XK_Page_Up},   {0x79, XK_Page_Down}, {123, XK_Left},   {124, XK_Right},
      {125, XK_Down},      {126, XK_Up},         {0x7A, XK_F1},        {0x5A, XK_F20},   {0x52, XK_KP_0},
      {0x4C, XK_KP_Enter}, {0x2A, XK_backslash}, {0x32, XK_grave},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keysymForCarbonKeyCode(c.carbon), c.keysym) << c.carbon;
    EXPECT_EQ(carbonKeyCodeForKeysym(c.keysym), c.carbon) << c.carbon;
  }
  EXPECT_EQ(carbonKeyCodeForKeysym(XK_K), 0x28);
}

TEST(KeyCodesTest, CodesOutsideTheTableHaveNoKeysym) {
  EXPECT_FALSE(keysymForCarbonKeyCode(0x0A));  // the ISO section key
  EXPECT_FALSE(keysymForCarbonKeyCode(-1));
  EXPECT_FALSE(keysymForCarbonKeyCode(std::int64_t{1} << 33));
  EXPECT_FALSE(carbonKeyCodeForKeysym(XK_Control_L));
}

TEST(KeyCodesTest, CarbonModifiersBecomeServerMasks) {
  const XModifierBits bits{Mod1Mask, Mod4Mask, Mod2Mask};
  EXPECT_EQ(xModifierMaskForCarbon(0x100, bits), Mod4Mask);
  EXPECT_EQ(xModifierMaskForCarbon(0x800, bits), Mod1Mask);
  EXPECT_EQ(xModifierMaskForCarbon(0x1000 | 0x200, bits), unsigned{ControlMask | ShiftMask});
  // Device-side bits and bits outside the relevant ones do not count.
  EXPECT_EQ(xModifierMaskForCarbon(0x1000 | 0x1 | 0x2000, bits), unsigned{ControlMask});
  EXPECT_FALSE(xModifierMaskForCarbon(0x20000 | 0x100, bits));
  EXPECT_FALSE(xModifierMaskForCarbon(0x100, XModifierBits{Mod1Mask, 0, Mod2Mask}));
}

TEST(KeyCodesTest, LockVariantsCoverCapsAndNumLock) {
  unsigned out[4];
  ASSERT_EQ(lockVariants(ControlMask, XModifierBits{Mod1Mask, Mod4Mask, Mod2Mask}, out), 4);
  EXPECT_EQ(out[0], unsigned{ControlMask});
  EXPECT_EQ(out[1], unsigned{ControlMask | LockMask});
  EXPECT_EQ(out[2], unsigned{ControlMask | Mod2Mask});
  EXPECT_EQ(out[3], unsigned{ControlMask | LockMask | Mod2Mask});
  EXPECT_EQ(lockVariants(ControlMask, XModifierBits{Mod1Mask, Mod4Mask, 0}, out), 2);
}

TEST(KeyCodesTest, ModifierWordFromPressedKeys) {
  struct Case {
    std::vector<std::uint32_t> keys;
    std::uint32_t word;
  };
  const Case cases[] = {
      {{}, 0},
      {{XK_Control_L}, 0x1001},
      {{XK_Control_R}, 0x3000},
      {{XK_Control_L, XK_Control_R}, 0x3001},
      {{XK_Super_L}, 0x108},
      {{XK_Super_R}, 0x110},
      {{XK_Alt_L}, 0x800},
      {{XK_Shift_R}, 0x200},
      {{XK_Super_L, XK_Shift_L}, 0x308},
      {{XK_a, XK_Control_L}, 0x1001},
  };
  for (const auto& c : cases) EXPECT_EQ(modifierWordForPressedKeysyms(c.keys), c.word);
}

}  // namespace
}  // namespace parly::platform
