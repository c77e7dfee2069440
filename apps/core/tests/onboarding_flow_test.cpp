// The step list of a run, the fix-up flow and the shortcut step's look-ups over the real settings
// file and disk.
#include "parly_app/onboarding/onboarding_flow.h"

#include <gtest/gtest.h>

#include <fstream>

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using S = OnboardingStep;

TEST(OnboardingFlowTest, FixupAndFirstRun) {
  const auto fixed = OnboardingFlow::fixup({S::microphone, S::hotkey, S::microphone, S::welcome, S::exit}, false);
  EXPECT_EQ(fixed.steps, (std::vector<S>{S::microphone, S::hotkey, S::exit}));
  EXPECT_FALSE(fixed.forceModelDownload);
  EXPECT_TRUE(OnboardingFlow::fixup({S::modelDownload, S::firstRecording}, true).forceModelDownload);
  EXPECT_EQ(OnboardingFlow::fixup({}, false).steps, std::vector<S>{S::exit});
  const auto first = OnboardingFlow::firstRun();
  EXPECT_EQ(first.steps, (std::vector<S>{S::welcome, S::hotkey, S::modelDownload, S::microphone, S::accessibility,
                                         S::firstRecording, S::exit}));
  EXPECT_FALSE(first.forceModelDownload);
}

TEST(OnboardingFlowTest, StartingStep) {
  const OnboardingFlow fixup{{S::hotkey, S::exit}, false};
  EXPECT_EQ(fixup.startingStep(S::exit), S::exit);
  EXPECT_EQ(fixup.startingStep(S::welcome), S::hotkey);
  EXPECT_EQ(OnboardingFlow{}.startingStep(S::microphone), S::microphone);
}

TEST(OnboardingSupportTest, DisplayName) {
  struct Case {
    std::string setting, shown;
  };
  for (const auto& [setting, shown] : std::vector<Case>{{" default \n", "System default"},
                                                        {"", "System default"},
                                                        {"  ", "System default"},
                                                        {" Default ", "Default"},
                                                        {"USB Mic", "USB Mic"}}) {
    EXPECT_EQ(onboarding_support::displayName(setting), shown) << "'" << setting << "'";
  }
}

TranscriptionShortcutEntry entryNamed(const std::string& id) {
  TranscriptionShortcutEntry e;
  e.id = id;
  e.name = id;
  return e;
}

std::vector<std::string> ids(const std::vector<TranscriptionShortcutEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id + ":" + e.name);
  return out;
}

TEST(OnboardingSupportTest, EntriesForFiltering) {
  auto edited = entryNamed("insert");
  edited.name = "edited";
  EXPECT_EQ(ids(onboarding_support::hotkeyEntriesForFiltering(
                edited, {entryNamed("A"), entryNamed("insert"), entryNamed("B")})),
            (std::vector<std::string>{"A:A", "insert:edited", "B:B"}));
  EXPECT_EQ(ids(onboarding_support::hotkeyEntriesForFiltering(edited, {entryNamed("A"), entryNamed("B")})),
            (std::vector<std::string>{"insert:edited", "A:A", "B:B"}));
}

class OnboardingStoreTest : public ::testing::Test {
 protected:
  OnboardingStoreTest()
      : logger_("onboarding-test.log"), store_(home_.root() / "config.json", false, &notices_, &logger_) {}
  parly_app_testing::TempHome home_;
  SettingsNotificationCenter notices_;
  Logger logger_;
  ConfigStore store_;
};

TEST_F(OnboardingStoreTest, DefaultHotkeyEntry) {
  store_.setTranscriptionShortcuts({});
  const auto builtIn = onboarding_support::defaultHotkeyEntry(store_);
  EXPECT_EQ(builtIn.id, "insert");
  EXPECT_EQ(builtIn.name, "Transcribe and Insert");
  ASSERT_TRUE(builtIn.gesture);
  EXPECT_EQ(builtIn.gesture->modifier, HotkeyGestureModifier::control);
  EXPECT_EQ(builtIn.shortcutSource, HotkeyShortcutSource::preset);
  ASSERT_EQ(builtIn.startActions.size(), 1u);
  EXPECT_EQ(builtIn.startActions[0].type, TranscriptionActionType::showUi);
  EXPECT_EQ(builtIn.stopActions.size(), 4u);

  ParlyAppConfig config;
  auto first =
      TranscriptionShortcutEntry::insertEntry(ShortcutBinding{{}, 49, 256, std::nullopt, HotkeyShortcutSource::preset});
  auto second = TranscriptionShortcutEntry::insertEntry(ShortcutBinding::defaultInsertBinding());
  config.transcriptionShortcuts = {entryNamed("A"), first, second};
  const auto plan = FirstRecordingPracticeHotkeyPlan::make(config);
  EXPECT_EQ(plan.entry.carbonKeyCode, 49);
  EXPECT_FALSE(plan.entry.gesture);
}

void writeSparse(const fs::path& file, std::uintmax_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  fs::resize_file(file, size);
}

TEST_F(OnboardingStoreTest, CacheBytesOnDisk) {
  const auto roots = std::vector<fs::path>{home_.root() / "caches", home_.root() / "dot-cache"};
  EXPECT_EQ(onboarding_support::cacheBytesOnDisk(roots), 0);  // missing roots
  fs::create_directories(roots[0] / "empty" / "deeper");
  EXPECT_EQ(onboarding_support::cacheBytesOnDisk(roots), 0);  // only empty folders
  const std::uintmax_t gb = 1ull << 30;
  writeSparse(roots[0] / "small" / "weights.bin", 3 * gb);
  writeSparse(roots[1] / "large" / "a" / "weights.bin", 4 * gb);
  writeSparse(roots[1] / "large" / ".hidden", 1 * gb);
  writeSparse(roots[1] / "loose-file", 9 * gb);  // directly in a root: nothing below it
  fs::create_directory_symlink(roots[0] / "small", roots[1] / "large" / "link");
  writeSparse(home_.root() / "elsewhere" / "huge", 20 * gb);
  fs::create_directory_symlink(home_.root() / "elsewhere", roots[0] / "linked");
  EXPECT_EQ(onboarding_support::cacheBytesOnDisk(roots), static_cast<std::int64_t>(5 * gb));
}

}  // namespace
}  // namespace parly::app
