// The practice recording's state machine with the client's replies scripted and the manual clock.
#include "parly_app/onboarding/first_recording_practice.h"

#include <gtest/gtest.h>

#include <deque>

#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

using Kind = FirstRecordingPracticeState::Kind;
using namespace std::chrono_literals;

// Holds each command until the test answers it, so a test chooses the order of replies and can act
// while a command is still running.
struct ScriptedRunner : IPracticeRunner {
  struct Call {
    std::vector<std::string> args;
    std::string label;
    std::function<void(PracticeRunResult)> completion;
  };
  std::deque<Call> pending;
  // Every label since the last rebuild, in order. Unlike pending it does not shrink on a reply, so
  // it shows whether a command was run at all.
  std::vector<std::string> labels;
  void runParly(std::vector<std::string> args, double, std::string label,
                std::function<void(PracticeRunResult)> completion) override {
    // The label is copied here first because the next line moves it away.
    labels.push_back(label);
    pending.push_back({std::move(args), std::move(label), std::move(completion)});
  }
  // Completes the oldest run with that label.
  void reply(const std::string& label, PracticeRunResult result) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->label == label) {
        auto done = std::move(it->completion);
        // The entry is removed before its completion runs. The completion may start another
        // command, which adds to the deque and would invalidate the iterator.
        pending.erase(it);
        done(std::move(result));
        return;
      }
    }
    // Fails the test without stopping it, so a wrong label shows up by name.
    ADD_FAILURE() << "no pending run " << label;
  }
  bool has(const std::string& label) const {
    return std::any_of(pending.begin(), pending.end(), [&](const Call& c) { return c.label == label; });
  }
};

// Keeps the installed callback so that a test can press the shortcut by calling press. After
// remove the callback is empty, and calling it would throw.
struct FakeShortcut : IPracticeShortcut {
  std::function<void(const std::string&)> press;
  std::string installedID;
  int removals = 0;
  void install(const ShortcutBinding& entry, std::function<void(const std::string&)> onPress) override {
    installedID = entry.id;
    press = std::move(onPress);
  }
  void remove() override {
    ++removals;
    press = nullptr;
  }
};

struct CountingSupervisor : IOnboardingSupervisor {
  int starts = 0, statuses = 0;
  void start() override { ++starts; }
  void applyStatus(const ServeStatus&) override { ++statuses; }
  void setBackgroundLiveOptimizationSuppressed(bool) override {}
};

class PracticeTest : public ::testing::Test {
 protected:
  PracticeTest() { rebuild(); }

  // Gives a fresh controller and fresh fakes, also between the cases of one test. The old
  // controller goes first, while the fakes it points to are still intact. The fakes are assigned
  // in place, so their addresses stay valid. The clock, the supervisor's counts and the server
  // flags carry over.
  void rebuild() {
    practice_.reset();
    runner_ = ScriptedRunner();
    shortcut_ = FakeShortcut();
    FirstRecordingPracticeDependencies deps;
    deps.supervisor = &supervisor_;
    deps.runner = &runner_;
    deps.shortcut = &shortcut_;
    // Answers before it returns, so a status request can change the controller's state within the
    // same call. No value stands for a server that does not answer.
    deps.fetchStatus = [this](std::function<void(std::optional<ServeStatus>)> done) {
      std::optional<ServeStatus> status;
      if (serverUp_) {
        status.emplace();
        status->modelLoaded = modelLoaded_;
      }
      done(status);
    };
    deps.playFinishedSound = [this] { ++sounds_; };
    // One object is both clock and scheduler, so advancing it moves the time and the timers
    // together.
    deps.clock = &clock_;
    deps.scheduler = &clock_;
    practice_ = std::make_unique<FirstRecordingPracticeController>(std::move(deps));
  }

  // The model is marked loaded before begin, whose first status request is answered at once, so
  // ready is reached without moving the clock.
  void toReady() {
    modelLoaded_ = true;
    practice_->begin();
    ASSERT_EQ(practice_->state().kind, Kind::ready);
  }
  // Leaves the start command answered and the first status request pending. An ASSERT that fails
  // in here returns from this helper only, not from the test.
  void toRecording() {
    toReady();
    shortcut_.press("insert");
    ASSERT_EQ(practice_->state().kind, Kind::listening);
    runner_.reply("onboarding start", {0, "{\"ok\":true}", ""});
  }

  platform::ManualClock clock_;
  CountingSupervisor supervisor_;
  ScriptedRunner runner_;
  FakeShortcut shortcut_;
  bool serverUp_ = true;
  bool modelLoaded_ = false;
  int sounds_ = 0;
  // Declared last and so destroyed first, while the clock, supervisor, runner and shortcut it
  // points to still exist.
  std::unique_ptr<FirstRecordingPracticeController> practice_;
};

TEST_F(PracticeTest, WarmsUpUntilTheModelIsLoaded) {
  practice_->begin();
  EXPECT_EQ(practice_->state().kind, Kind::warmingUp);
  EXPECT_EQ(supervisor_.starts, 1);
  EXPECT_EQ(shortcut_.installedID, "insert");
  shortcut_.press("insert");  // ignored while warming up
  EXPECT_TRUE(runner_.labels.empty());
  // A server that stops answering during the warm-up is not an error: polling goes on, and the
  // state changes once the model is reported loaded.
  serverUp_ = false;
  clock_.advance(3s);
  EXPECT_EQ(practice_->state().kind, Kind::warmingUp);
  serverUp_ = true;
  modelLoaded_ = true;
  clock_.advance(1s);
  EXPECT_EQ(practice_->state().kind, Kind::ready);
  EXPECT_GE(supervisor_.statuses, 1);
  // The nudge must not come after 14 s of waiting, but must be there after one more.
  clock_.advance(14s);
  EXPECT_EQ(practice_->state().kind, Kind::ready);
  clock_.advance(1s);
  EXPECT_EQ(practice_->state().kind, Kind::idleNudge);
}

TEST_F(PracticeTest, RecordTranscribeAndFinalize) {
  toRecording();
  EXPECT_TRUE(runner_.has("onboarding status"));
  runner_.reply("onboarding status", {0, "state=recording\ntranscript_preview=  two words\n", ""});
  EXPECT_EQ(practice_->state().kind, Kind::transcribing);
  EXPECT_EQ(practice_->transcript(), "two words");
  clock_.advance(350ms);
  // A status reply without a preview must not wipe the words already shown.
  runner_.reply("onboarding status", {0, "state=recording\n", ""});
  EXPECT_EQ(practice_->state().kind, Kind::transcribing);
  EXPECT_EQ(practice_->transcript(), "two words");

  shortcut_.press("insert");  // before 0.8 s: ignored
  EXPECT_FALSE(runner_.has("onboarding stop source=hotkey"));
  // 350 ms + 500 ms = 850 ms since the start, just past the limit, so the next press counts as a
  // stop.
  clock_.advance(500ms);
  // A failed status request may come back here; the recording goes on regardless and can still be
  // stopped.
  if (runner_.has("onboarding status")) runner_.reply("onboarding status", {1, "", ""});
  shortcut_.press("insert");
  ASSERT_TRUE(runner_.has("onboarding stop source=hotkey"));
  EXPECT_EQ(runner_.pending.back().args, (std::vector<std::string>{"--json", "transcribe", "stop", "onboarding"}));
  // Blanks around the transcript are trimmed but the empty line inside stays, and the two words
  // are counted across it.
  runner_.reply("onboarding stop source=hotkey",
                {0, R"({"ok":true,"recording":false,"transcript":"  Hello\n\nworld  "})", ""});
  EXPECT_EQ(practice_->state().kind, Kind::finalized);
  EXPECT_EQ(practice_->transcript(), "Hello\n\nworld");
  EXPECT_EQ(practice_->finalizedWordCount(), 2);
  EXPECT_EQ(sounds_, 1);
  // No idle nudge after a finalized practice.
  clock_.advance(20s);
  EXPECT_EQ(practice_->state().kind, Kind::finalized);
  // A new press starts a fresh recording with an empty text.
  shortcut_.press("insert");
  EXPECT_EQ(practice_->state().kind, Kind::listening);
  EXPECT_EQ(practice_->transcript(), "");
}

// Each row is a reply to the stop command with the state and word count it must lead to. Without a
// transcript the preview serves as the text; no words at all is an error even if the command
// succeeded. The last row takes its message from the decoder, so the test does not repeat the
// decoder's wording.
TEST_F(PracticeTest, StopReplies) {
  struct Case {
    PracticeRunResult reply;
    FirstRecordingPracticeState expected;
    int words;
  };
  for (const auto& c : std::vector<Case>{
           {{0, R"({"ok":true,"recording":false,"transcript_preview":"two words"})", ""}, {Kind::finalized, {}}, 2},
           {{0, R"({"ok":true,"recording":false,"transcript":""})", ""},
            FirstRecordingPracticeState::error("No words detected. Try again."),
            0},
           {{0, R"({"ok":false,"recording":false})", ""},
            FirstRecordingPracticeState::error("No words detected. Try again."),
            0},
           {{2, "", " daemon gone \n"}, FirstRecordingPracticeState::error("Failed to stop recording: daemon gone"), 0},
           {{0, R"({"ok":true})", ""},
            FirstRecordingPracticeState::error("Failed to read transcript: " +
                                               OnboardingDaemonResponse::decode(R"({"ok":true})").error().message()),
            0},
       }) {
    // The previous row leaves the controller finalized or in error, so each one starts over.
    rebuild();
    toRecording();
    // Passes the minimum recording time, so the press below is taken as a stop.
    clock_.advance(1s);
    while (runner_.has("onboarding status")) runner_.reply("onboarding status", {0, "", ""});
    shortcut_.press("insert");
    runner_.reply("onboarding stop source=hotkey", c.reply);
    EXPECT_EQ(practice_->state(), c.expected) << c.reply.standardOutput;
    EXPECT_EQ(practice_->finalizedWordCount(), c.words);
    // When the stop command itself fails, the recording may still be running, so the daemon must
    // be told to stop as well.
    if (c.reply.status != 0) {
      EXPECT_TRUE(runner_.has("onboarding daemon stop source=stop-failed"));
    }
  }
}

TEST_F(PracticeTest, FailedStartAndRetryFromError) {
  toReady();
  shortcut_.press("insert");
  shortcut_.press("insert");  // the start still runs
  EXPECT_EQ(std::count(runner_.labels.begin(), runner_.labels.end(), "onboarding start"), 1);
  // The reason comes from the command's error output and is appended to the message.
  runner_.reply("onboarding start", {127, "", "missing bundled parly"});
  EXPECT_EQ(practice_->state(), FirstRecordingPracticeState::error("Failed to start recording: missing bundled parly"));
  shortcut_.press("insert");                        // acts as Try Again
  EXPECT_EQ(practice_->state().kind, Kind::ready);  // the status poll at once reports the model loaded
  // One start came from toReady and the second from the retry.
  EXPECT_EQ(supervisor_.starts, 2);
}

// Closing while the start command is still running. The first cleanup may reach the daemon before
// the recording begins, so a start that then succeeds needs a second stop, followed by a second
// daemon stop. In both rounds the daemon is stopped after the recording's stop has been answered.
TEST_F(PracticeTest, StopDuringStartCleansUpAfterTheStart) {
  toReady();
  shortcut_.press("insert");
  practice_->stop("window-close");
  EXPECT_EQ(practice_->state().kind, Kind::warmingUp);
  EXPECT_TRUE(runner_.has("onboarding cleanup stop source=window-close"));
  runner_.reply("onboarding cleanup stop source=window-close", {0, "{}", ""});
  EXPECT_TRUE(runner_.has("onboarding daemon stop source=window-close"));
  runner_.reply("onboarding start", {0, "", ""});
  ASSERT_TRUE(runner_.has("onboarding stop after start completed post-cleanup"));
  runner_.reply("onboarding stop after start completed post-cleanup", {0, "", ""});
  EXPECT_TRUE(runner_.has("onboarding daemon stop source=post-start-cleanup"));
  // The late reply must not bring the closed practice back to listening.
  EXPECT_EQ(practice_->state().kind, Kind::warmingUp);
}

TEST_F(PracticeTest, StopEndsEverythingOnce) {
  practice_->stop("window-close");  // never began
  EXPECT_TRUE(runner_.labels.empty());
  toRecording();
  runner_.reply("onboarding status", {0, "transcript_preview=hi", ""});
  practice_->stop("back");
  EXPECT_EQ(practice_->state().kind, Kind::warmingUp);
  EXPECT_EQ(practice_->transcript(), "");
  EXPECT_EQ(shortcut_.removals, 1);
  runner_.reply("onboarding cleanup stop source=back", {0, "", ""});
  EXPECT_TRUE(runner_.has("onboarding daemon stop source=back"));
  // Compared below to show that neither a second stop nor the passing of time runs another
  // command.
  const auto runs = runner_.labels.size();
  practice_->stop("back");
  EXPECT_EQ(runner_.labels.size(), runs);
  clock_.advance(5s);  // no timer left
  EXPECT_EQ(runner_.labels.size(), runs);
  EXPECT_EQ(clock_.pendingCount(), 0u);
}

// With nothing recorded there is no recording to stop first, so the daemon's stop is the single
// command of the whole test.
TEST_F(PracticeTest, StopWithoutRecordingStopsTheDaemonOnly) {
  toReady();
  practice_->stop("view-disappear");
  EXPECT_EQ(runner_.labels, std::vector<std::string>{"onboarding daemon stop source=view-disappear"});
}

// The error output is preferred, then the standard output, each trimmed; if both are blank the
// prefix stands alone without a colon. A preview that is not valid UTF-8 gives an empty text.
TEST(PracticeTextTest, FailureMessageAndWords) {
  using C = FirstRecordingPracticeController;
  EXPECT_EQ(C::failureMessage("Failed", " out ", " err\n"), "Failed: err");
  EXPECT_EQ(C::failureMessage("Failed", " out ", "  "), "Failed: out");
  EXPECT_EQ(C::failureMessage("Failed", "", "\n"), "Failed");
  EXPECT_EQ(C::wordCount("one"), 1);
  EXPECT_EQ(C::wordCount("  a\n\nb  "), 2);
  EXPECT_EQ(C::wordCount(""), 0);
  EXPECT_EQ(C::previewFrom("x\ntranscript_preview=  two words\n"), "two words");
  EXPECT_EQ(C::previewFrom("no marker"), "");
  EXPECT_EQ(C::previewFrom("transcript_preview=\xff"), "");
}

}  // namespace
}  // namespace parly::app
