/*
 * Checks how hotkey presets, shortcut bindings and the shortcut registry fit together. A preset is
 * written into a binding and recognised from it again, then used to build the menu and to work out
 * which choices other entries leave free. Further tests cover conflicts between recorded keys, the
 * copying of saved shortcuts into the registry, and a suppressor that swallows one trigger per
 * deadline. Modifier words are compared after masking, so device-side bits make no difference.
 */
#include <gtest/gtest.h>

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"

namespace parly::app {
namespace {

using P = HotkeyPreset;
using M = HotkeyGestureModifier;
using Item = HotkeyPresetMenuItem;

ShortcutBinding gestureBinding(std::string id, M m) {
  return ShortcutBinding{
      std::move(id), {}, {}, HotkeyGesture{HotkeyGestureKind::doubleModifier, m}, HotkeyShortcutSource::preset};
}
// The source defaults to custom; tests pass preset or no source where that difference decides the
// outcome.
ShortcutBinding keyBinding(std::string id, std::int64_t code, std::int64_t mods,
                           std::optional<HotkeyShortcutSource> source = HotkeyShortcutSource::custom) {
  return ShortcutBinding{std::move(id), code, mods, {}, source};
}

TEST(HotkeyPresetTest, ApplyAndReadBackEveryPreset) {
  for (P p : kAllHotkeyPresets) {
    // Starts with both a key and a gesture set, so a preset that failed to overwrite either would
    // not read back as itself.
    ShortcutBinding b = keyBinding("e", 12, 0x900);
    b.gesture = HotkeyGesture{HotkeyGestureKind::doubleModifier, M::option};
    apply(p, b);
    EXPECT_EQ(b.id, "e");
    EXPECT_EQ(presetFor(b), p) << rawValue(p);
    EXPECT_EQ(hotkeyPresetFromRaw(rawValue(p)), p);
  }
  ShortcutBinding b{"e"};
  apply(P::commandSpace, b);
  EXPECT_EQ(b.carbonKeyCode, 49);
  EXPECT_EQ(b.carbonModifiers, 256);
  EXPECT_FALSE(b.gesture);
  EXPECT_EQ(b.shortcutSource, HotkeyShortcutSource::preset);
  // Going from a key to a gesture must remove the key code, since a binding left with both would
  // be ambiguous.
  apply(P::rightControlTwice, b);
  EXPECT_FALSE(b.carbonKeyCode);
  EXPECT_EQ(b.gesture->modifier, M::rightControl);
  apply(P::clear, b);
  EXPECT_FALSE(b.gesture);
  EXPECT_FALSE(b.shortcutSource);
}

TEST(HotkeyPresetTest, WhatAnEntryShows) {
  EXPECT_EQ(presetFor(gestureBinding("insert", M::control)), P::controlTwice);  // the default entry
  EXPECT_EQ(presetFor(ShortcutBinding{"custom_example"}), P::clear);
  // The recorded source wins over the key: 49 with 256 is Command+Space, but shows as custom when
  // the user recorded it. With the preset source, or none, the same key gives the preset.
  EXPECT_EQ(presetFor(keyBinding("e", 49, 256)), P::custom);  // Command+Space recorded by the user
  EXPECT_EQ(presetFor(keyBinding("e", 49, 256, HotkeyShortcutSource::preset)), P::commandSpace);
  EXPECT_EQ(presetFor(keyBinding("e", 49, 256, std::nullopt)), P::commandSpace);
  // 0x300 adds 0x200 to the 0x100 of Command, so no preset fits.
  EXPECT_EQ(presetFor(keyBinding("e", 49, 0x300, std::nullopt)), P::custom);
  // No preset exists for a double Option or fn, so such a gesture shows as clear.
  EXPECT_EQ(presetFor(gestureBinding("e", M::option)), P::clear);
  EXPECT_EQ(presetFor(gestureBinding("e", M::fn)), P::clear);
  EXPECT_EQ(presetFor(ShortcutBinding{"e", {}, {}, {}, HotkeyShortcutSource::custom}), P::custom);
}

TEST(HotkeyPresetTest, MenuItemsInTheirFixedGroups) {
  const std::vector<Item> spaceCustom{Item::preset(P::commandSpace), Item::separator("group-1"),
                                      Item::preset(P::custom)};
  // The two input orders give the same menu: groups have fixed places, and a separator appears
  // only between groups that have items.
  EXPECT_EQ(menuItems({P::custom, P::commandSpace}), spaceCustom);
  EXPECT_EQ(menuItems({P::commandSpace, P::custom}), spaceCustom);
  EXPECT_EQ(menuItems({P::custom}), (std::vector<Item>{Item::preset(P::custom)}));
  EXPECT_EQ(menuItems({P::leftControlTwice, P::commandSpace, P::controlTwice}),
            (std::vector<Item>{Item::preset(P::commandSpace), Item::separator("group-1"),
                               Item::preset(P::leftControlTwice), Item::preset(P::controlTwice)}));
  // The clear preset gets no menu item, even when it is passed in.
  EXPECT_EQ(menuItems({P::controlTwice, P::custom, P::clear}),
            (std::vector<Item>{Item::preset(P::controlTwice), Item::separator("group-1"), Item::preset(P::custom)}));
  EXPECT_EQ(menuItems({P::commandTwice, P::commandSpace, P::custom}).back().id(), "preset-custom");
  // The items are Space, separator, commandTwice, separator, custom, so index 3 is the second
  // separator.
  EXPECT_EQ(menuItems({P::commandTwice, P::commandSpace, P::custom})[3].id(), "separator-group-2");
}

TEST(HotkeyPresetTest, SelectablePresetsLeaveOutWhatOthersUse) {
  const ShortcutBinding me{"me"};
  struct Case {
    ShortcutBinding other;
    std::vector<P> expected;
  };
  // A side-specific gesture blocks its own preset and the either-side one, but not the opposite
  // side: leftCommand leaves rightCommandTwice. An either-side gesture blocks all three. Option
  // matches no preset and blocks nothing. In the last case 0x108 masks to 0x100, which takes
  // Command+Space away. Custom is offered in each case.
  const Case cases[] = {
      {gestureBinding("o", M::leftCommand),
       {P::commandSpace, P::rightCommandTwice, P::leftControlTwice, P::rightControlTwice, P::controlTwice, P::custom}},
      {gestureBinding("o", M::command),
       {P::commandSpace, P::leftControlTwice, P::rightControlTwice, P::controlTwice, P::custom}},
      {gestureBinding("o", M::rightControl),
       {P::commandSpace, P::leftCommandTwice, P::rightCommandTwice, P::commandTwice, P::leftControlTwice, P::custom}},
      {gestureBinding("o", M::option),
       {P::commandSpace, P::leftCommandTwice, P::rightCommandTwice, P::commandTwice, P::leftControlTwice,
        P::rightControlTwice, P::controlTwice, P::custom}},
      {keyBinding("o", 49, 0x100 | 0x8),
       {P::leftCommandTwice, P::rightCommandTwice, P::commandTwice, P::leftControlTwice, P::rightControlTwice,
        P::controlTwice, P::custom}},
  };
  for (const auto& c : cases) EXPECT_EQ(selectablePresets(me, {me, c.other}), c.expected);

  // The entry's own binding stays, even when another entry uses it too.
  const auto mine = gestureBinding("me", M::control);
  // The other entry's control gesture would block all three control presets. The one already in
  // use here is kept so that the menu can show it, while leftControlTwice stays blocked.
  const auto presets = selectablePresets(mine, {mine, gestureBinding("o", M::control)});
  EXPECT_NE(std::find(presets.begin(), presets.end(), P::controlTwice), presets.end());
  EXPECT_EQ(std::find(presets.begin(), presets.end(), P::leftControlTwice), presets.end());
  // An entry with the same id is the entry itself.
  EXPECT_EQ(selectablePresets(me, {gestureBinding("me", M::command)}).size(), 8u);
}

TEST(HotkeyConfigTest, ConflictsLookAtTheKeyAndTheRelevantModifiersOnly) {
  const std::vector<ShortcutBinding> entries{
      keyBinding("a", 40, 0x1800),
      keyBinding("b", 40, 0x1800 | 0x1, HotkeyShortcutSource::preset),  // a device-side bit: still the same
      keyBinding("c", 40, 0x1A00),                                      // shift differs
      ShortcutBinding{"d", 40, {}, {}, HotkeyShortcutSource::custom},   // no modifiers
      keyBinding("e", 41, 0x1800),
  };
  // Asking as "a" leaves that entry out of its own conflicts. "b" remains because 0x1801 masks to
  // 0x1800.
  EXPECT_EQ(HotkeyConfig::conflictingShortcutEntryIDs({40, 0x1800}, "a", entries), (std::vector<std::string>{"b"}));
  // An id that is not in the list excludes nothing, so both matches come back in list order; the
  // added 0x40 is ignored.
  EXPECT_EQ(HotkeyConfig::conflictingShortcutEntryIDs({40, 0x1800 | 0x40}, "x", entries),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(HotkeyConfig::conflictingShortcutEntryIDs({42, 0x1800}, "x", entries).empty());
}

TEST(HotkeyConfigTest, SavedCustomShortcutsGoToTheRegistryUnderTheirNames) {
  platform::ShortcutRegistry registry;
  // Both names start with stale values, so the test can tell an overwritten shortcut from a
  // removed one.
  registry.setShortcut("transcriptionShortcut.p", platform::RecordedShortcut{1, 2});
  registry.setShortcut("toggleTranscription", platform::RecordedShortcut{1, 2});
  HotkeyConfig::applySavedShortcuts(
      {keyBinding("insert", 40, 0x1800), keyBinding("p", 49, 256, HotkeyShortcutSource::preset),
       ShortcutBinding{"n", 40, {}, {}, HotkeyShortcutSource::custom}},
      registry);
  // The "insert" entry has a registry name of its own instead of the usual prefix plus id. "p"
  // loses its old value because its source is a preset, and "n" gets none because it has no
  // modifiers.
  EXPECT_EQ(registry.shortcut("toggleTranscription"), (platform::RecordedShortcut{40, 0x1800}));
  EXPECT_FALSE(registry.shortcut("transcriptionShortcut.p"));
  EXPECT_FALSE(registry.shortcut("transcriptionShortcut.n"));
  EXPECT_EQ(shortcutName("custom_example"), "transcriptionShortcut.custom_example");
}

TEST(OneShotHotkeyTriggerSuppressorTest, EachDeadlineSuppressesOneTrigger) {
  using namespace std::chrono;
  OneShotHotkeyTriggerSuppressor s;
  const auto saved = system_clock::time_point{seconds(1'000'000)};
  s.suppressNextTrigger({"a", "b"}, saved, duration<double>(1.0));
  EXPECT_TRUE(s.consumeSuppressedTrigger("a", saved + milliseconds(500)));
  // Still before the one-second deadline, but the earlier call used it up, so this trigger goes
  // through.
  EXPECT_FALSE(s.consumeSuppressedTrigger("a", saved + milliseconds(700)));
  // Too late: handled, and the stale deadline is gone.
  EXPECT_FALSE(s.consumeSuppressedTrigger("b", saved + milliseconds(1500)));
  // "a" was removed when it was consumed and "b" when it was found expired, so old deadlines do
  // not pile up.
  EXPECT_TRUE(s.suppressedUntil.empty());
  EXPECT_FALSE(s.consumeSuppressedTrigger("c", saved));
  // A later call replaces the deadline; exactly at the deadline still counts.
  s.suppressNextTrigger({"a"}, saved, duration<double>(1.0));
  // The new deadline is two seconds after the saved time. Had the first one stayed, the check at
  // exactly two seconds would fail.
  s.suppressNextTrigger({"a"}, saved + seconds(1), duration<double>(1.0));
  EXPECT_TRUE(s.consumeSuppressedTrigger("a", saved + seconds(2)));
}

}  // namespace
}  // namespace parly::app
