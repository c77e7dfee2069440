/*
 * Checks the small value types behind hotkey gestures: their stored texts, their equality and
 * hash, and the comparison of modifier words. The stored texts are snake case or lower case and
 * matched exactly, so they can be read back from saved settings only in that form.
 */
#include "parly_app/hotkeys/hotkey_gesture.h"

#include <gtest/gtest.h>

namespace parly::app {
namespace {

TEST(HotkeyGestureTest, RawTextsRoundTripAndCaseNamesAreRefused) {
  for (HotkeyGestureModifier m : kAllHotkeyGestureModifiers) {
    EXPECT_EQ(hotkeyGestureModifierFromRaw(rawValue(m)), m) << rawValue(m);
  }
  EXPECT_EQ(hotkeyGestureModifierFromRaw("left_command"), HotkeyGestureModifier::leftCommand);
  // Case names, capitals, empty text and unknown words give no value instead of a default.
  for (std::string_view bad : {"leftCommand", "LEFT_COMMAND", "", "super"}) {
    EXPECT_FALSE(hotkeyGestureModifierFromRaw(bad)) << bad;
  }
  EXPECT_EQ(hotkeyGestureKindFromRaw("double_modifier"), HotkeyGestureKind::doubleModifier);
  EXPECT_FALSE(hotkeyGestureKindFromRaw("doubleModifier"));
  EXPECT_EQ(hotkeyShortcutSourceFromRaw("custom"), HotkeyShortcutSource::custom);
  EXPECT_EQ(rawValue(HotkeyShortcutSource::preset), "preset");
  EXPECT_FALSE(hotkeyShortcutSourceFromRaw("Preset"));
}

TEST(HotkeyGestureTest, GesturesAreEqualByModifierAlone) {
  HotkeyGesture a{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control};
  HotkeyGesture b{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control};
  HotkeyGesture c{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::leftControl};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Equal gestures must hash alike, or hash containers would fail to find them.
  EXPECT_EQ(std::hash<HotkeyGesture>()(a), std::hash<HotkeyGesture>()(b));
}

TEST(HotkeyGestureTest, ModifierSetsCompareOnlyTheRelevantBits) {
  EXPECT_EQ(kCarbonRelevantModifierMask,
            kCarbonCommand | kCarbonShift | kCarbonOption | kCarbonControl | kCarbonFunction);
  // Caps lock (0x400) and the right-hand variants (0x2000..) lie outside the mask.
  EXPECT_TRUE(sameCarbonModifiers(kCarbonCommand | 0x400, kCarbonCommand));
  // Both sides reduce to the control bit alone once 0x8000 and 0x2000 are masked away.
  EXPECT_TRUE(sameCarbonModifiers(kCarbonControl | 0x8000, kCarbonControl | 0x2000));
  EXPECT_FALSE(sameCarbonModifiers(kCarbonCommand, kCarbonCommand | kCarbonShift));
  EXPECT_FALSE(sameCarbonModifiers(kCarbonFunction, 0));
}

}  // namespace
}  // namespace parly::app
