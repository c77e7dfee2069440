// The shortcut step's menu and recorder offscreen, over the real settings store on a temporary
// file: a preset choice clears the recorder, a recorded combination is stored as the entry's own
// binding and enables Continue, Backspace clears it.
#include "parly_ui/onboarding/hotkey_step.h"

#include <QTest>
#include <gtest/gtest.h>

#include "onboarding_test_support.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_platform/hotkeys/key_codes.h"
#include "parly_ui/settings/shortcut_recorder.h"

namespace parly::ui {
namespace {

using app::OnboardingStep;

class OnboardingHotkeyStepTest : public ::testing::Test {
 protected:
  OnboardingHotkeyStepTest()
      : controller_(OnboardingStep::hotkey, app::OnboardingFlow::fixup({OnboardingStep::hotkey}, false), parts_.deps(),
                    [] {}) {
    controller_.window()->show();
  }

  HotkeyStepBody* step() { return controller_.root()->hotkeyStep(); }
  void choose(const QString& label) {
    auto* menu = step()->presetMenu();
    const int index = menu->findText(label);
    QStringList all;
    for (int i = 0; i < menu->count(); ++i) all << menu->itemText(i);
    ASSERT_GE(index, 0) << label.toStdString() << " in " << all.join("|").toStdString();
    menu->setCurrentIndex(index);
    emit menu->activated(index);
    parts_.clock.runDue();
  }
  app::TranscriptionShortcutEntry storedInsert() {
    for (const auto& e : parts_.store.load().transcriptionShortcuts)
      if (e.id == "insert") return e;
    return {};
  }

  testing::OnboardingParts parts_;
  OnboardingWindowController controller_;
};

TEST_F(OnboardingHotkeyStepTest, TheDefaultGestureIsSelectedAndTheRecorderIsEmpty) {
  ASSERT_NE(step(), nullptr);
  ASSERT_NE(step()->recorder(), nullptr);
  EXPECT_EQ(step()->presetMenu()->currentText(), "Press Either Control Key Twice");
  EXPECT_EQ(step()->recorder()->name(), "toggleTranscription");
  EXPECT_EQ(step()->recorder()->text(), "Record Shortcut");
  EXPECT_TRUE(controller_.root()->continueButton()->isEnabled());
  EXPECT_EQ(step()->presetMenu()->width(), 308);
  EXPECT_EQ(step()->recorder()->size(), QSize(308, 44));
}

TEST_F(OnboardingHotkeyStepTest, ARecordedCombinationIsStoredAsTheEntrysOwn) {
  choose("Customise...");
  EXPECT_FALSE(controller_.root()->continueButton()->isEnabled());
  auto* recorder = step()->recorder();
  recorder->click();
  ASSERT_TRUE(recorder->isRecording());
  QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_FALSE(recorder->isRecording());

  const auto entry = storedInsert();
  EXPECT_EQ(entry.carbonKeyCode, 40);
  EXPECT_EQ(entry.carbonModifiers, platform::kCarbonControlBit | platform::kCarbonOptionBit);
  EXPECT_FALSE(entry.gesture);
  EXPECT_EQ(entry.shortcutSource, app::HotkeyShortcutSource::custom);
  EXPECT_TRUE(controller_.root()->continueButton()->isEnabled());
  EXPECT_EQ(step()->presetMenu()->currentText(), "Customise...");
  EXPECT_EQ(recorder->text(), "Ctrl+Alt+K");
}

TEST_F(OnboardingHotkeyStepTest, APresetClearsTheRecorderAndBackspaceClearsTheBinding) {
  choose("Customise...");
  auto* recorder = step()->recorder();
  recorder->click();
  QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier);
  ASSERT_EQ(recorder->text(), "Ctrl+K");

  choose("Press Super Space");  // Command Space, in this desktop's key names
  EXPECT_EQ(recorder->text(), "Record Shortcut");
  EXPECT_FALSE(parts_.registry.shortcut("toggleTranscription"));
  EXPECT_EQ(storedInsert().carbonKeyCode, 49);
  EXPECT_EQ(storedInsert().carbonModifiers, 256);
  EXPECT_EQ(step()->presetMenu()->currentText(), "Press Super Space");

  recorder->click();
  QTest::keyClick(recorder, Qt::Key_Backspace);
  EXPECT_FALSE(storedInsert().carbonKeyCode);
  EXPECT_FALSE(controller_.root()->continueButton()->isEnabled());
  EXPECT_EQ(step()->presetMenu()->currentText(), "Customise...");
}

TEST_F(OnboardingHotkeyStepTest, AKeyWithoutModifiersIsNotRecorded) {
  choose("Customise...");
  auto* recorder = step()->recorder();
  recorder->click();
  QTest::keyClick(recorder, Qt::Key_K);
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_FALSE(storedInsert().carbonKeyCode);
  EXPECT_FALSE(controller_.root()->continueButton()->isEnabled());
}

}  // namespace
}  // namespace parly::ui
