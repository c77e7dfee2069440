// The assistant's presentation with a fake locator, clock and activation notices: its four states,
// following the settings window, the back button, repeated dismissals and presentations, and the
// Linux defaults that only log.
#include "parly_accordo/accordo_assistant.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "parly_accordo/fake/fake_accordo_clock.h"
#include "parly_accordo/fake/fake_accordo_services.h"
#include "parly_accordo/internal/overlay_window_controller.h"

namespace parly::accordo {
namespace {

using State = AccordoAssistant::State;
using std::chrono::milliseconds;

AccordoHostApp host() {
  QPixmap icon(48, 48);
  icon.fill(Qt::green);
  return AccordoHostApp(QStringLiteral("Parly"), QUrl::fromLocalFile(QStringLiteral("/usr/bin/parly")), icon);
}

// Leaves exactly 700 - 170 = 530 beside the sidebar, the panel's own width, so the guide docks at
// x = 100 + 170 - 8 = 262 and y = 200 + 14 = 214, the frame the tests expect.
const SettingsWindowSnapshot kWindow{4242, QRectF(100, 200, 700, 500), QRectF(0, 0, 1440, 875)};

// The fixture shares its fakes with the assistant, so a test can change what the locator reports
// or move time and then read the counters. The fakes are declared before the assistant because its
// initialiser uses them.
class AccordoAssistantTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAccordoClock> clock = std::make_shared<FakeAccordoClock>();
  std::shared_ptr<FakeSettingsWindowLocator> locator = std::make_shared<FakeSettingsWindowLocator>();
  std::shared_ptr<FakeActivationNotices> activations = std::make_shared<FakeActivationNotices>();
  std::shared_ptr<RecordingPaneOpener> opener = std::make_shared<RecordingPaneOpener>();
  AccordoAssistant assistant{AccordoServices{locator, opener, activations, clock}};

  // One tracking tick, and the refresh it queues.
  void tick() {
    // One tracking interval. Advancing the clock only queues the refresh; the posted events have
    // to be sent before the locator is asked again.
    clock->advance(milliseconds(150));
    QCoreApplication::sendPostedEvents();
  }
  OverlayWindowController* overlay() const { return assistant.overlayController(); }
};

// Walks through a whole presentation: waiting without a settings window, shown with a launch, away
// when the window goes, and shown again. The source rectangle counts for the first showing only.
TEST_F(AccordoAssistantTest, WaitsShowsGoesAwayAndReturnsWithoutASecondLaunch) {
  EXPECT_EQ(assistant.state(), State::idle);
  assistant.present(AccordoPanel::accessibility, host(), QRectF(600, 800, 40, 40));
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], AccordoPanel::accessibility);
  EXPECT_EQ(assistant.activePanel(), AccordoPanel::accessibility);
  EXPECT_EQ(locator->calls, 1);  // the first pass runs at once
  EXPECT_EQ(assistant.state(), State::waiting);
  ASSERT_NE(overlay(), nullptr);
  // The controller and its panel already exist while waiting; only the panel's visibility depends
  // on finding the window.
  EXPECT_FALSE(overlay()->window()->isVisible());

  tick();
  EXPECT_EQ(locator->calls, 2);
  EXPECT_EQ(assistant.state(), State::waiting);

  locator->snapshot = kWindow;
  tick();
  EXPECT_EQ(assistant.state(), State::shown);
  EXPECT_TRUE(overlay()->isAnimatingLaunch());
  EXPECT_EQ(overlay()->launchFromFrame(), QRectF(600, 800, 40, 40));
  // The tracking timer also comes due several times in this span. Refreshes during the launch only
  // move its end point, and the settings window has not moved, so the guide still lands on the
  // docked frame.
  clock->advance(milliseconds(800));  // past the launch's 0.72 s
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(overlay()->isAnimatingLaunch());
  EXPECT_EQ(overlay()->frame(), QRectF(262, 214, 530, 109));

  locator->snapshot.reset();
  tick();
  // A window lost after the guide was shown gives away, not waiting as before the first showing.
  EXPECT_EQ(assistant.state(), State::away);
  EXPECT_FALSE(overlay()->window()->isVisible());

  locator->snapshot = kWindow;
  tick();
  EXPECT_EQ(assistant.state(), State::shown);
  // The guide returns docked at once, although the presentation began with a source rectangle.
  EXPECT_FALSE(overlay()->isAnimatingLaunch());
  EXPECT_EQ(overlay()->frame(), QRectF(262, 214, 530, 109));
  EXPECT_TRUE(overlay()->window()->isVisible());
}

// The window is there before present(), so the first pass inside that call shows the guide and no
// tick is needed.
TEST_F(AccordoAssistantTest, WithoutASourceTheFirstShowingDoesNotLaunch) {
  locator->snapshot = kWindow;
  assistant.present(AccordoPanel::screenRecording, host());
  EXPECT_EQ(assistant.state(), State::shown);
  EXPECT_EQ(overlay()->state(), OverlayWindowController::State::docked);
  EXPECT_EQ(overlay()->contentView()->instructionText(),
            QStringLiteral("Drag Parly to the list above to allow Screen Recording"));
}

TEST_F(AccordoAssistantTest, ActivationNoticeRefreshesAtOnce) {
  assistant.present(AccordoPanel::accessibility, host());
  EXPECT_EQ(activations->observerCount(), 1u);
  locator->snapshot = kWindow;
  activations->activate();
  // The notice queues the pass rather than running it inside the notice.
  EXPECT_EQ(assistant.state(), State::waiting);
  // Only the posted events are sent and the clock stands still, so the change can come from the
  // notice alone and not from the tracking timer.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(assistant.state(), State::shown);

  locator->snapshot.reset();
  activations->activate();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(assistant.state(), State::away);
}

// Checks both sides of the 150 ms interval: nothing moves after 149 ms, and the guide follows on
// the last millisecond.
TEST_F(AccordoAssistantTest, FollowsTheSettingsWindowOnTheNextTick) {
  locator->snapshot = kWindow;
  assistant.present(AccordoPanel::accessibility, host());
  EXPECT_EQ(overlay()->frame(), QRectF(262, 214, 530, 109));
  // The new window leaves 1000 - 170 = 830 beside the sidebar, so x is 300 + 170 + (830 - 530) / 2
  // - 8 = 612 and y is 100 + 14 = 114.
  locator->snapshot->frame = QRectF(300, 100, 1000, 600);
  clock->advance(milliseconds(149));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(overlay()->frame(), QRectF(262, 214, 530, 109));
  clock->advance(milliseconds(1));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(overlay()->frame(), QRectF(612, 114, 530, 109));
}

TEST_F(AccordoAssistantTest, BackButtonDismisses) {
  locator->snapshot = kWindow;
  assistant.present(AccordoPanel::accessibility, host());
  // A QPointer, so the test can see when the panel is really deleted after the assistant has let
  // go of its controller.
  QPointer<PassiveOverlayPanel> window = overlay()->window();
  QTest::mouseClick(overlay()->contentView()->backButton(), Qt::LeftButton);
  EXPECT_EQ(assistant.state(), State::idle);
  EXPECT_EQ(assistant.overlayController(), nullptr);
  EXPECT_FALSE(assistant.activePanel().has_value());
  EXPECT_EQ(clock->runningTimers(), 0u);
  EXPECT_EQ(activations->observerCount(), 0u);
  // The panel must survive the click that dismissed it, since its button is still handling the
  // event; it is hidden by then but not yet deleted.
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->isVisible());
  // Naming the event type delivers the deferred deletion here, without an event loop running.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window);
  const int calls = locator->calls;
  // With the timer and the observer gone, another interval must not reach the locator.
  tick();
  EXPECT_EQ(locator->calls, calls);
}

// Covers dismissing before any presentation as well as twice after one. The second call must not
// open a pane, leave a timer or cause another locator call.
TEST_F(AccordoAssistantTest, DismissTwiceChangesNothingTheSecondTime) {
  assistant.dismiss();
  EXPECT_EQ(assistant.state(), State::idle);
  locator->snapshot = kWindow;
  assistant.present(AccordoPanel::accessibility, host());
  assistant.dismiss();
  EXPECT_EQ(assistant.state(), State::idle);
  const int calls = locator->calls;
  assistant.dismiss();
  EXPECT_EQ(assistant.state(), State::idle);
  EXPECT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(clock->runningTimers(), 0u);
  tick();
  EXPECT_EQ(locator->calls, calls);
}

TEST_F(AccordoAssistantTest, SecondPresentClosesTheFirstGuideAndStartsOver) {
  locator->snapshot = kWindow;
  assistant.present(AccordoPanel::accessibility, host());
  QPointer<PassiveOverlayPanel> first = overlay()->window();
  ASSERT_TRUE(first && first->isVisible());

  // Takes the window away so that the second presentation has to begin by waiting, which shows
  // that it does not inherit the shown state of the first.
  locator->snapshot.reset();
  assistant.present(AccordoPanel::screenRecording, host(), QRectF(10, 10, 30, 30));
  EXPECT_EQ(assistant.state(), State::waiting);
  EXPECT_EQ(assistant.activePanel(), AccordoPanel::screenRecording);
  // Accepts either outcome for the old panel, already deleted or just hidden, because its deletion
  // may be deferred.
  EXPECT_TRUE(!first || !first->isVisible());
  EXPECT_NE(overlay()->window(), first.data());
  EXPECT_EQ(clock->runningTimers(), 1u);  // one tracking timer, not two
  EXPECT_EQ(activations->observerCount(), 1u);
  EXPECT_EQ(opener->opened.size(), 2u);

  locator->snapshot = kWindow;
  tick();
  EXPECT_EQ(assistant.state(), State::shown);
  // The second presentation has its own first showing, so its source rectangle leads to a launch
  // even though a guide was shown before.
  EXPECT_TRUE(overlay()->isAnimatingLaunch());
}

// The order matters: the notice queues a refresh, the assistant is destroyed, and only then are
// the events sent. The queued refresh must not reach the locator, and the tracking timer must be
// gone too.
TEST_F(AccordoAssistantTest, RefreshesQueuedBeforeTheAssistantWentDoNothing) {
  auto gone = std::make_unique<AccordoAssistant>(AccordoServices{locator, opener, activations, clock});
  gone->present(AccordoPanel::accessibility, host());
  activations->activate();
  gone.reset();
  // Read after the destruction, so the first pass made by present() is not counted.
  const int calls = locator->calls;
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(locator->calls, calls);
  EXPECT_EQ(clock->runningTimers(), 0u);
}

TEST(AccordoAssistantLinux, PresentLogsThePaneAndKeepsWaiting) {
  auto clock = std::make_shared<FakeAccordoClock>();
  QStringList lines;
  // The locator and the activation notices stay unset, so the assistant has to manage with a clock
  // and a pane opener only.
  AccordoServices services;
  services.clock = clock;
  services.paneOpener = std::make_shared<LoggingPaneOpener>([&](const QString& line) { lines << line; });
  AccordoAssistant assistant(services);
  assistant.present(AccordoPanel::accessibility, AccordoHostApp::current(AccordoBundle::mainBundle()));
  EXPECT_EQ(lines, QStringList{QStringLiteral("privacy pane not available on this desktop: Privacy_Accessibility")});
  // Twenty intervals make 3 seconds; with no settings window to find, the guide stays hidden and
  // the state does not change.
  for (int i = 0; i < 20; ++i) {
    clock->advance(milliseconds(150));
    QCoreApplication::sendPostedEvents();
  }
  EXPECT_EQ(assistant.state(), State::waiting);
  EXPECT_FALSE(assistant.overlayController()->window()->isVisible());
  assistant.dismiss();
  EXPECT_EQ(assistant.state(), State::idle);
  EXPECT_EQ(clock->runningTimers(), 0u);
}

// Works on the one shared assistant, so what this test leaves behind stays for the rest of the
// process; it therefore ends dismissed and with no timer running.
TEST(AccordoAssistantLinux, SharedInstanceIsHarmless) {
  AccordoAssistant& shared = AccordoAssistant::shared();
  EXPECT_EQ(&shared, &AccordoAssistant::shared());
  shared.dismiss();
  EXPECT_EQ(shared.state(), State::idle);

  auto clock = std::make_shared<FakeAccordoClock>();
  auto opener = std::make_shared<RecordingPaneOpener>();
  // Null services are accepted: the assistant still opens the pane and tracks, but it stays
  // waiting.
  AccordoAssistant::setUpShared(AccordoServices{nullptr, opener, nullptr, clock});
  shared.present(AccordoPanel::screenRecording, AccordoHostApp::current(AccordoBundle::mainBundle()));
  EXPECT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(shared.state(), State::waiting);
  EXPECT_EQ(clock->runningTimers(), 1u);
  // Setting up again ends the running presentation.
  AccordoAssistant::setUpShared(AccordoServices{nullptr, nullptr, nullptr, clock});
  // The timer count shows that the old presentation was really stopped and not merely replaced, as
  // both set-ups share one clock.
  EXPECT_EQ(shared.state(), State::idle);
  EXPECT_EQ(clock->runningTimers(), 0u);
  shared.dismiss();
  shared.dismiss();
  EXPECT_EQ(shared.state(), State::idle);
}

}  // namespace
}  // namespace parly::accordo
