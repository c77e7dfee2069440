/*
 * Takes a live-insert controller through whole dictations on a manual clock, with scripted fakes
 * for the stream process, the commands, the text field, the badge and the desktop events. A test
 * starts a session, feeds JSON lines through `stream()`, lets `clock_.runDue()` deliver them, and
 * then compares the field, the controller's state and the log. Command replies are queued in
 * `runner_` beforehand, or held back to arrange a particular order of events. Settings in
 * `config_` must be changed before a start, and extra services in `services_` before
 * `makeController`. Many tests also check that the log holds lengths instead of dictated words.
 */
#include "parly_app/live_insert/controller/live_insert_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/live_insert_fakes.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/fake_permissions.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_platform/input_monitor/fake/fake_input_monitor.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parly_app_testing::ScriptedStreamProcess;
using State = LiveInsertController::InputPauseState;

// Success here means exit status 0. Whether the command achieved anything is decided by the JSON:
// `kActiveReply` given to a pause counts as a failed pause.
LiveInsertCommandResult ok(std::string out) {
  return {.status = 0, .stdout = std::move(out), .stderr = "", .timedOut = false};
}

// The two replies differ in `debug.input_state` alone. That value confirms a pause or a resume;
// both say that the recording goes on.
const std::string kPausedReply = R"({"ok":true,"recording":true,"debug":{"input_state":"paused"}})";
const std::string kActiveReply = R"({"ok":true,"recording":true,"debug":{"input_state":"active"}})";
// The arguments joined by spaces, which is the form `runner_` uses to script and count commands.
const std::string kStopCommand = "transcribe stop live_insert --json";

// The newline ends a line of the stream, so several of these can be joined and sent as one chunk.
std::string line(const std::string& json) {
  return json + "\n";
}
// The text goes into the JSON without escaping, so it must not contain quotes or backslashes.
// Recording 7 is the one `startSession` binds.
std::string partial(const std::string& text) {
  return line(R"({"type":"partial","recording_id":7,"text":")" + text + "\"}");
}

class LiveInsertControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    bundle_ = home_.root() / "bundle";
    fs::create_directories(bundle_);
    // Both programs have to exist, or a start is aborted; the MissingClientAborts and
    // MissingServerAborts tests remove one each.
    for (const char* name : {"parly-cli", "parly-serve"}) {
      std::ofstream(bundle_ / name) << "#!/bin/sh\nexit 0\n";
      fs::permissions(bundle_ / name, fs::perms::owner_all);
    }
    AppPaths::setExecutablePathForTesting(bundle_ / "Parly");
    // With input pause off, `stop()` ends the dictation at once. Tests that turn it on get a pause
    // from the same call instead.
    config_.inputPauseEnabled = false;
    config_.inputPauseTimeoutSeconds = 60;
    log_ = std::make_shared<FileLogWriter>("live-insert.log");
    capture_->log = log_;
    makeController();
  }
  void TearDown() override {
    // Destroyed here and not with the members: its callbacks write to `captureStates_`, `states_`
    // and `alerts_`, which are declared after it and would otherwise be gone first.
    controller_.reset();
    AppPaths::setExecutablePathForTesting({});
  }

  // Builds the controller from a copy of `services_` and then sets the services below over it, so
  // a test can add others, such as `showNotice` or `startSound`, but not replace these. Calling it
  // again replaces the controller while the fakes stay the same.
  void makeController() {
    LiveInsertControllerServices s = services_;
    s.log = log_;
    // Clock and scheduler are the same object, so timers and measured durations move together, and
    // only when a test moves them.
    s.clock = &clock_;
    s.scheduler = &clock_;
    s.permissions = &permissions_;
    s.showAccessibilityAlert = [this] { ++alerts_; };
    s.fieldCapture = capture_;
    s.badge = badge_;
    s.badgeDesktop = [this] { return BadgeDesktop{capture_->focused, capture_->windows, {}, 99}; };
    s.inputMonitor = &input_;
    s.workspaceEvents = &workspace_;
    s.focusEvents = &focus_;
    s.streamProcessFactory = [this] { return std::make_unique<ScriptedStreamProcess>(streams_); };
    // Returns a copy of `config_` as it is at the time of the call, so a test can change settings
    // after the controller was built.
    s.loadConfig = [this] { return config_; };
    s.runParly = runner_.function();
    s.micHealthStore = &micHealth_;
    controller_ = std::make_unique<LiveInsertController>(s);
    controller_->onCaptureStateChange = [this](TranscriptionCaptureState st) { captureStates_.push_back(st); };
    controller_->onStateChange = [this](bool active) { states_.push_back(active); };
    // Skips the status question before the launch.
    // PreflightFindingARecordingStopsItBeforeLaunching sets it to false to get that question back.
    controller_->warmLiveInsertReady = true;
  }

  // The newest child, which matters after a retry, when there are two. At least one must have been
  // started, since `back()` on an empty list is undefined.
  ScriptedStreamProcess& stream() { return *streams_->started.back(); }

  // A running session bound to recording 7.
  void startSession() {
    // Two steps: the first `runDue` launches the stream, the second delivers the started line that
    // binds the session to number 7. A failed ASSERT leaves this helper but not the test that
    // called it.
    controller_->start(clock_.monotonicNow());
    clock_.runDue();
    ASSERT_TRUE(controller_->isActive());
    ASSERT_FALSE(streams_->started.empty());
    stream().out(line(R"({"type":"started","recording_id":7})"));
    clock_.runDue();
  }
  // A partial carries the whole text of the recording so far, not just the new words: "hello"
  // followed by "hello world" adds " world".
  void type(const std::string& text) {
    stream().out(partial(text));
    clock_.runDue();
  }
  // Needs `config_.inputPauseEnabled` set before the session started; otherwise `stop()` sends the
  // stop command and no pause.
  void pauseConfirmed() {
    runner_.script("transcribe pause --json", ok(kPausedReply));
    controller_->stop();
    clock_.runDue();
    ASSERT_EQ(controller_->inputPauseState(), State::paused);
  }
  std::string logText() {
    // Flushed on each call, so the text includes whatever was logged up to this moment, from
    // earlier sessions of the same test too.
    log_->flush();
    std::ifstream in(log_->fileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string field() const { return capture_->value(); }

  parly_app_testing::TempHome home_;
  fs::path bundle_;
  platform::ManualClock clock_;
  platform::FakePermissions permissions_;
  ParlyAppConfig config_;
  std::shared_ptr<FileLogWriter> log_;
  std::shared_ptr<parly_app_testing::RecordingFieldCapture> capture_ =
      std::make_shared<parly_app_testing::RecordingFieldCapture>();
  std::shared_ptr<parly_app_testing::RecordingBadge> badge_ = std::make_shared<parly_app_testing::RecordingBadge>();
  std::shared_ptr<ScriptedStreamProcess::Shared> streams_ = std::make_shared<ScriptedStreamProcess::Shared>();
  // Takes `clock_` in its initializer, so it has to stay declared after it.
  parly_app_testing::ScriptedRunner runner_{clock_};
  MicHealthStore micHealth_;
  platform::FakeInputMonitor input_;
  platform::FakeWorkspaceEvents workspace_;
  platform::FakeFocusEvents focus_;
  // Services a test sets before `makeController`; the fixture fills in the rest.
  LiveInsertControllerServices services_;
  std::unique_ptr<LiveInsertController> controller_;
  std::vector<TranscriptionCaptureState> captureStates_;
  std::vector<bool> states_;
  int alerts_ = 0;
};

TEST_F(LiveInsertControllerTest, StartWithoutTrustShowsTheAlertAndStaysInactive) {
  permissions_.trust.problem = platform::AccessibilityProblem::noAccessibilityBus;
  const std::string before = controller_->sessionID();
  controller_->start(std::nullopt);
  clock_.runDue();
  EXPECT_EQ(alerts_, 1);
  EXPECT_FALSE(controller_->isActive());
  // A new session id is drawn even though the start is refused, so the refusal is logged under an
  // id of its own.
  EXPECT_NE(controller_->sessionID(), before);
  EXPECT_EQ(badge_->shows, 0);
  EXPECT_TRUE(streams_->started.empty());
  EXPECT_NE(logText().find("start aborted: missing Accessibility"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, StoredPauseTimeoutsAreClamped) {
  // The limits are 60 and 900 seconds: 0 and 45 are raised to 60, 61 stays as it is, 3600 is
  // lowered to 900.
  for (const auto& [stored, expected] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 60}, {45, 60}, {61, 61}, {3600, 900}}) {
    config_.inputPauseTimeoutSeconds = stored;
    controller_->start(std::nullopt);
    EXPECT_EQ(controller_->inputPauseTimeoutSeconds(), expected) << stored;
    // Ends the session before the next round, because a start while one is active is ignored and
    // would not load the next value.
    controller_->cancel();
  }
}

TEST_F(LiveInsertControllerTest, StartWhileActiveDoesNothing) {
  startSession();
  const std::string id = controller_->sessionID();
  controller_->start(std::nullopt);
  EXPECT_EQ(controller_->sessionID(), id);
}

TEST_F(LiveInsertControllerTest, PartialsEditTheFieldAndTheStopReplyWritesTheFinalText) {
  startSession();
  type("hello");
  // The revision from "hello" to "help" replaces the end of the typed text, since the field must
  // show the latest partial and not both.
  type("help");
  EXPECT_EQ(field(), "help");
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"help me"})"));
  controller_->stop();
  clock_.runDue();
  EXPECT_EQ(field(), "help me");
  EXPECT_FALSE(controller_->isActive());
  EXPECT_TRUE(controller_->finalApplied());
  // One report for the start and one for the end, although the session ended through a reply and
  // not through a cancel.
  EXPECT_EQ(states_, (std::vector<bool>{true, false}));
  EXPECT_EQ(captureStates_.back(), TranscriptionCaptureState::inactive);
  const std::string text = logText();
  EXPECT_NE(text.find("final applied len=7"), std::string::npos);
  // The log has the length, 7 for "help me", and not the text.
  EXPECT_EQ(text.find("help me"), std::string::npos);
}

// Stop, time-out and failure paths: a partial reply cut by the time limit, a failed stop's plain
// text, keys outside the known transcript keys, the stream's error text; none of their words
// reaches the log.
TEST_F(LiveInsertControllerTest, NoLogLineHoldsADictatedWordOnAnyStopPath) {
  // Turns on the additional latency and metric lines, so they are searched for dictated words as
  // well.
  config_.liveMetricsEnabled = true;
  // In order: JSON cut off in the middle by the time limit, a failure with plain text on standard
  // error, a failure with plain words on standard output, and a good reply with an extra key that
  // repeats the words.
  const LiveInsertCommandResult replies[] = {
      {-2, R"({"ok":true,"transcript":"purple eleph)", "command timed out", true},
      {1, "", "error: stop failed after purple elephant", false},
      {1, "purple elephant", "", false},
      {0, R"({"ok":true,"recording":false,"transcript":"purple elephant","words":["purple","elephant"]})", "", false},
  };
  for (const auto& reply : replies) {
    // The field is shared by all the rounds, so it is emptied to keep one round's words out of the
    // next session's capture.
    capture_->setValue("");
    startSession();
    type("purple");
    runner_.script(kStopCommand, reply);
    controller_->stop();
    clock_.runDue();
    EXPECT_FALSE(controller_->isActive());
  }
  startSession();
  type("purple");
  // An error line that quotes dictated words must not be logged with its text, unlike the known
  // error in AnErrorLinePutsTheFieldBack.
  stream().out(line(R"({"type":"error","message":"could not finish purple elephant"})"));
  clock_.runDue();
  const std::string text = logText();
  // 17 is the length of "command timed out" and 40 that of "error: stop failed after purple
  // elephant".
  EXPECT_NE(text.find("stop failed status=-2 stderr=<17 bytes>"), std::string::npos);
  EXPECT_NE(text.find("stop failed status=1 stderr=<40 bytes>"), std::string::npos);
  EXPECT_EQ(text.find("purple"), std::string::npos) << text;
  EXPECT_EQ(text.find("elephant"), std::string::npos) << text;
}

// The user types inside the dictated words while the text around the dictation still shows where
// it ends: the words still to come are typed after the user's edit.
TEST_F(LiveInsertControllerTest, TextTypedInsideTheDictationIsFollowedByTheRestOfIt) {
  capture_->setValue("note: ");
  startSession();
  type("hello world");
  // The user adds "XY " in the middle. "note: " before the dictation and "world" at its end are
  // still in place, so the end can be found. The next partial adds " and" there and the final text
  // " more".
  capture_->element->setTextDirectly(QString("note: hello XY world"));
  type("hello world and");
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"hello world and more"})"));
  controller_->stop();
  clock_.runDue();
  EXPECT_EQ(field(), "note: hello XY world and more");
  const std::string text = logText();
  EXPECT_NE(text.find("dictated span edited inside; continuing after the edit"), std::string::npos) << text;
  EXPECT_EQ(text.find("hello"), std::string::npos);
}

// The user edited inside the dictation and around it: the field no longer shows where it ends, so
// nothing more is typed there; the final text goes to the clipboard and the user is told.
TEST_F(LiveInsertControllerTest, AFieldThatNoLongerShowsTheDictationGetsNothingAndTheRestGoesToTheClipboard) {
  std::vector<std::string> copied;
  std::vector<DictationNotice> notices;
  // These two services are not set by `makeController`, so they survive into the controller, which
  // has to be built again to receive them.
  services_.copyToClipboard = [&](const std::string& text) {
    copied.push_back(text);
    return true;
  };
  services_.showNotice = [&](const DictationNotice& notice) { notices.push_back(notice); };
  makeController();
  capture_->setValue("note: ");
  startSession();
  type("hello world");
  // Three edits at once: the text in front changes from "note: " to "Note - ", "XY " goes inside,
  // and "!" follows the dictation, so neither side marks its end any more.
  capture_->element->setTextDirectly(QString("Note - hello XY world!"));
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"hello world again"})"));
  controller_->stop();
  clock_.runDue();
  EXPECT_EQ(field(), "Note - hello XY world!");
  // The clipboard gets the complete final text and not just " again", which is the part the field
  // lacks.
  EXPECT_EQ(copied, (std::vector<std::string>{"hello world again"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Dictation stopped: you edited the text. The rest is on the clipboard.");
  const std::string text = logText();
  // Only the length is logged: 17 for "hello world again".
  EXPECT_NE(text.find("final not typed reason=dictated_span_lost len=17"), std::string::npos);
  EXPECT_NE(text.find("final kept on the clipboard copied=true"), std::string::npos);
  EXPECT_NE(text.find("notice shown kind=edited title=\"Dictation stopped\""), std::string::npos);
  EXPECT_EQ(text.find("hello"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, FinalTextFromStoppedLineAndReplyIsTypedOnce) {
  startSession();
  type("one");
  // Keeps the stop's reply back, so the stopped line of the stream is the first to bring the final
  // text.
  runner_.hold = true;
  controller_->stop();
  clock_.runDue();
  stream().out(line(R"({"type":"stopped","recording_id":7,"text":"one two"})"));
  clock_.runDue();
  EXPECT_EQ(field(), "one two");
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"one two"})"));
  runner_.releaseOne();
  clock_.runDue();
  EXPECT_EQ(field(), "one two");
  // The reply repeats the text the stopped line already brought. It is recognised as a duplicate
  // and typed nowhere, but it still ends the session.
  EXPECT_NE(logText().find("final ignored duplicate len=7"), std::string::npos);
  EXPECT_FALSE(controller_->isActive());
}

TEST_F(LiveInsertControllerTest, PauseConfirmedByLineThenReplySchedulesOneTimer) {
  config_.inputPauseEnabled = true;
  startSession();
  type("hi");
  runner_.hold = true;
  controller_->stop();
  // The state changes inside `stop()`, before any reply. It becomes paused when the line or the
  // reply confirms it, whichever comes first.
  EXPECT_EQ(controller_->inputPauseState(), State::pausing);
  stream().out(line(R"({"type":"input_paused","recording_id":7})"));
  clock_.runDue();
  EXPECT_EQ(controller_->inputPauseState(), State::paused);
  runner_.script("transcribe pause --json", ok(kPausedReply));
  runner_.releaseOne();
  clock_.runDue();
  EXPECT_EQ(controller_->inputPauseState(), State::paused);
  // Released again so that the stop sent by the timer is answered without help from the test.
  runner_.hold = false;
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"hi there"})"));
  // One millisecond short of the 60 seconds nothing is sent; the next one brings a single stop,
  // although the pause was confirmed twice.
  clock_.advance(59999ms);
  EXPECT_EQ(runner_.count(kStopCommand), 0);
  clock_.advance(1ms);
  clock_.runDue();
  EXPECT_EQ(runner_.count(kStopCommand), 1);
  EXPECT_EQ(field(), "hi there");
  EXPECT_FALSE(controller_->isActive());
  EXPECT_NE(logText().find("input pause close reason=input_pause_timeout pausedDurationMs=60000"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, PausedReplyWithActiveInputStateIsAFailedPause) {
  config_.inputPauseEnabled = true;
  startSession();
  type("hi");
  // The command exits with 0 but reports the input as still active. The controller takes this as a
  // failed pause and stops the recording, so the final text is still typed.
  runner_.script("transcribe pause --json", ok(kActiveReply));
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"hi all"})"));
  controller_->stop();
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_EQ(field(), "hi all");
  // The duration is nil because no pause ever began; the status shows that the exit code was not
  // the reason.
  EXPECT_NE(logText().find("input pause miss reason=pause_failed pausedDurationMs=nil status=0"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, ResumeAt59SecondsKeepsTheSessionAndTypesOnlyTheNewSegment) {
  config_.inputPauseEnabled = true;
  startSession();
  type("hello");
  pauseConfirmed();
  // One second before the limit. If the resume left the timer running, the advance of 120 seconds
  // further down would set it off and end the session.
  clock_.advance(59s);
  runner_.script("transcribe resume --json", ok(kActiveReply));
  controller_->resumePausedInput(clock_.monotonicNow());
  clock_.runDue();
  EXPECT_EQ(controller_->inputPauseState(), State::active);
  // One capture for the start and one for the resume: the field is looked at anew, since the user
  // may have moved in between.
  EXPECT_EQ(capture_->captures, 2);
  EXPECT_EQ(controller_->currentSegmentBaseline(), "hello");
  clock_.advance(120s);
  EXPECT_TRUE(controller_->isActive());
  EXPECT_EQ(runner_.count(kStopCommand), 0);
  type("hello world");
  EXPECT_EQ(field(), "hello world");
  // The baseline "hello" was typed before the pause, so of "hello world" only " world" belongs to
  // this segment.
  EXPECT_EQ(controller_->lastEmitted(), " world");
}

TEST_F(LiveInsertControllerTest, BaselineStripping) {
  struct Case {
    bool pause;
    std::string finalText;
    std::string field;
  };
  // In the second case "goodbye" does not begin with "hello", so it is cut after five characters
  // and leaves "ye". This is typed after a space, which gives "hello ye". The last case has no
  // pause, hence no baseline, and the whole text is compared with the field.
  for (const auto& c : std::vector<Case>{{true, "hello world", "hello world"},
                                         // Earlier words revised: only what lies beyond the baseline's five
                                         // characters is this segment's.
                                         {true, "goodbye", "hello ye"},
                                         {false, "hello world", "hello world"}}) {
    capture_->setValue("");
    config_.inputPauseEnabled = c.pause;
    startSession();
    type("hello");
    if (c.pause) {
      pauseConfirmed();
      runner_.script("transcribe resume --json", ok(kActiveReply));
      controller_->resumePausedInput(std::nullopt);
      clock_.runDue();
    }
    // Scripted in all the cases, because a session ends with this command even when input pause is
    // on and the pause fails.
    runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":")" + c.finalText + "\"}"));
    // With input pause on, the second pause fails and closes the session with its final text.
    if (c.pause) runner_.script("transcribe pause --json", ok(kActiveReply));
    controller_->stop();
    clock_.runDue();
    EXPECT_FALSE(controller_->isActive()) << c.finalText;
    EXPECT_EQ(field(), c.field) << c.finalText;
  }
  // 5 is the length of "hello" and 7 that of "goodbye"; the mismatch is logged without either
  // word.
  EXPECT_NE(logText().find("segment baseline mismatch baselineLen=5 textLen=7"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, TypingDuringAPauseClosesWithoutFinalTextAndWithoutRestore) {
  config_.inputPauseEnabled = true;
  capture_->setValue("before ");
  startSession();
  type("words");
  pauseConfirmed();
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"words and more"})"));
  // The input monitor is listening during the pause, which is how a key press can end it.
  ASSERT_EQ(input_.listenerCount(), 1u);
  input_.key(0);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_EQ(field(), "before words");
  // Once the user has typed, the field is theirs. The words already there stay, the longer final
  // text is dropped, and the captured state is not put back. The stop is still sent once, so that
  // the recording ends.
  EXPECT_EQ(capture_->restores(), 0);
  EXPECT_EQ(runner_.count(kStopCommand), 1);
  EXPECT_NE(logText().find("no-apply stop finished"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, ShortcutKeysAndModifierPressesDoNotCountAsUserInput) {
  config_.inputPauseEnabled = true;
  // One shortcut, made of a key code and a modifier mask; a press that matches it during a pause
  // is not taken as typing.
  controller_->setInputMonitorSuppressedHotkeys({{40, 0x1000 | 0x800}});
  startSession();
  type("words");
  pauseConfirmed();
  // The additional 0x1 bit does not stop this from matching the shortcut, and the event after it
  // is a modifier pressed alone. Neither touches the pause.
  input_.key(40, 0x1000 | 0x800 | 0x1);
  input_.key(std::nullopt, 0x1000, true);
  clock_.runDue();
  EXPECT_TRUE(controller_->isActive());
  EXPECT_FALSE(controller_->pausedInputDirty());
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"words"})"));
  // The same key with one of the two modifiers missing is no longer the shortcut, so it marks the
  // pause dirty and closes the session.
  input_.key(40, 0x1000);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_NE(logText().find("paused input marked dirty"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, TheBadgeAndTheMonitorsLastOneDictation) {
  capture_->setValue("");
  // Gives the caret a place on the screen for the caret badge to be shown at.
  capture_->element->emptyRangeRect = platform::DesktopRect{300, 400, 1, 18};
  startSession();
  EXPECT_TRUE(badge_->visible);
  EXPECT_TRUE(controller_->badgeCoordinator().caretMicBadgeVisible());
  EXPECT_EQ(input_.listenerCount(), 1u);
  EXPECT_EQ(workspace_.listenerCount(), 1u);
  // Typing while active hides the caret badge until the user stops.
  input_.key(0);
  clock_.runDue();
  EXPECT_FALSE(badge_->visible);
  // No further key arrives during these 1200 ms, so the badge comes back.
  clock_.advance(1200ms);
  EXPECT_TRUE(badge_->visible);
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":""})"));
  controller_->stop();
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_FALSE(badge_->visible);
  // Both monitors have to be released with the session; a listener left behind would report events
  // to a dictation that is over.
  EXPECT_EQ(input_.listenerCount(), 0u);
  EXPECT_EQ(workspace_.listenerCount(), 0u);
}

TEST_F(LiveInsertControllerTest, AStopReplyAfterANewerSessionIsIgnored) {
  startSession();
  type("old");
  // Holds the first session's stop open, so its reply can be delivered after the next session has
  // begun.
  runner_.hold = true;
  controller_->stop();
  clock_.runDue();
  ASSERT_EQ(runner_.held.size(), 1u);
  controller_->cancel();
  // Clears the field before the second session captures it, so any old text found below can only
  // have come from the late reply.
  capture_->setValue("");
  runner_.hold = false;
  startSession();
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"old text"})"));
  runner_.hold = true;
  // Answers the first session's stop by hand while the second session runs. Its text must not be
  // typed and must not end the running session.
  runner_.held.front().done(ok(R"({"ok":true,"recording":false,"transcript":"old text"})"));
  runner_.held.clear();
  EXPECT_EQ(field(), "");
  EXPECT_TRUE(controller_->isActive());
  EXPECT_NE(logText().find("stop response ignored current=" + controller_->sessionID()), std::string::npos);
}

TEST_F(LiveInsertControllerTest, CancelRestoresTheCapturedField) {
  capture_->setValue("kept");
  startSession();
  type(" typed");
  // The typed text is in the field first, so the restore below has something to take out.
  EXPECT_EQ(field(), "kept typed");
  controller_->cancel();
  EXPECT_EQ(field(), "kept");
  EXPECT_EQ(capture_->restores(), 1);
  EXPECT_FALSE(controller_->isActive());
  EXPECT_GE(stream().terminations, 1);
}

TEST_F(LiveInsertControllerTest, CancelWhileIdleReportsIdleAgain) {
  controller_->cancel();
  // There is no session to end, yet the closing and inactive states and the inactive report are
  // sent all the same, and the log shows "-" in place of an id.
  EXPECT_EQ(captureStates_, (std::vector<TranscriptionCaptureState>{TranscriptionCaptureState::closing,
                                                                    TranscriptionCaptureState::inactive}));
  EXPECT_EQ(states_, (std::vector<bool>{false}));
  EXPECT_NE(logText().find("session=- cancel requested"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, StreamFailureRestoresTheField) {
  capture_->setValue("x");
  startSession();
  type("y");
  // An exit with failure and no final text puts the field back from "xy" to "x", as a cancel
  // would.
  stream().exit(1);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_EQ(field(), "x");
}

TEST_F(LiveInsertControllerTest, RefusalAfterSkippedPreflightStopsOnceAndRetriesOnce) {
  capture_->setValue("orig");
  // The stop clears away the recording that is in the way, and the status reply then says that
  // nothing records any more. After that the stream is launched a second time.
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false})"));
  runner_.script("transcribe status --json --no-debug", ok(R"({"ok":true,"recording":false})"));
  controller_->start(std::nullopt);
  clock_.runDue();
  ASSERT_EQ(streams_->started.size(), 1u);
  // The client's status for a recording already running decides, not its words.
  stream().err("error: recording already active\n");
  stream().exit(6);
  clock_.runDue();
  EXPECT_EQ(runner_.count(kStopCommand), 1);
  EXPECT_EQ(runner_.count("transcribe status --json --no-debug"), 1);
  // A second child after one refusal, within the same dictation. `stream()` now means this one.
  ASSERT_EQ(streams_->started.size(), 2u);
  EXPECT_TRUE(controller_->isActive());
  stream().err("error: recording already active\n");
  // The same refusal again: there is no second stop and no third launch. The dictation ends and
  // the field is restored once.
  stream().exit(6);
  clock_.runDue();
  EXPECT_EQ(runner_.count(kStopCommand), 1);
  EXPECT_FALSE(controller_->isActive());
  EXPECT_EQ(capture_->restores(), 1);
}

// Words alone do not make a recording already running: a failure of no kind that says so is shown,
// and nothing is stopped or retried.
TEST_F(LiveInsertControllerTest, AFailureOnlyWordedAsABusyRecorderIsNotRetried) {
  std::vector<DictationNotice> notices;
  services_.showNotice = [&](const DictationNotice& notice) { notices.push_back(notice); };
  makeController();
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false})"));
  controller_->start(std::nullopt);
  clock_.runDue();
  ASSERT_EQ(streams_->started.size(), 1u);
  stream().err("error: hook said: recording already active\n");
  // The wording is almost that of the test above, but the exit status is 1 and not 6, so it is
  // treated as an ordinary failure with a notice.
  stream().exit(1);
  clock_.runDue();
  EXPECT_EQ(runner_.count(kStopCommand), 0);
  EXPECT_EQ(streams_->started.size(), 1u);
  EXPECT_FALSE(controller_->isActive());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "dictation_failed");
}

TEST_F(LiveInsertControllerTest, PreflightFindingARecordingStopsItBeforeLaunching) {
  // Without the warm flag the controller asks for the status first. The reply reports a recording,
  // so a stop goes out before the single launch.
  controller_->warmLiveInsertReady = false;
  runner_.script("transcribe status --json --no-debug", ok(R"({"ok":true,"recording":true})"));
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false})"));
  controller_->start(std::nullopt);
  clock_.runDue();
  EXPECT_EQ(runner_.count(kStopCommand), 1);
  EXPECT_EQ(streams_->started.size(), 1u);
  // Both numbers are 0 because the reply gives neither a duration nor a preview.
  EXPECT_NE(logText().find("preflight active recording durationMs=0 previewLen=0; stopping stale recording"),
            std::string::npos);
}

TEST_F(LiveInsertControllerTest, MissingClientAborts) {
  // Removed after the controller was built, so the abort shows that the programs are looked up at
  // the start of a dictation.
  fs::remove(bundle_ / "parly-cli");
  controller_->start(std::nullopt);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_TRUE(streams_->started.empty());
  EXPECT_NE(logText().find("stream start failed: missing bundled parly"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, MissingServerAborts) {
  fs::remove(bundle_ / "parly-serve");
  controller_->start(std::nullopt);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_NE(logText().find("stream start failed: missing bundled parly-serve"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, StreamEnvironment) {
  config_.liveMetricsEnabled = true;
  startSession();
  const auto& env = streams_->lastEnvironment;
  // `at` throws for a missing key, so a variable that was not set fails the test instead of
  // reading as empty.
  EXPECT_EQ(env.at("PARLY_NO_FORWARD"), "1");
  EXPECT_EQ(env.at("PARLY_SERVE_BIN"), (bundle_ / "parly-serve").string());
  EXPECT_EQ(env.at("PARLY_DISABLE_MANAGED_SERVE"), "1");
  EXPECT_FALSE(env.at("PARLY_RUNTIME_DIR").empty());
  EXPECT_EQ(env.at("PARLY_LIVE_METRICS"), "1");
  EXPECT_TRUE(fs::exists(env.at("PARLY_CONFIG_FILE")));
  // No overlay program lies in the bundle, so the variable is left out altogether and not set to
  // an empty path.
  EXPECT_FALSE(env.contains("PARLY_TRANSCRIBE_UI_BIN"));
}

TEST_F(LiveInsertControllerTest, LatencyAndCadenceLinesFollowLiveMetrics) {
  startSession();
  controller_->cancel();
  // The first session runs with metrics off and must not log any latency line; the log is not
  // cleared afterwards, so this has to be checked before the second session.
  EXPECT_EQ(logText().find(" latency "), std::string::npos);
  config_.liveMetricsEnabled = true;
  config_.transcriptionPace = TranscriptionPace::quick;
  startSession();
  // The visible floor is the sum of the other two delays: 480 + 200 = 680.
  EXPECT_NE(logText().find("latency cadence pace=quick transcriptionDelayMs=480 commitMs=200 "
                           "partialDecodeEveryNCommits=1 streamingMinFeedTokens=3 estimatedVisibleFloorMs=680"),
            std::string::npos);
}

TEST_F(LiveInsertControllerTest, LinesOfAnotherRecordingOrBeforeBindingAreRefused) {
  controller_->start(std::nullopt);
  clock_.runDue();
  // Before the started line no recording is bound, so a partial is refused even though it carries
  // a number.
  stream().out(partial("early"));
  clock_.runDue();
  EXPECT_EQ(field(), "");
  stream().out(line(R"({"type":"started","recording_id":7})"));
  // Both lines are delivered by one `runDue`, in order: 7 is bound first, then the partial for 8
  // is refused as a mismatch.
  stream().out(line(R"({"type":"partial","recording_id":8,"text":"other"})"));
  clock_.runDue();
  EXPECT_EQ(field(), "");
  EXPECT_NE(logText().find("stream event ignored reason=recording_id_mismatch type=partial"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, SilentMicHealthIsForwardedOnlyAfterAWord) {
  startSession();
  const std::string silent = line(R"({"type":"mic_health","recording_id":7,"mic_health":{"state":"silent"}})");
  stream().out(silent);
  clock_.runDue();
  // Silence before the first word is not passed on. The same line is passed on once a partial has
  // brought text.
  EXPECT_FALSE(micHealth_.status().has_value());
  type("word");
  stream().out(silent);
  clock_.runDue();
  ASSERT_TRUE(micHealth_.status().has_value());
  EXPECT_EQ(micHealth_.status()->state, MicHealthState::silent);
  EXPECT_NE(logText().find("mic health state=silent"), std::string::npos);
}

// Checks the rule that ties stream lines to one recording. A started line with a number binds a
// session that has none; one without a number is accepted but binds nothing. Types that require a
// number are refused when either side lacks one or the two differ. The others, such as "error",
// are accepted whatever their number.
TEST(LiveInsertIdentityRule, Table) {
  using D = LiveInsertController::StreamEventIdentityDecision;
  struct Case {
    std::string type;
    std::optional<std::uint64_t> expected, event;
    D decision;
  };
  const D missing = D::reject("recording_id_missing");
  const D mismatch = D::reject("recording_id_mismatch");
  for (const auto& c : std::vector<Case>{
           {"started", std::nullopt, std::nullopt, D::accept()},
           {"started", std::nullopt, 7, D::acceptAndBind(7)},
           {"started", 7, std::nullopt, missing},
           {"started", 7, 7, D::accept()},
           {"started", 7, 8, mismatch},
           {"partial", std::nullopt, 7, missing},
           {"stopped", 7, std::nullopt, missing},
           {"mic_health", 7, 7, D::accept()},
           {"input_pause_flush_done", 7, 8, mismatch},
           {"metric", std::nullopt, std::nullopt, D::accept()},
           {"error", 7, 8, D::accept()},
           {"final", std::nullopt, std::nullopt, D::accept()},
       }) {
    EXPECT_EQ(LiveInsertController::streamEventIdentityDecision(c.type, c.expected, c.event), c.decision)
        << c.type << " " << c.expected.value_or(0) << " " << c.event.value_or(0);
  }
  for (const char* type :
       {"partial", "input_paused", "input_resumed", "input_pause_flush_done", "stopped", "mic_health"})
    EXPECT_TRUE(LiveInsertController::streamEventRequiresRecordingID(type)) << type;
  // The type is compared exactly, so "Partial" with a capital letter is not the known type.
  for (const char* type : {"started", "metric", "error", "Partial"})
    EXPECT_FALSE(LiveInsertController::streamEventRequiresRecordingID(type)) << type;
}

TEST(LiveInsertMilliseconds, TruncatedNeverNegativeNothingWithoutAStart) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(LiveInsertController::milliseconds(std::nullopt, t0), std::nullopt);
  // 1999 microseconds are cut to 1 ms and not rounded to 2. An end before its start gives 0, which
  // matters because the result is unsigned.
  EXPECT_EQ(LiveInsertController::milliseconds(t0, t0 + 1999us), 1u);
  EXPECT_EQ(LiveInsertController::milliseconds(t0 + 5ms, t0), 0u);
}

TEST_F(LiveInsertControllerTest, AStartedLineWithoutNumberBindsNothing) {
  controller_->start(std::nullopt);
  clock_.runDue();
  // Both lines come in one chunk. The started line is accepted without binding, so the partial
  // right behind it has nothing to match and is refused.
  stream().out(line(R"({"type":"started"})") + partial("no"));
  clock_.runDue();
  EXPECT_EQ(field(), "");
  EXPECT_NE(logText().find("stream event ignored reason=recording_id_missing type=partial"), std::string::npos);
  // A later started line with a number can still bind the session, and partials count from then
  // on.
  stream().out(line(R"({"type":"started","recording_id":7})") + partial("yes"));
  clock_.runDue();
  EXPECT_EQ(field(), "yes");
}

TEST_F(LiveInsertControllerTest, LinesOfAnEarlierSessionAreStale) {
  startSession();
  const std::string old = controller_->sessionID();
  // Calls the handler directly with another session's id. The recording number is the right one,
  // so the session id alone makes the line stale.
  controller_->handleStreamLine(R"({"type":"partial","recording_id":7,"text":"late"})", "older01");
  EXPECT_EQ(field(), "");
  EXPECT_NE(logText().find("session=older01 stale stream line ignored current=" + old), std::string::npos);
}

TEST_F(LiveInsertControllerTest, UndecodableLinesAreLoggedWithoutTheirWords) {
  startSession();
  // Valid JSON, but the type is a number and not a string, so it cannot be decoded either. It is
  // 32 characters long, the plain text below 18.
  controller_->handleStreamLine(R"({"type":7,"text":"secret words"})", controller_->sessionID());
  controller_->handleStreamLine("secret plain words", controller_->sessionID());
  const std::string text = logText();
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("stream decode failed len=18\n"), std::string::npos);
  EXPECT_NE(text.find("stream decode failed len=32\n"), std::string::npos);
  // A line that cannot be read is skipped; it does not end the dictation.
  EXPECT_TRUE(controller_->isActive());
}

TEST_F(LiveInsertControllerTest, APartialAfterTheFinalIsNotTyped) {
  startSession();
  type("one");
  // With the stop's reply held, the session stays open after the final text, so a late partial
  // still reaches it.
  runner_.hold = true;
  controller_->stop();
  clock_.runDue();
  stream().out(line(R"({"type":"stopped","recording_id":7,"text":"one two three"})"));
  // Delivers the stopped line and the partial together. The shorter "one tw" comes after the final
  // and would cut the field back if it were typed.
  type("one tw");
  EXPECT_EQ(field(), "one two three");
  EXPECT_NE(logText().find("partial ignored after final len=6"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, TheStopReplyEndsTheSessionInTheSameTurnSoALateStoppedLineIsStale) {
  startSession();
  type("one");
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"one two"})"));
  const std::string id = controller_->sessionID();
  controller_->stop();
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_FALSE(controller_->streamProcessRunning());
  // The line carries the id of the session that has just ended, and is ignored because that
  // session is over.
  controller_->handleStreamLine(R"({"type":"stopped","recording_id":7,"text":"one two"})", id);
  EXPECT_EQ(field(), "one two");
  // Two edits, "one" and then " two": the late line did not touch the field even to write the same
  // text again.
  EXPECT_EQ(capture_->element->edits, 2);
}

TEST_F(LiveInsertControllerTest, AStoppedLineWithoutTextOrDuration) {
  startSession();
  stream().out(line(R"({"type":"stopped","recording_id":7})"));
  clock_.runDue();
  EXPECT_NE(logText().find("stream stopped empty durationMs=0\n"), std::string::npos);
  // The recording has ended, but without any text there is no final to mark as applied. A missing
  // duration is logged as 0.
  EXPECT_TRUE(controller_->stopping());
  EXPECT_FALSE(controller_->finalApplied());
}

TEST_F(LiveInsertControllerTest, TwoStoppedLinesTypeTheFinalOnce) {
  startSession();
  const std::string stopped = line(R"({"type":"stopped","recording_id":7,"text":"done","duration_ms":40})");
  // Both lines in one chunk: the first types the text, the second is logged as a duplicate with
  // its own duration.
  stream().out(stopped + stopped);
  clock_.runDue();
  EXPECT_EQ(field(), "done");
  EXPECT_NE(logText().find("stream final ignored duplicate len=4 durationMs=40"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, AnErrorLinePutsTheFieldBack) {
  capture_->setValue("mine");
  startSession();
  type(" typed");
  EXPECT_EQ(field(), "mine typed");
  stream().out(line(R"({"type":"error","message":"server went away"})"));
  clock_.runDue();
  // The text typed by this dictation is taken out again, down to what was captured at the start.
  EXPECT_EQ(field(), "mine");
  EXPECT_FALSE(controller_->isActive());
  // A known error's text is kept in the log and shown.
  EXPECT_NE(logText().find("stream error message=server went away"), std::string::npos);
}

// A stream child that fails tells the user what happened, and the log keeps the error's text.
TEST_F(LiveInsertControllerTest, AppFailureShownWhenTheStreamFailsWithoutAMicrophone) {
  std::vector<DictationNotice> notices;
  services_.showNotice = [&](const DictationNotice& notice) { notices.push_back(notice); };
  makeController();
  controller_->start(clock_.monotonicNow());
  clock_.runDue();
  ASSERT_FALSE(streams_->started.empty());
  // The reason comes on standard error and the exit follows. The controller needs both: the text
  // chooses the notice, the exit makes it a failure.
  stream().err("error: no default audio input device available\n");
  stream().exit(1);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "no_microphone");
  EXPECT_EQ(notices[0].title, "No microphone found");
  EXPECT_NE(logText().find("stream failed error=no default audio input device available"), std::string::npos)
      << logText();
}

// The microphone went away during the dictation: the daemon ended it, its words are typed, then
// the notice says what happened; the stream's exit that follows shows nothing more.
TEST_F(LiveInsertControllerTest, AppFailureShownWhenTheMicrophoneIsLostDuringTheDictation) {
  std::vector<DictationNotice> notices;
  services_.showNotice = [&](const DictationNotice& notice) { notices.push_back(notice); };
  makeController();
  startSession();
  const std::string error =
      "microphone lost during the recording (the audio input stream failed: Entity killed); the words heard before "
      "it are kept";
  // The line carries both the words heard so far and the error, so it is a final text and a
  // failure at once. The words are typed and kept out of the log; the error's text is logged.
  stream().out(line(R"({"type":"stopped","recording_id":7,"text":"we need","duration_ms":900,)"
                    R"("stop_reason":"microphone_lost","error":")" +
                    error + R"("})"));
  clock_.runDue();
  EXPECT_EQ(field(), "we need");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "microphone_lost");
  EXPECT_EQ(notices[0].action, DictationNotice::Action::microphoneSettings);
  EXPECT_NE(logText().find("stream stopped error=" + error + " stopReason=microphone_lost"), std::string::npos)
      << logText();
  EXPECT_EQ(logText().find("we need"), std::string::npos) << logText();
  stream().err("error: " + error + "\n");
  stream().exit(1);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  // The exit repeats the same error, but the stopped line has already told the user.
  EXPECT_EQ(notices.size(), 1u);
}

// The stopped line's kind decides its notice: a failed transcription whose words name the model is
// a failed transcription (the words quoted); the client's exit that follows shows nothing more.
TEST_F(LiveInsertControllerTest, AStoppedLinesErrorKindChoosesTheNotice) {
  std::vector<DictationNotice> notices;
  services_.showNotice = [&](const DictationNotice& notice) { notices.push_back(notice); };
  makeController();
  startSession();
  const std::string error = "parly-serve could not transcribe the recording: model decoder failed";
  // The text mentions a model, but `error_kind` decides which notice is shown, and the error text
  // is quoted in it in brackets.
  stream().out(line(R"({"type":"stopped","recording_id":7,"text":"","duration_ms":900,"error":")" + error +
                    R"(","error_kind":"transcription_failed"})"));
  clock_.runDue();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "decode_failed");
  EXPECT_NE(notices[0].text.find("(" + error + ")"), std::string::npos) << notices[0].text;
  stream().exit(9);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(LiveInsertControllerTest, ARestoreIsSkippedOnceTheUserChangedTheField) {
  capture_->setValue("mine");
  startSession();
  type(" typed");
  // The field no longer holds what the dictation left there, so writing the captured "mine" back
  // would delete the user's own words.
  capture_->setValue("mine typed and more");
  controller_->cancel();
  EXPECT_EQ(field(), "mine typed and more");
  EXPECT_NE(logText().find("snapshot restore skipped reason=field_changed"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, FlushDoneWhileActiveKeepsTheBaseline) {
  config_.liveMetricsEnabled = true;
  startSession();
  type("abc");
  // A flush report that arrives while the input is active. No pause is being completed, so the
  // baseline stays empty; otherwise later partials would lose text that belongs to this segment.
  stream().out(line(R"({"type":"input_pause_flush_done","recording_id":7,"seq":3,"commit_index":2})"));
  clock_.runDue();
  EXPECT_EQ(controller_->currentSegmentBaseline(), "");
  const std::string text = logText();
  EXPECT_NE(text.find("decision=state_update reason=late_flush_done_active"), std::string::npos);
  // The line has a sequence number and a commit index but no sample count, which is logged as nil.
  EXPECT_NE(text.find("input pause flush done eventSeq=3 commitIndex=2 tailDrainedSamples=nil"), std::string::npos);
}

TEST_F(LiveInsertControllerTest, MetricLines) {
  const std::string firstPartial = line(R"({"type":"metric","name":"time_to_first_partial_ms","value":120})");
  const std::string audio = line(R"({"type":"metric","name":"client_live_metrics","sent_audio_ms":80,"chunks_sent":2,)"
                                 R"("first_non_silent_audio_ms":30,"first_non_silent_audio_offset_ms":10})");
  // Nothing has been sent yet, so this line must not count as the first audio.
  const std::string silence = line(R"({"type":"metric","name":"client_live_metrics","sent_audio_ms":0})");
  startSession();
  stream().out(firstPartial + audio);
  clock_.runDue();
  std::string text = logText();
  EXPECT_NE(text.find("metric timeToFirstPartialMs=120"), std::string::npos);
  // With live metrics off, the time to the first partial is still logged but the client's metrics
  // are not. The log is kept, so the counts below rely on this session having added none of those
  // lines.
  EXPECT_EQ(text.find("client live metrics"), std::string::npos);
  EXPECT_EQ(text.find("firstAudioSentMetricMs"), std::string::npos);
  controller_->cancel();

  config_.liveMetricsEnabled = true;
  startSession();
  stream().out(silence + audio + audio);
  clock_.runDue();
  text = logText();
  const auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("latency firstAudioSentMetricMs=0 streamStartedToFirstAudioMetricMs=0 captureElapsedMs=nil "
                  "sentAudioMs=80 chunksSent=2 audioQueueDepth=0"),
            1);
  EXPECT_EQ(count("latency firstNonSilentAudioMs=30 firstNonSilentAudioOffsetMs=10"), 1);
  // Each of the three metric lines is logged, while the two latency lines above come once, from
  // the first line with audio. Fields that the line lacks appear as nil or 0.
  EXPECT_EQ(count("client live metrics "), 3);
}

TEST_F(LiveInsertControllerTest, EachLatencyLineOncePerSegment) {
  config_.liveMetricsEnabled = true;
  startSession();
  type("a");
  type("ab");
  const std::string text = logText();
  const auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("latency firstServerDeltaMs="), 1);
  // The second partial adds "b" but no second latency line. The values are 0 because the manual
  // clock does not move, and the length is that of "a".
  EXPECT_EQ(count("latency firstUIInsertionMs=0 hotkeyToFirstUIInsertionMs=0 firstServerDeltaToUIInsertionMs=0 "
                  "insertedLen=1"),
            1);
}

TEST_F(LiveInsertControllerTest, PauseFlushResumeTypesTheNewSegmentAtTheCaretOfResume) {
  config_.inputPauseEnabled = true;
  config_.liveMetricsEnabled = true;
  capture_->setValue("A: ");
  startSession();
  type("hello");
  pauseConfirmed();
  // Words still being decoded when the pause came are typed during it, in the old field. The flush
  // report then makes the whole "hello there" the baseline of the next segment.
  type("hello there");
  stream().out(line(R"({"type":"input_pause_flush_done","recording_id":7})"));
  clock_.runDue();
  EXPECT_EQ(controller_->currentSegmentBaseline(), "hello there");
  EXPECT_EQ(field(), "A: hello there");
  // The user moves to another field; its text is what the resume captures.
  auto second = std::make_shared<platform::FakeTextElement>(QString("B: "));
  (void)second->setCaret(3);
  capture_->focused.element = second;
  // Leaves the resume command without a reply, so the line in the stream is what makes the input
  // active again.
  runner_.hold = true;
  controller_->resumePausedInput(std::nullopt);
  stream().out(line(R"({"type":"input_resumed","recording_id":7})"));
  clock_.runDue();
  EXPECT_EQ(controller_->inputPauseState(), State::active);
  type("hello there world");
  // "B: " and " world" together give two spaces. The caret was set to 3, the end of the text, and
  // the segment starts with its own space.
  EXPECT_EQ(second->currentText(), QString("B:  world"));
  EXPECT_EQ(field(), "A: hello there");
  EXPECT_NE(logText().find("decision=rebased reason=input_resumed_event"), std::string::npos);
}

// The microphone opens with the press: the stream is launched, and a paused input resumed, at once,
// while the start sound plays beside it. The badge says the microphone is still opening until the
// recording has started.
TEST_F(LiveInsertControllerTest, TheMicrophoneOpensWithThePressWhileTheStartSoundPlays) {
  std::vector<std::function<void()>> sounds;
  // Keeps the callbacks without calling them, as if the sounds never came to an end. Anything that
  // happens before they are called did not wait for them.
  services_.startSound = [&](std::function<void()> finished) { sounds.push_back(std::move(finished)); };
  makeController();
  config_.inputPauseEnabled = true;
  controller_->start(clock_.monotonicNow());
  clock_.runDue();
  ASSERT_EQ(sounds.size(), 1u);
  // Nothing waited for the sound to finish.
  ASSERT_EQ(streams_->started.size(), 1u);
  EXPECT_FALSE(controller_->microphoneOpen());
  ASSERT_FALSE(badge_->microphoneOpen.empty());
  EXPECT_FALSE(badge_->microphoneOpen.back());
  stream().out(line(R"({"type":"started","recording_id":7})"));
  clock_.runDue();
  EXPECT_TRUE(controller_->microphoneOpen());
  EXPECT_TRUE(badge_->microphoneOpen.back());
  // Zero because the clock has stood still since the press.
  EXPECT_NE(logText().find("microphone open afterPressMs=0"), std::string::npos) << logText();
  pauseConfirmed();
  runner_.script("transcribe resume --json", ok(kActiveReply));
  controller_->resumePausedInput(std::nullopt);
  clock_.runDue();
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_EQ(runner_.count("transcribe resume --json"), 1);
  EXPECT_EQ(controller_->inputPauseState(), State::active);
  // The sound's own end changes nothing.
  sounds[0]();
  sounds[1]();
  clock_.runDue();
  EXPECT_EQ(runner_.count("transcribe resume --json"), 1);
  EXPECT_EQ(streams_->started.size(), 1u);
}

// The field takes keys only, and the user looks at another window while words come in: the focus
// rule holds them back. A pause must not drop them: the resumed dictation, or the final text of a
// pause that times out, types them.
class HeldBackAcrossAPauseTest : public LiveInsertControllerTest {
 protected:
  void holdBackThenPause() {
    config_.inputPauseEnabled = true;
    // Makes direct writes to the element fail, so the text has to go in as key strokes, which land
    // in whatever window is active.
    capture_->element->failWrites = true;
    startSession();
    type("we need");
    ASSERT_EQ(field(), "we need");
    // Another window is active now, so the next partial must not be typed. The field stays at "we
    // need" and the rest is held back.
    capture_->windows.active = platform::ActiveWindow{.id = 2, .pid = 77, .wmClass = "chat"};
    type("we need more water today");
    ASSERT_EQ(field(), "we need");
    pauseConfirmed();
    // The flush report comes while words are still held back. It must not move the baseline past
    // them.
    stream().out(line(R"({"type":"input_pause_flush_done","recording_id":7})"));
    clock_.runDue();
    capture_->windows.active = platform::ActiveWindow{.id = 1, .pid = 4242, .wmClass = "target"};
  }
};

TEST_F(HeldBackAcrossAPauseTest, TheResumedDictationTypesWhatWasHeldBack) {
  holdBackThenPause();
  // Just the words that reached the field. With "we need more water today" as the baseline, the
  // held words would be taken for typed ones and lost.
  EXPECT_EQ(controller_->currentSegmentBaseline(), "we need");
  runner_.script("transcribe resume --json", ok(kActiveReply));
  controller_->resumePausedInput(std::nullopt);
  clock_.runDue();
  ASSERT_EQ(controller_->inputPauseState(), State::active);
  type("we need more water today and more");
  EXPECT_EQ(field(), "we need more water today and more");
  const auto text = logText();
  // 17 is the length of " more water today", the part that was held back.
  EXPECT_NE(text.find("segment held back kept len=17 reason=pause_flush_done"), std::string::npos);
  EXPECT_EQ(text.find("water"), std::string::npos);
}

TEST_F(HeldBackAcrossAPauseTest, APauseThatTimesOutTypesItWithTheFinalText) {
  holdBackThenPause();
  runner_.script(kStopCommand, ok(R"({"ok":true,"recording":false,"transcript":"we need more water today"})"));
  // Past the pause limit of 60 seconds. The target window is active again, so the final text can
  // add what the field lacks.
  clock_.advance(61s);
  clock_.runDue();
  EXPECT_FALSE(controller_->isActive());
  EXPECT_EQ(field(), "we need more water today");
  EXPECT_EQ(logText().find("water"), std::string::npos);
}

}  // namespace
}  // namespace parly::app
