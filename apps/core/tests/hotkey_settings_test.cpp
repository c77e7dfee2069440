/*
 * Checks saving shortcuts against a real ConfigStore on a settings file in a temporary home. SetUp
 * writes an extra entry "b" through a first store, and the tests then save through a second store
 * on the same file. Results are read back with reload, which opens yet another store, so they show
 * what reached the file and not what the saving store remembers.
 */
#include "parly_app/settings/hotkey_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "parly_app/onboarding/preflight.h"
#include "parly_app/settings/config_store.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/fake_permissions.h"

namespace parly::app {
namespace {

// A recorded shortcut saved through the real settings store: written to the settings file, kept
// across a fresh store, and refused when another entry already uses it.
class HotkeySettingsTest : public ::testing::Test {
 public:
  void SetUp() override {
    file_ = home_.root() / "settings.json";
    SettingsNotificationCenter notices;
    ConfigStore first(file_, false, &notices);
    ParlyAppConfig config;
    {
      // loadLocked is called with the store's lock held. The block ends the guard before
      // setTranscriptionShortcuts is called on the same store.
      const std::lock_guard guard(first.lock());
      config = first.loadLocked();
    }
    TranscriptionShortcutEntry other;
    other.id = "b";
    other.name = "Bee";
    other.carbonKeyCode = 1;
    other.carbonModifiers = 0x100;
    other.shortcutSource = HotkeyShortcutSource::custom;
    config.transcriptionShortcuts.push_back(other);
    first.setTranscriptionShortcuts(config.transcriptionShortcuts);
  }
  // Returns the config by value, so it stays usable after the local store and its lock are gone.
  ParlyAppConfig reload() {
    SettingsNotificationCenter notices;
    ConfigStore store(file_, false, &notices);
    const std::lock_guard guard(store.lock());
    return store.loadLocked();
  }
  std::string fileText() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The result points into c, so the config must outlive it. Callers keep the reloaded config in a
  // local for that reason.
  const TranscriptionShortcutEntry* find(const ParlyAppConfig& c, const std::string& id) {
    for (const auto& e : c.transcriptionShortcuts)
      if (e.id == id) return &e;
    return nullptr;
  }

  parly_app_testing::TempHome home_;
  std::filesystem::path file_;
};

TEST_F(HotkeySettingsTest, SaveShortcutWritesTheSettingsFile) {
  SettingsNotificationCenter notices;
  ConfigStore store(file_, false, &notices);
  HotkeyConfig::ConfigStoreShortcutBindingStore bindings(store);
  platform::ShortcutRegistry registry;
  HotkeyConfig::applySavedShortcuts(reload(), registry);
  OneShotHotkeyTriggerSuppressor suppressor;
  const platform::RecordedShortcut recorded{40, 0x1000 | 0x800};
  // The recorder's part is played by hand: the registry already holds the new value when
  // saveShortcut is called with it.
  registry.setShortcut(shortcutName("insert"), recorded);
  ASSERT_TRUE(
      HotkeyConfig::saveShortcut(recorded, "insert", bindings, registry, suppressor, std::chrono::system_clock::now()));
  const auto saved = reload();
  const auto* insert = find(saved, "insert");
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->carbonKeyCode, 40);
  EXPECT_EQ(insert->carbonModifiers, 0x1000 | 0x800);
  EXPECT_EQ(insert->shortcutSource, HotkeyShortcutSource::custom);
  // The top-level key code follows the "insert" entry, so both must read 40 after the save.
  EXPECT_EQ(saved.hotkeyCarbonKeyCode, 40);
  EXPECT_TRUE(Preflight::hasDefaultHotkey(saved, registry));
}

TEST_F(HotkeySettingsTest, AClashWritesNothing) {
  SettingsNotificationCenter notices;
  ConfigStore store(file_, false, &notices);
  HotkeyConfig::ConfigStoreShortcutBindingStore bindings(store);
  platform::ShortcutRegistry registry;
  HotkeyConfig::applySavedShortcuts(reload(), registry);
  OneShotHotkeyTriggerSuppressor suppressor;
  // The whole file text is compared, so a rewrite that changed any other setting would show up as
  // well.
  const std::string before = fileText();
  const platform::RecordedShortcut taken{1, 0x100};
  registry.setShortcut(shortcutName("insert"), taken);
  EXPECT_FALSE(
      HotkeyConfig::saveShortcut(taken, "insert", bindings, registry, suppressor, std::chrono::system_clock::now()));
  EXPECT_EQ(fileText(), before);
  // The refused save leaves the owner of the combination registered as before.
  EXPECT_EQ(registry.shortcut(shortcutName("b")), taken);
}

TEST_F(HotkeySettingsTest, BindingsAndFixupStepsFromTheSettingsRecord) {
  const auto config = reload();
  const auto bindings = hotkeyBindings(config.transcriptionShortcuts);
  ASSERT_EQ(bindings.size(), config.transcriptionShortcuts.size());
  // SetUp appended "b" last, and hotkeyBindings keeps the order and number of the entries, so it
  // is the last binding too.
  EXPECT_EQ(bindings.back().id, "b");
  EXPECT_EQ(bindings.back().carbonKeyCode, 1);
  platform::ShortcutRegistry registry;
  platform::FakePermissions permissions;
  // The default "insert" entry is a double tap of control: no hotkey step.
  const auto steps = Preflight::fixupSteps(false, config, registry, permissions);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), OnboardingStep::hotkey), 0);
}

}  // namespace
}  // namespace parly::app
