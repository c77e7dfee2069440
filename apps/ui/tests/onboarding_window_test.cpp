// The onboarding window offscreen: its fixed size, closing before and after the end, the footer,
// and the first-recording views on the manual scheduler.
#include "parly_ui/kit/theme.h"
#include "parly_ui/onboarding/onboarding_window.h"

#include <QApplication>
#include <gtest/gtest.h>

#include "onboarding_test_support.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_ui/kit/symbols.h"
#include "parly_ui/onboarding/first_recording_views.h"

namespace parly::ui {
namespace {

using app::OnboardingStep;
using Kind = app::FirstRecordingPracticeState::Kind;
using namespace std::chrono_literals;

// Tests hold their controller in a local variable, so it is destroyed before the parts and the
// event list its callbacks use.
class OnboardingWindowTest : public ::testing::Test {
 protected:
  // Adds recording callbacks to the shared parts. The menubar and completion calls land in one
  // list, which lets a test check their order; cancels are counted apart.
  std::unique_ptr<OnboardingWindowController> make(app::OnboardingFlow flow, OnboardingStep start) {
    OnboardingWindowDependencies deps = parts_.deps();
    deps.model.onShowMenubar = [this] { events_.push_back("show"); };
    deps.model.onHideMenubar = [this] { events_.push_back("hide"); };
    deps.model.onComplete = [this] { events_.push_back("complete"); };
    return std::make_unique<OnboardingWindowController>(start, std::move(flow), std::move(deps),
                                                        [this] { ++cancels_; });
  }

  testing::OnboardingParts parts_;
  std::vector<std::string> events_;
  int cancels_ = 0;
};

TEST_F(OnboardingWindowTest, FixedSizeAndFooter) {
  auto c = make(app::OnboardingFlow::firstRun(), OnboardingStep::welcome);
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(c->window()->minimumSize(), QSize(460, 505));
  EXPECT_EQ(c->window()->maximumSize(), QSize(460, 505));
  // An ampersand in a Qt button's text marks its shortcut key, so it is removed before comparing.
  EXPECT_EQ(c->root()->continueButton()->text().remove('&'), "Get Started");
  c->root()->continueButton()->click();
  EXPECT_EQ(c->model().step(), OnboardingStep::hotkey);
  EXPECT_EQ(c->root()->title()->text(), "Your Shortcut");
  EXPECT_EQ(c->root()->continueButton()->text().remove('&'), "Continue");
  EXPECT_TRUE(c->root()->continueButton()->isEnabled());
}

TEST_F(OnboardingWindowTest, ClosingBeforeTheEndCancelsOnce) {
  auto c = make(app::OnboardingFlow::firstRun(), OnboardingStep::firstRecording);
  // The practice starts with the step itself, before the window is shown.
  EXPECT_TRUE(c->firstRecordingController().started());
  c->window()->show();
  c->window()->close();
  EXPECT_FALSE(c->firstRecordingController().started());
  // The whole list is compared, so closing sends this one command and nothing else. The label's
  // source tells an early close from a finished one.
  EXPECT_EQ(parts_.runner.labels, std::vector<std::string>{"onboarding daemon stop source=window-close"});
  EXPECT_EQ(cancels_, 1);
}

TEST_F(OnboardingWindowTest, ClosingAfterCompletion) {
  auto c = make(app::OnboardingFlow{{OnboardingStep::firstRecording, OnboardingStep::exit}, false},
                OnboardingStep::firstRecording);
  // Must be set before closing: the same close then stops the daemon as window-complete and does
  // not count as a cancel.
  c->setCompleted(true);
  c->window()->show();
  c->window()->close();
  EXPECT_EQ(parts_.runner.labels, std::vector<std::string>{"onboarding daemon stop source=window-complete"});
  EXPECT_EQ(cancels_, 0);
}

TEST_F(OnboardingWindowTest, FixupFlowFinishes) {
  auto c = make(app::OnboardingFlow::fixup({OnboardingStep::hotkey}, false), OnboardingStep::welcome);
  EXPECT_FALSE(c->root()->backButton()->isVisible() && c->root()->backButton()->isVisibleTo(c->window()));
  // Only the hotkey step was asked for, yet one Continue leads to the closing page, where the
  // button reads Finish.
  c->root()->continueButton()->click();
  EXPECT_EQ(c->root()->title()->text(), "You're Set");
  EXPECT_EQ(c->root()->continueButton()->text().remove('&'), "Finish");
  c->root()->continueButton()->click();
  // The menubar is brought up before completion is reported, and the hide callback is never used
  // on this path.
  EXPECT_EQ(events_, (std::vector<std::string>{"show", "complete"}));
  // Loaded again from the store, so the flag was saved and not just kept by the window.
  EXPECT_TRUE(parts_.store.load().onboardingCompleted);
}

TEST_F(OnboardingWindowTest, ThePracticeNamesTheShortcutTheUserSet) {
  struct Case {
    app::ShortcutBinding binding;
    QString tagline;
  };
  // Ctrl+Alt+K recorded; a preset; nothing at all. The bindings are made before the table: GCC 12
  // warns falsely that a string built inside an aggregate table "may be used uninitialized" (on the
  // path that unwinds the table).
  const app::ShortcutBinding recorded{"insert", 40, 0x1800, std::nullopt, app::HotkeyShortcutSource::custom};
  const app::ShortcutBinding none;
  const Case cases[] = {
      {recorded, "Press Ctrl+Alt+K and say something."},
      {app::ShortcutBinding::defaultInsertBinding(), "Press Either Control Key Twice and say something."},
      {none, "Press your shortcut and say something."}};
  for (const auto& c : cases) {
    // Stored before the window is made, since the page takes its wording from the settings. Each
    // case gets a new window for the same reason.
    parts_.store.setShortcutBinding(c.binding, "insert");
    auto w = make(app::OnboardingFlow::firstRun(), OnboardingStep::firstRecording);
    // The page exists only while its step is showing, so the pointer is checked before it is used.
    ASSERT_NE(w->root()->practicePage(), nullptr);
    EXPECT_EQ(w->root()->practicePage()->tagline()->text(), c.tagline);
  }
}

TEST(OnboardingExitText, NamesWhereParlyLivesOnThisDesktop) {
  // True stands for a desktop with a system tray. False gives the text for the small window that
  // takes its place.
  EXPECT_EQ(exitStepText(true),
            "Parly lives in your system tray, on the panel. Press your shortcut from any app to transcribe. Text "
            "drops into your focused field.");
  EXPECT_TRUE(exitStepText(false).startsWith("Parly lives in its small Parly window. "));
  EXPECT_FALSE(exitStepText(true).contains("menu bar"));
}

TEST(FirstRecordingViewsTest, TaglinePillAndTranscript) {
  EXPECT_EQ(firstRecordingTagline(QString("Press Left Super Key Twice")),
            "Press Left Super Key Twice and say something.");
  // With no shortcut name the sentence falls back to general wording instead of leaving a gap.
  EXPECT_EQ(firstRecordingTagline(std::nullopt), "Press your shortcut and say something.");
  EXPECT_EQ(firstRecordingStatusPill({Kind::listening, {}}).text, "Listening");
  EXPECT_TRUE(firstRecordingStatusPill({Kind::listening, {}}).pulsing);
  EXPECT_EQ(firstRecordingStatusPill({Kind::transcribing, {}}).text, "Transcribing");
  EXPECT_EQ(firstRecordingStatusPill({Kind::finalized, {}}).text, "Got it");
  // The ready state has no text for the pill.
  EXPECT_EQ(firstRecordingStatusPill({Kind::ready, {}}).text, "");
  // The last word is the emphasised one, so a single word has no grey part before it.
  EXPECT_EQ(attributedTranscript("one", QColor("#595959")), "<span style=\"font-weight: 600\">one</span>");
  // Everything before the last word, its space included, is grey. Angle brackets are escaped, so
  // spoken or typed text cannot turn into markup in the label.
  EXPECT_EQ(attributedTranscript("two <words>", QColor("#595959")),
            "<span style=\"color: #595959\">two </span><span style=\"font-weight: 600\">&lt;words&gt;</span>");
  TranscriptCard card;
  EXPECT_TRUE(card.showsPlaceholder());
  EXPECT_LE(card.maximumHeight(), 120);
  StageMessage message;
  // An empty message is replaced by a general one, so the error stage never shows a blank line.
  message.setMessage("");
  EXPECT_EQ(message.text(), "Something went wrong.");
  // The error stage leads with its red warning symbol.
  EXPECT_EQ(message.symbol()->symbolName(), "exclamationmark.triangle.fill");
  EXPECT_TRUE(message.symbol()->hasImage());
  EXPECT_EQ(message.symbol()->tint(), QColor(Qt::red));
}

TEST(FirstRecordingViewsTest, TypewriterRevealsOneCharacterPerStep) {
  platform::ManualClock clock;
  TypewriterText text(clock);
  // A fixed size, set before the text, gives the text a known area to be placed in.
  text.resize(360, 40);
  EXPECT_DOUBLE_EQ(text.font().pointSizeF(), Theme::points(TypewriterText::kFontPixelSize));
  text.setFullText("Ready when you are.");
  // Taken while nothing is shown yet. The place is worked out from the full text, which is why it
  // can stay the same as characters appear.
  const QPointF origin = text.textOrigin();
  EXPECT_EQ(text.text(), "");
  clock.advance(40ms);
  EXPECT_EQ(text.text(), "R");
  // One character comes every 40 ms, so 40 + 80 = 120 ms shows three.
  clock.advance(80ms);
  EXPECT_EQ(text.text(), "Rea");
  // Placed once: what is shown does not move while the rest appears.
  EXPECT_EQ(text.textOrigin(), origin);
  // The 19 characters need 760 ms, so this goes well past the end and also shows that the text
  // stops at its last character.
  clock.advance(1000ms);
  EXPECT_EQ(text.text(), "Ready when you are.");
  EXPECT_EQ(text.textOrigin(), origin);
}

}  // namespace
}  // namespace parly::ui

namespace parly::ui {
namespace {

TEST_F(OnboardingWindowTest, EveryStepShowsItsRealBody) {
  auto c = make(app::OnboardingFlow::firstRun(), OnboardingStep::welcome);
  EXPECT_NE(c->root()->welcomeContent(), nullptr);
  // Steps are changed through the model, not the Continue button, so a page that holds Continue
  // back cannot stop the walk.
  c->model().advance(OnboardingStep::modelDownload, false);
  ASSERT_NE(c->root()->modelSetupStep(), nullptr);
  c->model().advance(OnboardingStep::microphone, false);
  // Leaving a step clears its accessor to null, so callers must ask for the page again after each
  // change and not keep the pointer.
  EXPECT_EQ(c->root()->modelSetupStep(), nullptr);
  ASSERT_NE(c->root()->microphoneStep(), nullptr);
  c->model().advance(OnboardingStep::accessibility, false);
  ASSERT_NE(c->root()->accessibilityStep(), nullptr);
  c->model().advance(OnboardingStep::exit, false);
  ASSERT_NE(c->root()->exitContent(), nullptr);
  EXPECT_EQ(c->root()->title()->text(), "You're Set");
}

TEST_F(OnboardingWindowTest, TheAccessibilityPollStopsWhenTheStepIsLeft) {
  // Set before the controller is made, so the page opens with a problem and has a reason to poll.
  parts_.fakes.permissions.trust = platform::AccessibilityTrust{platform::AccessibilityProblem::noAccessibilityBus};
  auto c = make(app::OnboardingFlow::firstRun(), OnboardingStep::accessibility);
  c->window()->show();
  QApplication::processEvents();
  EXPECT_TRUE(c->model().accessibility().polling());
  EXPECT_FALSE(c->root()->continueButton()->isEnabled());
  // Going back is a change of step inside an open window, so the poll has to end without the
  // window closing.
  c->model().back();
  EXPECT_FALSE(c->model().accessibility().polling());
  // Leaving dismisses the assistant once, even though this test never opened it.
  EXPECT_EQ(parts_.fakes.assistant, std::vector<std::string>{"dismiss"});
  c->window()->close();
}

}  // namespace
}  // namespace parly::ui
