/*
 * Runs HotkeyConfig::saveShortcut against an in-memory store, a registry and a trigger suppressor,
 * and checks what they hold afterwards. The fixture applies three stored entries to the registry
 * first. Its save helper then puts the recorded value in the registry before calling saveShortcut,
 * so a refused save has a value to take back there.
 */
#include <gtest/gtest.h>

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_preset.h"

namespace parly::app {
namespace {

using namespace std::chrono;

class MemoryBindingStore final : public HotkeyConfig::IShortcutBindingStore {
 public:
  std::vector<ShortcutBinding> loadShortcutBindings() override { return entries; }
  // Replaces the first entry with the same id. An unknown id adds no entry, though the call still
  // counts in writes.
  void setShortcutBinding(const ShortcutBinding& binding) override {
    ++writes;
    for (auto& e : entries) {
      if (e.id == binding.id) {
        e = binding;
        break;
      }
    }
  }
  std::vector<ShortcutBinding> entries;
  int writes = 0;
};

class SaveShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.entries = {
        ShortcutBinding{"insert",
                        {},
                        {},
                        HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control},
                        HotkeyShortcutSource::preset},
        ShortcutBinding{"b", 40, 0x1800, {}, HotkeyShortcutSource::custom},
        ShortcutBinding{"c", 1, 0x100, {}, HotkeyShortcutSource::custom},
    };
    HotkeyConfig::applySavedShortcuts(store.entries, registry);
  }
  bool save(std::optional<platform::RecordedShortcut> s, const std::string& id) {
    // The recorder stores what it recorded in the registry before handing it over.
    if (s) registry.setShortcut(shortcutName(id), *s);
    return HotkeyConfig::saveShortcut(s, id, store, registry, suppressor, now);
  }

  MemoryBindingStore store;
  platform::ShortcutRegistry registry;
  OneShotHotkeyTriggerSuppressor suppressor;
  system_clock::time_point now{seconds(2'000'000)};
};

TEST_F(SaveShortcutTest, AConflictRefusesRestoresTheRegistryAndWritesNothing) {
  // The extra 0x40 bit does not make this differ from b's 0x1800, while 0x1A00 in the next test
  // counts as free.
  EXPECT_FALSE(save(platform::RecordedShortcut{40, 0x1800 | 0x40}, "c"));
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(registry.shortcut("transcriptionShortcut.c"), (platform::RecordedShortcut{1, 0x100}));
  // Both sides of the clash are held back: b, which owns the combination, and c, which was being
  // recorded.
  EXPECT_EQ(suppressor.suppressedUntil.size(), 2u);
  EXPECT_EQ(suppressor.suppressedUntil.at("b"), now + seconds(1));
  EXPECT_TRUE(suppressor.suppressedUntil.contains("c"));

  // An id no entry has: its name is reset.
  EXPECT_FALSE(save(platform::RecordedShortcut{40, 0x1800}, "ghost"));
  EXPECT_FALSE(registry.shortcut("transcriptionShortcut.ghost"));
}

TEST_F(SaveShortcutTest, AFreeShortcutIsStoredAsCustom) {
  EXPECT_TRUE(save(platform::RecordedShortcut{40, 0x1A00}, "insert"));  // shift differs from b
  EXPECT_EQ(store.writes, 1);
  const auto& insert = store.entries[0];
  EXPECT_EQ(insert.carbonKeyCode, 40);
  EXPECT_EQ(insert.carbonModifiers, 0x1A00);
  EXPECT_FALSE(insert.gesture);
  EXPECT_EQ(insert.shortcutSource, HotkeyShortcutSource::custom);
  EXPECT_EQ(suppressor.suppressedUntil.size(), 1u);
  // Half a second after the save the suppression still holds.
  EXPECT_TRUE(suppressor.consumeSuppressedTrigger("insert", now + milliseconds(500)));
}

TEST_F(SaveShortcutTest, ClearingStoresNoCodesWithSourceCustom) {
  EXPECT_TRUE(save(std::nullopt, "b"));
  const auto& b = store.entries[1];
  EXPECT_FALSE(b.carbonKeyCode);
  EXPECT_FALSE(b.carbonModifiers);
  EXPECT_FALSE(b.gesture);
  EXPECT_EQ(b.shortcutSource, HotkeyShortcutSource::custom);
  // Neither codes nor a gesture remain, and the entry still maps to the custom preset.
  EXPECT_EQ(presetFor(b), HotkeyPreset::custom);
}

}  // namespace
}  // namespace parly::app
