// The status menu's decisions on the manual clock with a recording status item: header texts per
// snapshot, the engine switch, icon states, the loading pulse, polling, the rows of both pages,
// the microphone list and health, the update checks and disposal.
#include <gtest/gtest.h>

#include <cmath>

#include "parly_app_testing/menu_fakes.h"
#include "parly_app/menu/menu_decisions.h"

namespace {

using namespace menu_testing;
using Kind = MenuRow::Kind;
using parly::common::Error;

// Sets just the state and leaves the remaining fields at their defaults, which is enough where the
// tests only need to tell one reply from another.
ServeStatus status(std::string state) {
  ServeStatus s;
  s.state = std::move(state);
  return s;
}

MicHealthStatus health(MicHealthState state) {
  MicHealthStatus s;
  s.state = state;
  return s;
}

TEST(MenuDecisions, HeaderIconAndToolTipPerState) {
  using T = TranscriptionCaptureState;
  // The rows below fill this struct by position, so a field that is added or moved here must be
  // moved in each row too.
  struct Case {
    SupervisorState state;
    bool recording;
    T capture;
    std::string header;
    MenubarIconState icon;
    std::string toolTip;
  };
  // Recording and capture state change the header in the ready state alone. Loading while
  // recording still reads "Starting", and failed while paused still reads "Stopped". Within ready,
  // a capture that is closing or inactive falls back to "Active" even with the recording flag set.
  const std::vector<Case> cases = {
      {SupervisorState::off(), false, T::inactive, "Idle", MenubarIconState::off, "Parly is off"},
      {SupervisorState::loading(), true, T::transcribing, "Starting\u2026", MenubarIconState::loading,
       "Parly is loading"},
      {SupervisorState::calibrating(), false, T::inactive, "Optimising...", MenubarIconState::loading,
       "Parly is optimizing performance"},
      {SupervisorState::ready(), false, T::transcribing, "Active", MenubarIconState::ready, "Parly is ready"},
      {SupervisorState::ready(), true, T::transcribing, "Transcribing", MenubarIconState::ready, "Parly is ready"},
      {SupervisorState::ready(), true, T::paused, "Paused", MenubarIconState::ready, "Parly is ready"},
      {SupervisorState::ready(), true, T::closing, "Active", MenubarIconState::ready, "Parly is ready"},
      {SupervisorState::ready(), true, T::inactive, "Active", MenubarIconState::ready, "Parly is ready"},
      {SupervisorState::failed("no model"), true, T::paused, "Stopped", MenubarIconState::failed,
       "Parly failed: no model"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headerText(c.state, c.recording, c.capture), c.header);
    EXPECT_EQ(baseIconState(c.state), c.icon);
    EXPECT_EQ(c.state.tooltip(), c.toolTip);
  }
  // The icon is chosen by priority: a state other than ready keeps its own icon, then a microphone
  // warning wins, then recording. So a quiet microphone during a dictation shows the warning,
  // while during loading it shows nothing of it. Stale health does not count as a warning.
  const auto quiet = health(MicHealthState::tooQuiet);
  EXPECT_EQ(menuIconState(SupervisorState::ready(), quiet), MenubarIconState::micWarning);
  EXPECT_EQ(menuIconState(SupervisorState::loading(), quiet), MenubarIconState::loading);
  EXPECT_EQ(menuIconState(SupervisorState::ready(), health(MicHealthState::stale)), MenubarIconState::ready);
  EXPECT_EQ(menuIconState(SupervisorState::ready(), std::nullopt, true), MenubarIconState::recording);
  EXPECT_EQ(menuIconState(SupervisorState::ready(), quiet, true), MenubarIconState::micWarning);
  EXPECT_EQ(menuIconState(SupervisorState::loading(), std::nullopt, true), MenubarIconState::loading);
  // With the switch off, the snapshot is replaced as a whole: the state becomes off and the status
  // is dropped, so no detail of a ready engine can leak into the menu.
  EXPECT_EQ(effectiveSnapshot({SupervisorState::ready(), status("ready")}, false).state, SupervisorState::off());
  EXPECT_FALSE(effectiveSnapshot({SupervisorState::ready(), status("ready")}, false).status);
}

TEST(MenuDecisions, PulseAlphaSwingsBetweenTheBounds) {
  // The alpha follows a sine around the middle of 0.55 and 1.0: 0.775 at phase 0, plus 0.225 at a
  // quarter turn, minus 0.225 at three quarters.
  EXPECT_DOUBLE_EQ(loadingPulseAlpha(0), 0.775);
  EXPECT_DOUBLE_EQ(loadingPulseAlpha(M_PI / 2), 1.0);
  EXPECT_NEAR(loadingPulseAlpha(3 * M_PI / 2), 0.55, 1e-12);
  // Ten ticks a second at 0.48 radians each: the same 1.3 s swing as 0.08 per sixtieth.
  EXPECT_NEAR(kLoadingPulsePhaseStep * 1000 / kLoadingPulseIntervalMs, 0.08 * 60, 1e-9);
}

TEST(MenuDecisions, MicrophoneNamesAndVersionText) {
  // Surrounding whitespace is trimmed before the comparison, so a blank value and a padded
  // "default" both mean the system default.
  for (const std::string stored : {"", "   ", "default", " \n default\t"}) {
    EXPECT_EQ(displayName(stored), "System default") << stored;
  }
  EXPECT_EQ(displayName(" USB Mic "), "USB Mic");
  // The way back from shown name to stored value maps only the default's label. Other names pass
  // through untouched, leading space included, unlike displayName, which trims.
  EXPECT_EQ(storedAudioInputDevice("System default"), "default");
  EXPECT_EQ(storedAudioInputDevice(" USB Mic"), " USB Mic");
  // The default comes first, then the devices in the order of their first appearance. The second
  // "A" is dropped, and so is a device that bears the default's own label, which would otherwise
  // give two rows of that name.
  EXPECT_EQ(micDeviceList({"A", "B", "A", "System default", "C"}),
            (std::vector<std::string>{"System default", "A", "B", "C"}));
  EXPECT_EQ(inputDeviceNames(MenuFixture::inputList({"Mic", "USB"})), (std::vector<std::string>{"Mic", "USB"}));
  // Unreadable output and a reply that reports failure both give no value, which keeps a failed
  // listing distinct from a list that is empty.
  EXPECT_FALSE(inputDeviceNames("not json"));
  EXPECT_FALSE(inputDeviceNames(R"({"ok":false})"));
  EXPECT_EQ(footerVersionText("1.2.3", "production"), "v1.2.3");
  EXPECT_EQ(footerVersionText("1.2.3", "development"), "v1.2.3 (dev)");
}

TEST(MenuController, ConstructionShowsTheLoadingIconThenStartsPollsAndBuildsTheMainPage) {
  MenuFixture f(R"({"app": {"log_level": "debug"}})");
  f.make();
  EXPECT_EQ(f.supervisor.count("start"), 1);
  EXPECT_EQ(f.fetches, 1);  // polled at once
  EXPECT_EQ(f.logLevel, "debug");
  // Comparing the whole sequence pins the order and also proves that neither a retry row nor a
  // microphone warning is present at the start.
  EXPECT_EQ(f.view.kinds(),
            (std::vector<Kind>{Kind::header, Kind::sectionHeader, Kind::microphone, Kind::separator, Kind::footer}));
  EXPECT_EQ(f.view.find(Kind::sectionHeader)->title, "Input");
  EXPECT_TRUE(f.view.find(Kind::sectionHeader)->withSeparator);
  EXPECT_EQ(f.view.find(Kind::footer)->title, "v1.0.0");
  EXPECT_EQ(f.view.headerText(), "Idle");  // the supervisor has not spoken yet
  // Building the menu runs exactly one command, the device listing, and gives it a time limit.
  EXPECT_EQ(f.commands, (std::vector<std::vector<std::string>>{{"--json", "input", "list"}}));
  EXPECT_EQ(f.lastTimeout, 3.0);

  f.send(SupervisorState::loading());
  EXPECT_EQ(f.view.headerText(), "Starting\u2026");
  EXPECT_EQ(f.view.icon, MenubarIconState::loading);
  EXPECT_EQ(f.view.toolTip, "Parly is loading");
  EXPECT_TRUE(f.controller->loadingPulseRunning());

  // A poll reply goes to the supervisor and not straight to the menu. The header turns to "Active"
  // only once the supervisor sends its own ready snapshot below.
  f.answerPoll(status("ready"));
  EXPECT_EQ(f.supervisor.count("status ready"), 1);
  f.send(SupervisorState::ready());
  EXPECT_EQ(f.view.headerText(), "Active");
  EXPECT_EQ(f.view.icon, MenubarIconState::ready);
  // The same snapshot also enables the shortcuts, updates the microphone row and ends the pulse.
  // The alpha has to return to 1.0, or the icon would stay dimmed at whatever level the last tick
  // left.
  EXPECT_EQ(f.hotkeys->available, true);
  EXPECT_EQ(f.view.microphone->second, true);
  EXPECT_FALSE(f.controller->loadingPulseRunning());
  EXPECT_EQ(f.view.alpha, 1.0);
}

TEST(MenuController, PollsEveryTwoSecondsOnlyWhileEnabled) {
  MenuFixture f;
  f.make();
  EXPECT_EQ(f.fetches, 1);
  // Stopping one millisecond short and then adding it pins the interval at exactly 2000 ms. The
  // first poll is still unanswered when the second goes out, so a slow reply does not hold up the
  // ticks.
  f.clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(f.fetches, 1);
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.fetches, 2);
  // A failed fetch is passed on as an error status, so the supervisor learns of it as it does of a
  // good reply.
  f.answerPoll(std::unexpected(Error("connection refused")));
  EXPECT_EQ(f.supervisor.count("status error"), 1);

  f.controller->setServeEnabled(false);
  f.answerPoll(status("ready"));  // late reply: dropped
  EXPECT_EQ(f.supervisor.count("status ready"), 0);
  // Ten seconds would hold five ticks, and the count stays at 2.
  f.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(f.fetches, 2);

  f.controller->setServeEnabled(true);
  EXPECT_EQ(f.fetches, 3);  // at once, before the next tick
  // One more fetch, not two: switching off and on again must leave a single running timer.
  f.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(f.fetches, 4);
}

TEST(MenuController, SwitchingOffShowsIdleResetsShortcutsStopsWithoutWaitingAndSaves) {
  MenuFixture f(R"({"audio": {"input_device": "default"}})");
  f.make();
  f.send(SupervisorState::ready());
  // A change made elsewhere since the controller read the settings survives the switch.
  f.store.setAudioInputDevice("Elsewhere");
  auto* header = f.view.find(Kind::header);
  // Goes through the row's callback, as a click would. The direct call to setServeEnabled is tried
  // further down.
  header->onToggle(false);
  EXPECT_FALSE(f.controller->serveEnabled());
  EXPECT_EQ(f.view.header, (std::pair<bool, std::string>{false, "Idle"}));
  EXPECT_EQ(f.view.icon, MenubarIconState::off);
  EXPECT_EQ(f.view.toolTip, "Parly is off");
  // The shortcuts are reset as well as made unavailable, so that a capture in progress does not
  // outlive the engine.
  EXPECT_EQ(f.hotkeys->resets, 1);
  EXPECT_EQ(f.hotkeys->available, false);
  // This is the plain stop, recorded apart from the "stop(wait)" that disposal can ask for, so the
  // switch does not block the menu.
  EXPECT_EQ(f.supervisor.count("stop"), 1);
  // The store is read afresh. Writing back the controller's earlier copy as a whole would replace
  // "Elsewhere" with the "default" it was built with, so the switch must save its own field alone.
  EXPECT_FALSE(f.store.load().appEnabled);
  EXPECT_EQ(f.store.load().audioInputDevice, "Elsewhere");

  // A snapshot from the supervisor after switching off is shown as off.
  f.send(SupervisorState::ready());
  EXPECT_EQ(f.view.headerText(), "Idle");
  // The same value again does nothing.
  f.controller->setServeEnabled(false);
  EXPECT_EQ(f.supervisor.count("stop"), 1);

  f.controller->setServeEnabled(true);
  // The first start came from construction, the second from switching on again.
  EXPECT_EQ(f.supervisor.count("start"), 2);
  EXPECT_TRUE(f.store.load().appEnabled);
}

TEST(MenuController, ADisabledEngineIsNeitherStartedNorPolled) {
  MenuFixture f(R"({"app": {"enabled": false}})");
  f.make();
  EXPECT_EQ(f.supervisor.count("start"), 0);
  EXPECT_EQ(f.fetches, 0);
  EXPECT_EQ(f.view.header, (std::pair<bool, std::string>{false, "Idle"}));
  // A retry is ignored while the switch is off. Without that check it would bring up an engine the
  // settings say must not run.
  f.controller->retryServe();
  EXPECT_EQ(f.supervisor.count("restart"), 0);
}

TEST(MenuController, AFailureShowsStoppedAndTheRetryRowWhichRestarts) {
  MenuFixture f;
  f.make();
  // Rebuilds are compared with a count taken here, so the test does not depend on how many the
  // construction itself needs.
  const int before = f.view.rebuilds;
  f.send(SupervisorState::failed("model folder missing"));
  EXPECT_EQ(f.view.rebuilds, before + 1);
  EXPECT_EQ(f.view.headerText(), "Stopped");
  EXPECT_EQ(f.view.icon, MenubarIconState::failed);
  EXPECT_EQ(f.view.toolTip, "Parly failed: model folder missing");
  // The retry row comes with a separator of its own and sits between the microphone and the
  // footer.
  EXPECT_EQ(f.view.kinds(), (std::vector<Kind>{Kind::header, Kind::sectionHeader, Kind::microphone, Kind::separator,
                                               Kind::retry, Kind::separator, Kind::footer}));
  const auto* retry = f.view.find(Kind::retry);
  EXPECT_EQ(retry->title, "Restart");
  EXPECT_EQ(retry->subtitle, "model folder missing");
  retry->onClick();
  EXPECT_EQ(f.supervisor.count("restart"), 1);

  // Failed to failed rebuilds nothing; failed to loading removes the row.
  f.send(SupervisorState::failed("again"));
  EXPECT_EQ(f.view.rebuilds, before + 1);
  f.send(SupervisorState::loading());
  EXPECT_EQ(f.view.rebuilds, before + 2);
  EXPECT_EQ(f.view.find(Kind::retry), nullptr);

  // On the microphone page a failure does not rebuild.
  f.view.find(Kind::microphone)->onClick();
  const int onPage = f.view.rebuilds;
  f.send(SupervisorState::failed("x"));
  EXPECT_EQ(f.view.rebuilds, onPage);
}

TEST(MenuController, TranscribingAndPausedOnlyWhileReadyAndRecording) {
  MenuFixture f;
  f.make();
  f.send(SupervisorState::ready());
  // The capture state arrives before any recording. It is remembered but not shown, and surfaces
  // as "Paused" once the recording flag is set. After each callback runDue lets posted work finish
  // before the view is checked.
  f.hotkeys->onCaptureStateChange(TranscriptionCaptureState::paused);
  f.clock.runDue();
  EXPECT_EQ(f.view.headerText(), "Active");  // not recording
  f.hotkeys->onStateChange(true);
  f.clock.runDue();
  EXPECT_EQ(f.supervisor.count("recording"), 1);
  EXPECT_EQ(f.view.headerText(), "Paused");
  // A paused dictation takes no input, so the icon stays at plain ready although the recording
  // flag is set.
  EXPECT_EQ(f.view.icon, MenubarIconState::ready);
  f.hotkeys->onCaptureStateChange(TranscriptionCaptureState::transcribing);
  f.clock.runDue();
  EXPECT_EQ(f.view.headerText(), "Transcribing");
  // The tray shows the dictation while it takes input.
  EXPECT_EQ(f.view.icon, MenubarIconState::recording);
  f.send(SupervisorState::loading());
  EXPECT_EQ(f.view.headerText(), "Starting\u2026");
  f.send(SupervisorState::ready());
  f.hotkeys->onStateChange(false);
  f.clock.runDue();
  // No capture callback was sent here: the end of the recording itself resets the state to
  // inactive. Otherwise the next recording would begin with what the last one left behind.
  EXPECT_EQ(f.controller->hotkeyCaptureState(), TranscriptionCaptureState::inactive);
  EXPECT_EQ(f.view.headerText(), "Active");
  EXPECT_EQ(f.view.icon, MenubarIconState::ready);
  // A recording that starts while inactive shows as transcribing.
  f.hotkeys->onStateChange(true);
  f.clock.runDue();
  EXPECT_EQ(f.view.headerText(), "Transcribing");
}

TEST(MenuController, TheStartSoundFollowsTheSetting) {
  MenuFixture f(R"({"transcribe": {"play_capture_sounds": false}})");
  f.make();
  f.hotkeys->onAutomaticCaptureFeedback();
  f.clock.runDue();
  EXPECT_EQ(f.sounds, 0);
  // A change made after construction counts for the very next sound, so a value kept from the
  // start would not do.
  f.store.setPlayCaptureSounds(true);
  f.hotkeys->onAutomaticCaptureFeedback();
  f.clock.runDue();
  EXPECT_EQ(f.sounds, 1);
}

TEST(MenuController, LoadingPulsesTenTimesASecondCalibratingDoesNot) {
  MenuFixture f;
  f.make();
  f.send(SupervisorState::loading());
  // Drops the alpha values recorded while the pulse was being started, so that index 0 below is
  // the first timer tick.
  f.view.alphas.clear();
  f.clock.advance(std::chrono::milliseconds(1300));
  // 1300 ms at 100 ms per tick gives 13 values.
  ASSERT_EQ(f.view.alphas.size(), 13u);
  for (std::size_t i = 0; i < f.view.alphas.size(); ++i) {
    // A tick shows the current phase and then moves it on, so the first one shows phase 0, an
    // alpha of 0.775, and tick i shows i steps of 0.48.
    EXPECT_DOUBLE_EQ(f.view.alphas[i], loadingPulseAlpha(static_cast<double>(i) * kLoadingPulsePhaseStep));
    EXPECT_GE(f.view.alphas[i], 0.55);
    EXPECT_LE(f.view.alphas[i], 1.0);
  }
  // A second loading snapshot keeps the running pulse.
  f.send(SupervisorState::loading());
  f.clock.advance(std::chrono::milliseconds(100));
  // The fourteenth tick shows phase 13 × 0.48 = 6.24, an alpha of about 0.765. A pulse restarted
  // by the second snapshot would show 0.775 instead.
  EXPECT_DOUBLE_EQ(f.view.alpha, loadingPulseAlpha(13 * kLoadingPulsePhaseStep));

  // Calibrating shares the loading icon, so the pulse must be decided by the supervisor state and
  // not by the icon.
  f.send(SupervisorState::calibrating());
  EXPECT_EQ(f.view.icon, MenubarIconState::loading);
  EXPECT_FALSE(f.controller->loadingPulseRunning());
  EXPECT_EQ(f.view.alpha, 1.0);
  f.view.alphas.clear();
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.view.alphas.empty());
}

TEST(MenuController, SettingsAndQuitFromTheFooterAndEngineSettingsChanges) {
  MenuFixture f;
  f.make();
  const auto* footer = f.view.find(Kind::footer);
  footer->onSettings();
  footer->onSettings();
  EXPECT_EQ(f.settingsShown, 2);
  footer->onQuit();
  EXPECT_EQ(f.quits, 1);
  f.notices.post(SettingsNotice::parlyEngineConfigChanged);
  // Delivers the notice first, since the settling time starts when the controller handles it. The
  // advance then lets that time run out.
  f.clock.runDue();
  f.clock.advance(MenuController::kEngineConfigSettle);
  EXPECT_EQ(f.supervisor.count("engine config"), 1);
  // Several saves in a row, each within the settling time of the one before: one apply, after
  // the last.
  for (int i = 0; i < 4; ++i) {
    f.notices.post(SettingsNotice::parlyEngineConfigChanged);
    f.clock.runDue();
    f.clock.advance(MenuController::kEngineConfigSettle / 2);
  }
  EXPECT_EQ(f.supervisor.count("engine config"), 1);
  f.clock.advance(MenuController::kEngineConfigSettle);
  EXPECT_EQ(f.supervisor.count("engine config"), 2);
  // With the engine off, a changed configuration is not applied even after the settling time.
  f.controller->setServeEnabled(false);
  f.notices.post(SettingsNotice::parlyEngineConfigChanged);
  f.clock.runDue();
  f.clock.advance(MenuController::kEngineConfigSettle);
  EXPECT_EQ(f.supervisor.count("engine config"), 2);
}

TEST(MenuController, DisposalStopsEverythingOnce) {
  MenuFixture f;
  f.make();
  f.send(SupervisorState::loading());
  // With both arguments true the supervisor gets the waiting stop. The onboarding test below
  // passes false twice and gets no stop at all.
  f.controller->dispose(true, true);
  EXPECT_EQ(f.supervisor.count("stop(wait)"), 1);
  EXPECT_EQ(f.hotkeys->resets, 1);
  EXPECT_EQ(f.view.removals, 1);
  EXPECT_FALSE(f.controller->loadingPulseRunning());
  EXPECT_FALSE(f.controller->updateCheckTimerRunning());
  const int fetches = f.fetches;
  // Five hours would hold 9000 polls and one update check at the four-hour mark, so a timer left
  // running would show in the counts. The one check counted is from construction.
  f.clock.advance(std::chrono::hours(5));
  EXPECT_EQ(f.fetches, fetches);
  EXPECT_EQ(f.updateChecks, 1);
  // Late results and notices are dropped.
  f.answerPoll(status("ready"));
  EXPECT_EQ(f.supervisor.count("status ready"), 0);
  f.notices.post(SettingsNotice::parlyEngineConfigChanged);
  // The health monitor outlives the disposed controller and still accepts values, but the
  // controller must no longer take them over.
  f.micHealth.apply(health(MicHealthState::silent));
  f.clock.runDue();
  EXPECT_EQ(f.supervisor.count("engine config"), 0);
  EXPECT_EQ(f.controller->micHealthStatus(), std::nullopt);

  // Uses other arguments than the first call on purpose: were it not ignored, a plain "stop" would
  // be counted below.
  f.controller->dispose(true, false);
  f.controller.reset();  // the destructor's disposal does nothing either
  EXPECT_EQ(f.view.removals, 1);
  EXPECT_EQ(f.supervisor.count("stop"), 0);
}

TEST(MenuController, HandingBackToOnboardingKeepsTheSupervisorRunning) {
  MenuFixture f;
  f.make();
  f.controller->dispose(false, false);
  // The destructor disposes too. It has to find the work done, or destroying the controller would
  // stop the supervisor that onboarding goes on using.
  f.controller.reset();
  EXPECT_EQ(f.supervisor.count("stop"), 0);
  EXPECT_EQ(f.supervisor.count("stop(wait)"), 0);
  // The controller no longer exists here, so a listener left registered, or work still queued for
  // it, would reach a destroyed object.
  f.supervisor.send(SupervisorState::ready());  // nobody listens any more
  f.clock.runDue();
}

// --- Microphone ----------------------------------------------------------------------------

TEST(MenuMicrophone, StoredValuesAreShownAsTheirNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "System default"}, {"   ", "System default"}, {"default", "System default"}, {" USB Mic ", "USB Mic"}};
  for (const auto& [stored, shown] : cases) {
    // The JSON is built and dumped rather than pasted together, which keeps any stored text
    // correctly escaped.
    MenuFixture f(nlohmann::json{{"audio", {{"input_device", stored}}}}.dump());
    // The device has to be in the list: a stored name that is not found there is shown as the
    // system default.
    f.inputListReply = MenuFixture::inputList({"USB Mic"});
    f.make();
    EXPECT_EQ(f.controller->selectedMicDevice(), shown) << stored;
    EXPECT_EQ(f.view.microphone->first, shown) << stored;
  }
}

TEST(MenuMicrophone, ThePageListsTheDevicesAndChoosingStoresTheChoice) {
  MenuFixture f;
  // The doubled name checks that the cleaned list reaches the controller: three raw entries become
  // two devices after the default.
  f.inputListReply = MenuFixture::inputList({"Built-in", "USB Mic", "Built-in"});
  f.make();
  // The health is applied before the engine is ready. The warning icon appears once both hold,
  // whichever comes last.
  f.micHealth.apply(health(MicHealthState::tooQuiet));
  f.send(SupervisorState::ready());
  EXPECT_EQ(f.view.icon, MenubarIconState::micWarning);
  EXPECT_EQ(f.controller->micDevices(), (std::vector<std::string>{"System default", "Built-in", "USB Mic"}));

  f.view.find(Kind::microphone)->onClick();
  f.clock.runDue();
  EXPECT_EQ(f.controller->selectedSection(), MenuController::MenuSection::mic);
  // The microphone page has no warning row although the health is too quiet at this point. The
  // three device rows are the default and the two distinct devices.
  EXPECT_EQ(f.view.kinds(),
            (std::vector<Kind>{Kind::header, Kind::separator, Kind::back, Kind::micInfo, Kind::micDevice,
                               Kind::micDevice, Kind::micDevice, Kind::separator, Kind::footer}));
  // Rows 1 and 7 are the two separators in the sequence above. Their indexes shift if a row is
  // added to this page.
  EXPECT_EQ(f.view.rows[1].topInset, 2);
  EXPECT_EQ(f.view.rows[1].bottomInset, 4);
  EXPECT_EQ(f.view.rows[7].topInset, 6);
  EXPECT_EQ(f.view.find(Kind::micInfo)->title, "Select the input device for transcription.");
  EXPECT_TRUE(f.view.device("System default")->selected);
  EXPECT_FALSE(f.view.device("USB Mic")->selected);

  const int rebuilds = f.view.rebuilds;
  // One click saves the name, moves the selection mark in the existing rows and makes the health
  // stale, because that reading was taken from the device used before.
  f.view.device("USB Mic")->onClick();
  EXPECT_EQ(f.store.load().audioInputDevice, "USB Mic");
  EXPECT_EQ(f.controller->selectedMicDevice(), "USB Mic");
  EXPECT_TRUE(f.view.device("USB Mic")->selected);
  EXPECT_FALSE(f.view.device("System default")->selected);
  // The health is stale: no warning icon, and the page stays as it is.
  EXPECT_EQ(f.micHealth.status()->state, MicHealthState::stale);
  EXPECT_EQ(f.view.icon, MenubarIconState::ready);
  EXPECT_EQ(f.view.rebuilds, rebuilds);

  f.view.device("System default")->onClick();
  // The store gets the word "default" and not the label shown in the menu, so the label never
  // becomes a device name in the settings.
  EXPECT_EQ(f.store.load().audioInputDevice, "default");

  f.view.find(Kind::back)->onClick();
  f.clock.runDue();
  EXPECT_FALSE(f.controller->selectedSection());
  // The choice above made the health stale, so returning to the main page brings no warning row.
  EXPECT_EQ(f.view.find(Kind::micHealthWarning), nullptr);
}

TEST(MenuMicrophone, AFailedListOffersOnlyTheDefaultAndAMissingChoiceShowsAsDefault) {
  MenuFixture f(R"({"audio": {"input_device": "Gone Mic"}})");
  // A non-zero exit status makes the listing count as failed, whatever the command printed.
  f.inputListStatus = 1;
  f.make();
  EXPECT_EQ(f.controller->micDevices(), (std::vector<std::string>{"System default"}));
  EXPECT_EQ(f.controller->selectedMicDevice(), "System default");
  // The fallback affects what is shown, not what is saved. A listing that fails once must not
  // erase the user's choice.
  EXPECT_EQ(f.store.load().audioInputDevice, "Gone Mic");
}

TEST(MenuMicrophone, AListChangeUpdatesTheRowInPlaceOrRebuildsThePage) {
  MenuFixture f(R"({"audio": {"input_device": "USB Mic"}})");
  f.inputListReply = MenuFixture::inputList({"USB Mic"});
  f.make();
  // Starts from a good reading, so that the change to stale further down can be seen.
  f.micHealth.apply(health(MicHealthState::good));
  f.clock.runDue();
  EXPECT_EQ(f.view.microphone->first, "USB Mic");

  // The device goes away while the main page shows: the row changes in place, the health is stale.
  f.inputListReply = MenuFixture::inputList({});
  int rebuilds = f.view.rebuilds;
  // Opening the menu reads the device list again. That is how the controller notices here that a
  // device has gone or come.
  f.view.menuWillOpen();
  f.clock.runDue();
  EXPECT_EQ(f.view.rebuilds, rebuilds);
  EXPECT_EQ(f.view.microphone->first, "System default");
  EXPECT_EQ(f.micHealth.status()->state, MicHealthState::stale);

  // An unchanged list changes nothing.
  f.view.menuWillOpen();
  f.clock.runDue();
  EXPECT_EQ(f.view.rebuilds, rebuilds);

  // On the microphone page a new device rebuilds the page with its row.
  f.view.find(Kind::microphone)->onClick();
  f.clock.runDue();
  // Taken after the page has changed, since changing pages may rebuild on its own and would blur
  // the count.
  rebuilds = f.view.rebuilds;
  f.inputListReply = MenuFixture::inputList({"Headset"});
  f.view.menuWillOpen();
  f.clock.runDue();
  EXPECT_EQ(f.view.rebuilds, rebuilds + 1);
  ASSERT_NE(f.view.device("Headset"), nullptr);
}

TEST(MenuMicrophone, OnlyAWarningThatComesOrGoesRebuildsTheMainPage) {
  MenuFixture f;
  f.make();
  f.send(SupervisorState::ready());
  int rebuilds = f.view.rebuilds;
  // Going from no reading to a good one shows no warning either way, so the page is left alone.
  f.micHealth.apply(health(MicHealthState::good));
  EXPECT_EQ(f.view.rebuilds, rebuilds);
  f.micHealth.apply(health(MicHealthState::silent));
  EXPECT_EQ(f.view.rebuilds, rebuilds + 1);
  ASSERT_NE(f.view.find(Kind::micHealthWarning), nullptr);
  EXPECT_EQ(f.view.icon, MenubarIconState::micWarning);
  auto silent = health(MicHealthState::silent);
  // The measured values are new but the state is still silent. The decision compares the warning
  // and not the whole status, or the page would be rebuilt under the user with each new
  // measurement.
  silent.measured =
      parly::records::MicHealth{parly::records::MicHealthState::silent, 1200, -120.0f, -120.0f, 1.0f, 0.0f};
  f.micHealth.apply(silent);  // the same warning
  EXPECT_EQ(f.view.rebuilds, rebuilds + 1);

  // The click closes the menu and opens the system's sound settings.
  f.view.find(Kind::micHealthWarning)->onClick();
  EXPECT_EQ(f.view.closes, 1);
  EXPECT_EQ(f.soundSettingsOpened, 1);

  // On the microphone page the warning going away rebuilds nothing.
  f.view.find(Kind::microphone)->onClick();
  f.clock.runDue();
  rebuilds = f.view.rebuilds;
  f.micHealth.apply(health(MicHealthState::good));
  EXPECT_EQ(f.view.rebuilds, rebuilds);
  // The icon follows the health on either page. Only the rows are left as they are, because the
  // microphone page has no warning row to remove.
  EXPECT_EQ(f.view.icon, MenubarIconState::ready);
}

// --- Updates -------------------------------------------------------------------------------

TEST(MenuUpdates, AutoCheckOffMeansNoCheckEver) {
  MenuFixture f(R"({"updates": {"auto_check": false}})");
  f.make();
  EXPECT_EQ(f.updateChecks, 0);
  EXPECT_FALSE(f.controller->updateCheckTimerRunning());
  f.view.menuWillOpen();
  f.clock.advance(std::chrono::hours(9));
  EXPECT_EQ(f.updateChecks, 0);
  // The opening check reads the setting each time; the timer is not created later.
  f.store.setAutoCheckUpdates(true);
  // Opening the menu checks for updates on its own, without the timer, so a setting turned on
  // later takes effect here.
  f.view.menuWillOpen();
  EXPECT_EQ(f.updateChecks, 1);
  // Nine hours would hold two of the four-hourly checks, and none is made.
  f.clock.advance(std::chrono::hours(9));
  EXPECT_EQ(f.updateChecks, 1);
}

TEST(MenuUpdates, ChecksAtStartEveryFourHoursAndAtEveryOpening) {
  MenuFixture f;
  f.make();
  EXPECT_EQ(f.updateChecks, 1);
  EXPECT_TRUE(f.controller->updateCheckTimerRunning());
  // One millisecond short of the interval nothing happens, and the next millisecond brings the
  // second check.
  f.clock.advance(std::chrono::hours(4) - std::chrono::milliseconds(1));
  EXPECT_EQ(f.updateChecks, 1);
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.updateChecks, 2);
  f.view.menuWillOpen();
  f.view.menuWillOpen();
  // Two openings in a row add two checks, although none of the earlier ones has been answered: an
  // open request does not hold back a new one.
  EXPECT_EQ(f.updateChecks, 4);
}

TEST(MenuUpdates, AnAvailableUpdateBadgesTheIconAndFooterOnlyWhenItChanges) {
  MenuFixture f;
  f.make();
  f.send(SupervisorState::ready());
  int rebuilds = f.view.rebuilds;
  // Checks wait in a queue until the test answers them. The one from construction must be answered
  // and removed first, so that the next front entry belongs to the opening below.
  f.updater->pending.front()(updateStatus(false));
  f.updater->pending.pop_front();
  EXPECT_EQ(f.view.rebuilds, rebuilds);  // unchanged: nothing
  // The result is kept even though nothing on the page changed.
  EXPECT_TRUE(f.controller->lastUpdateStatus());

  f.view.menuWillOpen();
  f.updater->pending.front()(updateStatus(true));
  f.updater->pending.pop_front();
  EXPECT_EQ(f.view.rebuilds, rebuilds + 1);
  EXPECT_TRUE(f.view.iconUpdate);
  EXPECT_TRUE(f.view.find(Kind::footer)->updateAvailable);

  // A failed check changes nothing.
  f.view.menuWillOpen();
  // The failed result must not overwrite the earlier answer, or the badge would vanish whenever
  // the machine is offline.
  f.updater->pending.front()(std::unexpected(UpdaterError::manifestFetchFailed("offline")));
  f.updater->pending.pop_front();
  EXPECT_TRUE(f.controller->updateAvailable());
  EXPECT_EQ(f.view.rebuilds, rebuilds + 1);
}

TEST(MenuUpdates, TheVersionButtonClosesTheMenuThenPresentsTheAlert) {
  MenuFixture f;
  f.make();
  f.view.find(Kind::footer)->onClick();
  EXPECT_EQ(f.view.closes, 1);
  // Right after the click the menu is closed but no alert has been shown. The alert is posted for
  // a later turn, so the click handler can return first, and runDue then presents it.
  EXPECT_EQ(f.alerts, 0);
  f.clock.runDue();
  EXPECT_EQ(f.alerts, 1);
}

}  // namespace
