// The stream child for real (small client stand-in scripts in a temporary bundle folder), the line
// buffer, and the guarded stop of a stuck client daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "parly_app/live_insert/controller/line_buffer.h"
#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/fake_bundle.h"
#include "parly_app_testing/live_insert_fakes.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/fake/fake_permissions.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::waitUntil;
using namespace std::chrono_literals;

// Tests live insert at three levels: the line buffer alone, the stream child alone on a manual
// clock, and the controller working with executables placed as parly-cli in a temporary bundle.
// StreamFixture points the executable path at that bundle and gathers field edits in capture_ and
// messages in log_. The stream tests run on the system clock and the main scheduler and wait for
// isActive() to turn false. KillDaemonTest passes one manual clock as both clock and scheduler, so
// its kill delay moves only with advance(). A script has to be in place before start().
TEST(LiveInsertLineBufferTest, CutsLinesAcrossChunksAndDropsEmptyAndInvalidOnes) {
  LiveInsertLineBuffer buffer;
  EXPECT_TRUE(buffer.append("").empty());
  EXPECT_TRUE(buffer.append("{\"a\":").empty());
  // The chunk completes the held {"a": with 1}, which gives {"a":1}. The empty line and the line
  // that is not UTF-8 vanish, while next keeps its \r because only \n ends a line.
  EXPECT_EQ(buffer.append("1}\n\n\xff\xfe\nnext\r\n"), (std::vector<std::string>{"{\"a\":1}", "next\r"}));
  EXPECT_TRUE(buffer.append("tail").empty());
  // flush() hands out the unterminated rest and empties the buffer, so a second flush has nothing
  // to give.
  EXPECT_EQ(buffer.flush(), (std::vector<std::string>{"tail"}));
  EXPECT_TRUE(buffer.flush().empty());
  // A rest that is not valid UTF-8 is dropped by flush() just as append() drops such a line.
  buffer.append("\xff");
  EXPECT_TRUE(buffer.flush().empty());
}

// A child dropped inside its SIGTERM grace (the application quitting) takes its pending SIGKILL
// with it: nothing is left on the scheduler to reach the freed process later.
TEST(QtStreamProcessTest, DroppingAChildInItsGraceLeavesNoKillBehind) {
  platform::ManualClock clock;
  auto process = makeQtLiveInsertStreamProcess(clock);
  std::string error;
  ASSERT_TRUE(process->start("/bin/sh", {"-c", "trap '' TERM; sleep 30"}, {}, {}, error)) << error;
  process->terminate();
  // The one pending task is the delayed SIGKILL. The manual clock stands still, so the grace
  // cannot run out before reset().
  ASSERT_EQ(clock.pendingCount(), 1u);
  process.reset();
  EXPECT_EQ(clock.pendingCount(), 0u);
  clock.advance(1s);
}

// The temporary stream closes at the end of its statement, so the whole script is on disk before
// the mode changes and before anything runs it.
void writeExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class StreamFixture : public ::testing::Test {
 public:
  void SetUp() override {
    bundle_ = home_.root() / "bundle";
    fs::create_directories(bundle_);
    writeExecutable(bundle_ / "parly-serve", "#!/bin/sh\nexit 0\n");
    // Parly itself is never created here; the path serves to make bundle_ the application's
    // folder.
    AppPaths::setExecutablePathForTesting(bundle_ / "Parly");
    log_ = std::make_shared<FileLogWriter>("live-insert.log");
    capture_->log = log_;
  }
  void TearDown() override {
    // KillDaemonTest's clock_ is destroyed before this base class's controller_, so the
    // controller, which was given pointers to it, has to go here.
    controller_.reset();
    AppPaths::setExecutablePathForTesting({});
  }
  // The services carry plain pointers to the clock, the scheduler and fixture members, so all of
  // these must outlive the controller.
  void make(platform::IClock& clock, platform::IScheduler& scheduler) {
    LiveInsertControllerServices s;
    s.log = log_;
    s.clock = &clock;
    s.scheduler = &scheduler;
    s.permissions = &permissions_;
    s.fieldCapture = capture_;
    s.loadConfig = [] { return ParlyAppConfig{}; };
    s.runParly = runner_.function();
    s.micHealthStore = &micHealth_;
    controller_ = std::make_unique<LiveInsertController>(s);
    controller_->warmLiveInsertReady = true;
  }
  std::string logText() {
    // Lines may still be queued in the writer, so the flush has to come before the file is read.
    log_->flush();
    std::ifstream in(log_->fileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  parly_app_testing::TempHome home_;
  fs::path bundle_;
  platform::FakePermissions permissions_;
  std::shared_ptr<FileLogWriter> log_;
  std::shared_ptr<parly_app_testing::RecordingFieldCapture> capture_ =
      std::make_shared<parly_app_testing::RecordingFieldCapture>();
  parly_app_testing::ScriptedRunner runner_{platform::mainScheduler()};
  MicHealthStore micHealth_;
  std::unique_ptr<LiveInsertController> controller_;
};

TEST_F(StreamFixture, SplitLinesLastLineWithoutNewlineAndDroppedLines) {
  // The second object is cut inside its "text" key, and the sleep lets the halves arrive as
  // separate chunks. The last object has no newline, so it can only come out when the stream ends.
  writeExecutable(bundle_ / "parly-cli",
                  "#!/bin/sh\n"
                  "printf '{\"type\":\"started\",\"recording_id\":7}\\n{\"type\":\"partial\",\"recording_id\":7,\"te'\n"
                  "sleep 0.2\n"
                  "printf 'xt\":\"ab\"}\\n\\n'\n"
                  "printf '\\377\\376\\n'\n"
                  "printf '{\"type\":\"partial\",\"recording_id\":7,\"text\":\"abc\"}'\n"
                  "echo 'progress' >&2\n");
  make(platform::systemClock(), platform::mainScheduler());
  controller_->start(std::nullopt);
  ASSERT_TRUE(controller_->isActive());
  ASSERT_TRUE(waitUntil([&] { return !controller_->isActive(); }));
  EXPECT_EQ(capture_->value(), "abc");
  // One edit is "ab" from the rejoined object, the other "abc" from the unterminated one. The
  // blank line and the invalid bytes cause neither an edit nor a decode failure.
  EXPECT_EQ(capture_->element->edits, 2);
  const std::string text = logText();
  EXPECT_NE(text.find("stream exited status=0"), std::string::npos);
  // "progress" plus echo's newline is 8 + 1 = 9 bytes. The log holds the size only, so the word
  // itself must be absent.
  EXPECT_NE(text.find("stream stderr=<9 bytes>"), std::string::npos);
  EXPECT_EQ(text.find("progress"), std::string::npos);
  EXPECT_EQ(text.find("stream decode failed"), std::string::npos);
}

TEST_F(StreamFixture, AFailingStreamRestoresTheField) {
  // The sleep gives the partial "zz" time to reach the field before status 3, so that there is an
  // edit to undo.
  writeExecutable(bundle_ / "parly-cli",
                  "#!/bin/sh\nprintf '{\"type\":\"started\",\"recording_id\":1}\\n"
                  "{\"type\":\"partial\",\"recording_id\":1,\"text\":\"zz\"}\\n'\nsleep 0.2\nexit 3\n");
  capture_->setValue("orig");
  make(platform::systemClock(), platform::mainScheduler());
  controller_->start(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return !controller_->isActive(); }));
  EXPECT_EQ(capture_->value(), "orig");
  EXPECT_NE(logText().find("stream exited status=3"), std::string::npos);
}

class KillDaemonTest : public StreamFixture {
 public:
  void SetUp() override {
    StreamFixture::SetUp();
    make(clock_, clock_);
  }
  void writePid(const std::string& text) {
    auto dir = AppPaths::ensureRuntimeDirectory();
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(dir);
    std::ofstream(*dir / "daemon.pid") << text;
  }
  platform::ManualClock clock_;
};

TEST_F(KillDaemonTest, PidFilesWithoutAPositiveNumberSendNothing) {
  parly_app_testing::FakeBundle::copyTo(bundle_ / "parly-cli");
  // kill() reads 0 and negative numbers as process groups, so they must not pass as a pid. "12abc"
  // shows that leading digits are not enough.
  for (const std::string text : {"0", "-5", "", "\n", "daemon", "12abc"}) {
    writePid(text);
    controller_->killDaemonProcess();
    clock_.advance(1s);
  }
  const std::string log = logText();
  EXPECT_EQ(log.find("killing stuck parly daemon"), std::string::npos);
  // No refusal is logged either: these texts count as no pid at all, not as a foreign process.
  EXPECT_EQ(log.find("refused"), std::string::npos);
}

TEST_F(KillDaemonTest, AnUnrelatedProcessIsRefused) {
  parly_app_testing::FakeBundle::copyTo(bundle_ / "parly-cli");
  // Made by the same helper as parly-cli, so what sets this process apart is its path outside the
  // bundle.
  const auto other = parly_app_testing::FakeBundle::copyTo(home_.root() / "elsewhere" / "editor");
  parly_app_testing::StandInProcess process(other, "idle");
  ASSERT_TRUE(process.ready());
  writePid(std::to_string(process.pid()) + "\n");
  controller_->killDaemonProcess();
  clock_.advance(1s);
  EXPECT_TRUE(process.running());
  EXPECT_NE(logText().find("refused to signal parly daemon pid=" + std::to_string(process.pid())), std::string::npos);
}

TEST_F(KillDaemonTest, TheClientIgnoringSigtermIsKilledAfter700ms) {
  const auto client = parly_app_testing::FakeBundle::copyTo(bundle_ / "parly-cli");
  parly_app_testing::StandInProcess process(client, "ignore-term");
  ASSERT_TRUE(process.ready());
  // The blank before the number and the newline after it must not spoil the pid.
  writePid(" " + std::to_string(process.pid()) + "\n");
  controller_->killDaemonProcess();
  clock_.advance(650ms);
  EXPECT_TRUE(process.running());
  // 650 + 50 reaches 700 ms exactly, so the kill is due at the deadline itself. The signal checked
  // next tells SIGKILL from an end by the earlier SIGTERM.
  clock_.advance(50ms);
  EXPECT_EQ(process.terminatingSignal(), SIGKILL);
  EXPECT_NE(logText().find("killing stuck parly daemon"), std::string::npos);
}

}  // namespace
}  // namespace parly::app
