/*
 * Sends shortcut presses into HotkeyManager and checks where they go. The "insert" entry drives
 * the live dictation fake, or the command-line client when live insert is off; other entries start
 * and stop recordings by running the client. That client is a shell script written into a
 * temporary bundle and run as a real process, so tests wait for it in real time, while debounce
 * and scheduled work follow the manual clock. What happened is read from the fake's call list, the
 * script's record of its arguments, the collected events and the log.
 */
#include "parly_app/dispatch/hotkey_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parly_app/dispatch/capture_feedback.h"
#include "parly_app/hotkeys/shortcut_binding.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/fake/fake_hotkeys.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::waitUntil;
using namespace std::chrono_literals;

// Records the calls it gets and keeps just enough state for the manager to route by. It drops the
// callbacks it is given, so no capture change ever comes from the live side, and tests set paused
// by hand.
class FakeLiveDictation final : public ILiveDictation {
 public:
  bool active = false;
  bool paused = false;
  std::vector<std::string> calls;
  bool warm = false;
  bool isActive() const override { return active; }
  bool isPaused() const override { return paused; }
  void start(std::optional<Time>) override {
    calls.push_back("start");
    active = true;
  }
  // Leaves active set, so after a stop the session still counts as running until cancel() clears
  // it.
  void stop() override { calls.push_back("stop"); }
  void resumePausedInput(std::optional<Time>) override { calls.push_back("resume"); }
  void cancel() override {
    calls.push_back("cancel");
    active = false;
  }
  void setWarmLiveInsertReady(bool ready) override { warm = ready; }
  void setSuppressedHotkeys(const std::vector<TranscriptionShortcutEntry>&) override {}
  void setCallbacks(std::function<void(bool)>, std::function<void(TranscriptionCaptureState)>,
                    std::function<void()>) override {}
};

TranscriptionShortcutEntry entry(const std::string& id, const std::string& name) {
  TranscriptionShortcutEntry e;
  e.id = id;
  e.name = name;
  return e;
}

class HotkeyManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    bundle_ = home_.root() / "bundle";
    fs::create_directories(bundle_);
    // The helper programs are written beside this path, which puts the scripts below in the place
    // of the real ones.
    AppPaths::setExecutablePathForTesting(bundle_ / "Parly");
    writeExecutable("parly-serve", "#!/bin/sh\nexit 0\n");
    // Records each run; a stop prints a transcript as the real client does.
    writeExecutable("parly-cli", "#!/bin/sh\necho \"$*\" >> '" + (home_.root() / "calls").string() +
                                     "'\nif [ \"$2\" = stop ]; then echo 'secret marmalade words'; fi\n"
                                     "echo 'client note' >&2\nexit $(cat '" +
                                     (home_.root() / "status").string() + "' 2>/dev/null || echo 0)\n");
    // Three entries: "insert" takes the live path, while "b" and "c" allow one recording to be
    // tried against another.
    config_.transcriptionShortcuts = {entry("insert", "Transcribe and Insert"), entry("b", "Bee"), entry("c", "Sea")};
    cliLog_ = std::make_shared<FileLogWriter>("parly-cli.log");
  }
  // The manager holds plain pointers to fixture members, so it goes first. The executable path is
  // a static override and has to be cleared, or it would carry over into the next test.
  void TearDown() override {
    manager_.reset();
    AppPaths::setExecutablePathForTesting({});
  }
  void writeExecutable(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing. Writing the same name again
    // replaces the script, which tests use to change the client's behaviour midway.
    std::ofstream(bundle_ / name) << text;
    fs::permissions(bundle_ / name, fs::perms::owner_all);
  }
  // The script reads this file at each run, so a change takes effect with the next command.
  // Without the file it exits with 0.
  void setExitStatus(int status) { std::ofstream(home_.root() / "status") << status; }

  // The fakes as the manager's services, with a new live dictation stand-in.
  HotkeyManagerServices services() {
    HotkeyManagerServices s;
    s.registry = &registry_;
    s.globalHotkeys = &hotkeys_;
    s.rawKeys = &rawKeys_;
    s.clock = &clock_;
    // One manual clock is both the time source and the scheduler, so runDue() runs what the
    // manager has queued.
    s.scheduler = &clock_;
    auto live = std::make_unique<FakeLiveDictation>();
    // The pointer is taken before ownership moves into the services. It stays valid only while the
    // manager lives, and another services() call points it at a new fake.
    live_ = live.get();
    s.liveDictation = std::move(live);
    s.cliLog = cliLog_;
    // Hands out the fixture's current config at each call, so a test can edit config_ and then
    // make the manager reload it.
    s.loadConfig = [this] { return config_; };
    s.notices = &notices_;
    return s;
  }
  void make() {
    // The callbacks are attached after construction and write into one list, which lets tests
    // check the order between state, capture and sound events.
    manager_ = std::make_unique<HotkeyManager>(config_, services());
    manager_->onStateChange = [this](bool v) { events_.push_back(v ? "state true" : "state false"); };
    manager_->onCaptureStateChange = [this](TranscriptionCaptureState st) {
      events_.push_back("capture " + std::string(rawValue(st)));
    };
    manager_->onAutomaticCaptureFeedback = [this] { events_.push_back("sound"); };
  }
  // Moves 300 ms on after the press, past the 200 ms debounce, so that successive calls count as
  // separate presses.
  void press(const std::string& id) {
    manager_->handleShortcut(id);
    clock_.advance(300ms);
  }
  void waitForCommand() {
    // The client is a real process, so this waits in real time. A timeout fails the test but only
    // returns from this helper.
    ASSERT_TRUE(waitUntil([&] { return !manager_->commandInFlight(); }));
  }
  std::vector<std::string> calls() {
    std::ifstream in(home_.root() / "calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string logText() {
    cliLog_->flush();
    std::ifstream in(cliLog_->fileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  parly_app_testing::TempHome home_;
  fs::path bundle_;
  ParlyAppConfig config_;
  platform::ManualClock clock_;
  platform::ShortcutRegistry registry_;
  platform::FakeGlobalHotkeys hotkeys_;
  platform::FakeRawKeyEvents rawKeys_;
  SettingsNotificationCenter notices_;
  std::shared_ptr<FileLogWriter> cliLog_;
  FakeLiveDictation* live_ = nullptr;
  std::unique_ptr<HotkeyManager> manager_;
  std::vector<std::string> events_;
};

TEST_F(HotkeyManagerTest, PressesBeforeAvailabilityAreIgnored) {
  make();
  press("insert");
  // Availability is gained and lost again before the second press, so both the initial state and
  // the withdrawn one must refuse; the live side must not be left warm either.
  manager_->setAvailable(true);
  manager_->setAvailable(false);
  press("insert");
  EXPECT_TRUE(live_->calls.empty());
  const std::string log = logText();
  EXPECT_NE(log.find("hotkey ignored: parly-serve not ready"), std::string::npos);
  EXPECT_FALSE(live_->warm);
}

TEST_F(HotkeyManagerTest, DebounceDropsAPressWithin200ms) {
  make();
  manager_->setAvailable(true);
  EXPECT_TRUE(live_->warm);
  manager_->handleShortcut("insert");
  clock_.advance(100ms);
  manager_->handleShortcut("insert");
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"start"}));
  // Now 250 ms after the accepted press but only 150 ms after the dropped one. The press gets
  // through, so a dropped press does not restart the window.
  clock_.advance(150ms);
  manager_->handleShortcut("insert");
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(HotkeyManagerTest, LiveRouting) {
  make();
  manager_->setAvailable(true);
  press("insert");
  // While live insert is running, another entry's press is refused. Once it is paused, the same
  // press resumes it, as does the insert press after it.
  press("b");
  live_->paused = true;
  press("b");
  press("insert");
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"start", "resume", "resume"}));
  const std::string log = logText();
  EXPECT_NE(log.find("hotkey ignored: live insert is active"), std::string::npos);
  EXPECT_NE(log.find("live insert resume via custom hotkey effects=live_insert"), std::string::npos);
  EXPECT_NE(log.find("live insert resume via default hotkey"), std::string::npos);
  press("zzz");
  EXPECT_NE(logText().find("hotkey ignored: missing entry zzz"), std::string::npos);
}

TEST_F(HotkeyManagerTest, StandardRecordingStartsAndStopsWithoutLoggingTheTranscript) {
  make();
  manager_->setAvailable(true);
  press("b");
  // The helper has already moved the clock past the debounce, so this press is refused because the
  // start command is still running.
  press("b");
  EXPECT_NE(logText().find("hotkey ignored: command in flight"), std::string::npos);
  waitForCommand();
  EXPECT_TRUE(manager_->isRecording());
  // A recording belongs to the entry that began it: neither "c" nor "insert" may end it, and only
  // the next press of "b" does.
  press("c");
  EXPECT_NE(logText().find("hotkey ignored: recording is active for Bee"), std::string::npos);
  press("insert");
  EXPECT_NE(logText().find("live insert ignored: standard transcription active"), std::string::npos);
  press("b");
  waitForCommand();
  EXPECT_FALSE(manager_->isRecording());
  EXPECT_EQ(calls(), (std::vector<std::string>{"transcribe start --background --hook-mode b", "transcribe stop b"}));
  // Each capture change is reported before the matching recording state.
  EXPECT_EQ(events_,
            (std::vector<std::string>{"capture transcribing", "state true", "capture inactive", "state false"}));
  const std::string log = logText();
  EXPECT_EQ(log.find("marmalade"), std::string::npos);
  // The count is all the log keeps of the transcript: "secret marmalade words" is 22 characters,
  // and echo adds a newline. Standard error is not held back, so the client's note does appear.
  EXPECT_NE(log.find("parly stdout suppressed bytes=23"), std::string::npos);
  EXPECT_NE(log.find("client note"), std::string::npos);
  EXPECT_NE(log.find("running parly transcribe stop b for Bee"), std::string::npos);
}

TEST_F(HotkeyManagerTest, AFailedStartLeavesTheManagerIdle) {
  make();
  manager_->setAvailable(true);
  setExitStatus(1);
  press("b");
  waitForCommand();
  EXPECT_FALSE(manager_->isRecording());
  setExitStatus(0);
  // If the failed start had left the manager recording, this press would be a stop and
  // isRecording() would end up false.
  press("b");
  waitForCommand();
  EXPECT_TRUE(manager_->isRecording());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_NE(logText().find("parly command failed status=1"), std::string::npos);
}

// A start or stop command that fails is shown with what to do, and the log keeps the error's text.
// (The client here is the fixture's stand-in printing the daemon's error lines with the status of a
// failed action.)
TEST_F(HotkeyManagerTest, AppFailureShownWhenAnActionCannotRunOrThePasteWasHeldBack) {
  std::vector<DictationNotice> shown;
  // The fixture's services, with the notice hook.
  {
    // The notice hook belongs to the services, so it has to be set before the manager is built;
    // make() offers no place for that.
    auto s = services();
    s.showNotice = [&](const DictationNotice& notice) { shown.push_back(notice); };
    manager_ = std::make_unique<HotkeyManager>(config_, std::move(s));
  }
  manager_->setAvailable(true);
  writeExecutable("parly-cli",
                  "#!/bin/sh\necho 'error: start hook action failed: failed launching /missing/tool: No such file or "
                  "directory' >&2\nexit 8\n");
  press("b");
  waitForCommand();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "action_failed");
  EXPECT_NE(shown[0].text.find("/missing/tool"), std::string::npos);
  EXPECT_NE(logText().find("notice shown kind=action_failed"), std::string::npos);
  // This client starts normally and fails only on stop, which is why two presses follow.
  writeExecutable("parly-cli",
                  "#!/bin/sh\nif [ \"$2\" = stop ]; then echo 'error: stop hook action failed: paste skipped: the "
                  "window the dictation began in did not come back; the transcript stays on the clipboard' >&2; exit "
                  "8; fi\nexit 0\n");
  press("b");
  waitForCommand();
  press("b");
  waitForCommand();
  // The successful start added no notice. Both failures exit with 8, so here the kind does depend
  // on the message: a skipped paste tells the user where the transcript is.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].kind, "kept_on_clipboard");
  EXPECT_EQ(shown[1].title, "Transcript on the clipboard");
}

// The client's exit status names the failure's kind, and the notice follows it, not the words: a
// time-out whose words name the server, a model that cannot be used whose words name a decode.
TEST_F(HotkeyManagerTest, TheClientsExitStatusChoosesTheNoticeWhateverTheWordsName) {
  std::vector<DictationNotice> shown;
  {
    auto s = services();
    s.showNotice = [&](const DictationNotice& notice) { shown.push_back(notice); };
    manager_ = std::make_unique<HotkeyManager>(config_, std::move(s));
  }
  manager_->setAvailable(true);
  // Statuses 4, 5 and 3 each settle the kind alone. In the first row the words mention a server,
  // yet status 4 gives "dictation_failed"; status 1 names no kind, so the text decides.
  const struct {
    int status;
    std::string line;
    std::string kind;
  } cases[] = {
      {4, "error: the server at http://127.0.0.1:4077 did not answer within 600 s: request timed out",
       "dictation_failed"},
      {5, "error: the engine could not decode the weights", "model"},
      {3, "error: failed connecting to socket /run/parly/daemon.sock: No such file or directory", "server"},
      // No kind: the words still tell what the daemon reported.
      {1, "error: requested input device not found", "microphone_missing"},
  };
  for (const auto& c : cases) {
    // The line is placed inside single quotes in the script, so a new case must not contain one.
    writeExecutable("parly-cli", "#!/bin/sh\necho '" + c.line + "' >&2\nexit " + std::to_string(c.status) + "\n");
    const std::size_t before = shown.size();
    // One press per case is enough, because a failed start leaves the manager idle and the next
    // press starts again.
    press("b");
    waitForCommand();
    ASSERT_EQ(shown.size(), before + 1) << c.line;
    EXPECT_EQ(shown.back().kind, c.kind) << c.line;
  }
  // The time-out's own words are where its notice quotes them.
  EXPECT_NE(shown[0].text.find("did not answer within 600 s"), std::string::npos) << shown[0].text;
}

TEST_F(HotkeyManagerTest, StandardInsertStartPlaysTheSoundFirst) {
  // Set before make(), so the manager begins with live insert off and sends "insert" to the
  // client, this time without a --hook-mode argument.
  config_.liveInsertEnabled = false;
  make();
  manager_->setAvailable(true);
  press("insert");
  waitForCommand();
  EXPECT_EQ(events_, (std::vector<std::string>{"sound", "capture transcribing", "state true"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"transcribe start --background"}));
}

TEST_F(HotkeyManagerTest, UnavailabilityDuringARecordingRunsNoStop) {
  make();
  manager_->setAvailable(true);
  press("b");
  waitForCommand();
  // Drops the events of the start, so that only those caused by losing availability are compared.
  events_.clear();
  manager_->setAvailable(false);
  EXPECT_EQ(events_, (std::vector<std::string>{"capture inactive", "state false"}));
  EXPECT_FALSE(manager_->isRecording());
  // The single call is the start: the recording is given up without running a stop command.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(HotkeyManagerTest, ResetStopsTheDaemonOnlyWhenTouched) {
  make();
  // Nothing has been used yet, so this reset must not run the client.
  manager_->reset();
  manager_->setAvailable(true);
  press("insert");
  manager_->reset();
  // The stop runs in the background. Its status line shows that it has finished, so the next reset
  // is tested against a settled state.
  ASSERT_TRUE(waitUntil([&] { return logText().find("parly daemon stop status=0") != std::string::npos; }));
  manager_->reset();
  // One "stop" for three resets: the first came before any use, and the third found nothing new to
  // stop.
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop"}));
}

// A reset (the quit, the menu's dispose) cancels a dictation under way, and nothing when there is
// none: no session is ended that never began.
TEST_F(HotkeyManagerTest, ResetCancelsOnlyADictationUnderWay) {
  make();
  manager_->reset();
  EXPECT_TRUE(live_->calls.empty());
  manager_->setAvailable(true);
  press("insert");
  manager_->reset();
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"start", "cancel"}));
}

TEST_F(HotkeyManagerTest, SwitchingLiveInsertOffCancelsTheSession) {
  make();
  manager_->setAvailable(true);
  press("insert");
  // The edit alone changes nothing; the posted notice makes the manager read the config again, and
  // runDue() carries out that queued work.
  config_.liveInsertEnabled = false;
  notices_.post(SettingsNotice::parlyTranscriptionShortcutsChanged);
  clock_.runDue();
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"start", "cancel"}));
}

TEST_F(HotkeyManagerTest, RegistryKeyUpReachesTheDispatcher) {
  config_.transcriptionShortcuts[1].carbonKeyCode = 40;
  config_.transcriptionShortcuts[1].carbonModifiers = 0x1000 | 0x800;
  config_.transcriptionShortcuts[1].shortcutSource = HotkeyShortcutSource::custom;
  // Without global grabs the key has to arrive through the registry, which is the path under test.
  hotkeys_.setAvailable(false);
  make();
  manager_->setAvailable(true);
  // The entry must be registered under its derived name before key events can find it.
  ASSERT_TRUE(registry_.shortcut(shortcutName("b")).has_value());
  platform::RawKeyEvent down{};
  down.carbonKeyCode = 40;
  down.modifierWord = 0x1000 | 0x800;
  down.direction = platform::RawKeyDirection::press;
  registry_.handleKeyEvent(down);
  auto up = down;
  up.direction = platform::RawKeyDirection::release;
  registry_.handleKeyEvent(up);
  clock_.runDue();
  waitForCommand();
  // Press and release together give one start, not two.
  EXPECT_EQ(calls(), (std::vector<std::string>{"transcribe start --background --hook-mode b"}));
}

TEST(CaptureFeedbackTest, PlaysOnlyWithCaptureSoundsOn) {
  ParlyAppConfig config;
  int plays = 0;
  // The config is fetched at each call, so switching the sounds off affects an object that already
  // exists. The first call plays with the default setting and the second does not.
  CaptureFeedback feedback([&] { return config; }, [&] { ++plays; });
  feedback.playStartIfEnabled();
  config.playCaptureSounds = false;
  feedback.playStartIfEnabled();
  EXPECT_EQ(plays, 1);
}

}  // namespace
}  // namespace parly::app
