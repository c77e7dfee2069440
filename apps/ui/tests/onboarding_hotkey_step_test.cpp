// The shortcut step's menu and recorder offscreen, over the real settings store on a temporary
// file: a preset choice clears the recorder, a recorded combination is stored as the entry's own
// binding and enables Continue, Backspace clears it. On a Wayland session the step gives the command
// to bind, and the accessibility step names what the Wayland desktop needs instead of X11 items.
#include "parly_ui/onboarding/hotkey_step.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "onboarding_test_support.h"
#include "parly_app_testing/session_facts.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_platform/fake/fake_hotkeys.h"
#include "parly_platform/hotkeys/key_codes.h"
#include "parly_ui/kit/shortcut_recorder.h"
#include "parly_ui/onboarding/accessibility_step.h"

namespace parly::ui {
namespace {

using app::OnboardingStep;

class OnboardingHotkeyStepTest : public ::testing::Test {
 protected:
  OnboardingHotkeyStepTest()
      : controller_(OnboardingStep::hotkey, app::OnboardingFlow::fixup({OnboardingStep::hotkey}, false),
                    depsOn(parly_app_testing::x11SessionFacts()), [] {}) {
    controller_.window()->show();
  }

  OnboardingWindowDependencies depsOn(const platform::SessionFacts& facts) {
    auto deps = parts_.deps();
    deps.session = platform::chooseSessionBackends(facts);
    return deps;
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
  // The recorder starts and the old shortcut stays until a new one is recorded.
  auto* recorder = step()->recorder();
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(controller_.root()->continueButton()->isEnabled());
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
  // The gesture chosen before is still the shortcut.
  EXPECT_TRUE(storedInsert().gesture);
  EXPECT_TRUE(controller_.root()->continueButton()->isEnabled());
}

TEST_F(OnboardingHotkeyStepTest, RecordingStandsTheApplicationsHotKeysDown) {
  // The step's recorder tells the process-wide pause, where the program's hot keys are listed.
  platform::FakeGlobalHotkeys hotkeys;
  platform::FakeRawKeyEvents rawKeys;
  auto& pause = app::HotkeyRecordingPause::shared();
  pause.addSource(&hotkeys, &rawKeys);
  auto* recorder = step()->recorder();
  recorder->click();
  ASSERT_TRUE(recorder->isRecording());
  EXPECT_TRUE(hotkeys.suspended());
  QTest::keyClick(recorder, Qt::Key_Escape);
  EXPECT_FALSE(hotkeys.suspended());
  pause.removeSource(&hotkeys, &rawKeys);
}

TEST_F(OnboardingHotkeyStepTest, AnX11SessionNeedsNoCommand) {
  ASSERT_NE(step(), nullptr);
  EXPECT_EQ(step()->text()->text(), "Choose a shortcut, or record your own.");
  EXPECT_EQ(step()->commandLabel(), nullptr);
  EXPECT_EQ(step()->copyCommandButton(), nullptr);
}

// The onboarding window with `only` as its one step, on a session with these facts, shown.
std::unique_ptr<OnboardingWindowController> shownAlone(testing::OnboardingParts& parts, OnboardingStep only,
                                                       const platform::SessionFacts& facts) {
  auto deps = parts.deps();
  deps.session = platform::chooseSessionBackends(facts);
  auto controller = std::make_unique<OnboardingWindowController>(only, app::OnboardingFlow::fixup({only}, false),
                                                                 std::move(deps), [] {});
  controller->window()->show();
  return controller;
}

// On a Wayland session the step explains the command to bind, shows it selectable and copies it.
TEST(OnboardingHotkeyStepWaylandTest, TheStepExplainsTheCommandToBind) {
  testing::OnboardingParts parts;
  const auto controller = shownAlone(parts, OnboardingStep::hotkey, parly_app_testing::waylandSessionFacts());
  auto* step = controller->root()->hotkeyStep();
  ASSERT_NE(step, nullptr);
  EXPECT_TRUE(step->text()->text().contains("bind the command below"));
  EXPECT_TRUE(step->text()->text().contains("double taps of a modifier"));
  ASSERT_NE(step->commandLabel(), nullptr);
  EXPECT_EQ(step->commandLabel()->text(), "Parly --shortcut insert");
  EXPECT_TRUE(step->commandLabel()->isVisible());
  EXPECT_TRUE(step->commandLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
  // The menu and recorder stay: the command fires the entry, which keeps its own shortcut.
  EXPECT_NE(step->recorder(), nullptr);
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(step->copyCommandButton(), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Parly --shortcut insert");
}

// Wayland shows no application a double tap: the step offers none, and a default double tap becomes
// the chord, stored for the entry.
TEST(OnboardingHotkeyStepWaylandTest, NoDoubleTapIsOffered) {
  testing::OnboardingParts parts;
  const auto controller = shownAlone(parts, OnboardingStep::hotkey, parly_app_testing::waylandSessionFacts());
  auto* step = controller->root()->hotkeyStep();
  ASSERT_NE(step, nullptr);
  QStringList offered;
  for (int i = 0; i < step->presetMenu()->count(); ++i) offered << step->presetMenu()->itemText(i);
  EXPECT_EQ(step->presetMenu()->currentText(), "Press Super Space") << offered.join(", ").toStdString();
  for (const auto& label : offered) EXPECT_FALSE(label.contains("Twice")) << label.toStdString();
  // No separator first, last or twice in a row.
  ASSERT_GT(offered.size(), 0);
  EXPECT_FALSE(offered.first().isEmpty());
  EXPECT_FALSE(offered.last().isEmpty());
  for (int i = 1; i < offered.size(); ++i) EXPECT_FALSE(offered[i].isEmpty() && offered[i - 1].isEmpty());
  bool stored = false;
  for (const auto& e : parts.store.load().transcriptionShortcuts) {
    if (e.id == "insert") stored = e.carbonKeyCode == 49 && e.carbonModifiers == 256;
  }
  EXPECT_TRUE(stored);
}

TEST(OnboardingHotkeyStepWaylandTest, TheAccessibilityStepNamesWhatTheSessionNeeds) {
  struct Case {
    const char* what;
    platform::SessionFacts facts;
    bool needs;
  };
  const Case cases[] = {
      {"X11", parly_app_testing::x11SessionFacts(), false},
      {"Wayland", parly_app_testing::waylandSessionFacts(true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::OnboardingParts parts;
    const auto controller = shownAlone(parts, OnboardingStep::accessibility, c.facts);
    auto* step = controller->root()->accessibilityStep();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->desktopNeedsLabel()->isVisible(), c.needs);
    if (!c.needs) continue;
    const QString text = step->desktopNeedsLabel()->text();
    EXPECT_TRUE(text.contains("accessibility bus")) << text.toStdString();
    EXPECT_TRUE(text.contains("virtual keyboard")) << text.toStdString();
    EXPECT_TRUE(text.contains("commands you bind")) << text.toStdString();
    EXPECT_FALSE(text.contains("X11")) << text.toStdString();
  }
}

}  // namespace
}  // namespace parly::ui
