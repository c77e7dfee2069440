// The fixture of the program tests that dictate: the built Parly program set up as a user who
// dictates live with Ctrl+Alt+Space, on the desktop session, with the test's PulseAudio microphone,
// a spoken sentence to play into it and the committed trained model. The server's address and the
// managed downloads of the larger models point at loopback ports nobody listens on (never the
// built-in mirror), so the program starts its own server on the model it is given.
// `DictatingProgramTest` runs on the session's own X11 display; `WaylandDictatingProgramTest` on a
// headless Wayland compositor it starts (sway, or KDE Plasma's KWin). `RawTerminal` is the terminal
// of the Wayland tests (foot), which is not on the accessibility bus.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/parly_program.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/temp_home.h"
#include "parly_testing/loopback_port.h"
#include "parly_testing/pulse_server.h"

namespace parly_app_testing {

class DictatingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopSession::shared()) GTEST_SKIP() << "no desktop session: " << DesktopSession::skipReason();
    if (const std::string reason = startDesktop(); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_EQ(pulse_.failure(), "");
    speech_ = parly_test::spoken_sentence(home_.root(), {"we", "need", "more", "water", "today"});
    ASSERT_NE(speech_, "");
    home_.set("QT_QPA_PLATFORM", qtPlatform());
    home_.set("PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR);
    home_.set("PARLY_MODEL_MIRROR_URL", unusedLoopbackURL());
    parly_.emplace(home_, PARLY_APP_BUNDLE_BIN);
    auto config = dictationConfig();
    adjustConfig(config);
    parly_->writeConfig(config);
  }

  void TearDown() override {
    if (!parly_) return;
    parly_->stop();
    // The client daemon the dictation started, should the program have left it behind.
    parly_->stopClientDaemon();
  }

  // The desktop the program runs on, started before anything else; the reason to skip when it
  // cannot run. The session's own display by default.
  virtual std::string startDesktop() { return ""; }
  virtual const char* qtPlatform() const { return "xcb"; }
  // The settings a fixture changes before they are written.
  virtual void adjustConfig(parly::app::ParlyAppConfig&) {}

  // The settings the program starts with, for a test that writes them again with a change.
  static parly::app::ParlyAppConfig dictationConfig() { return liveInsertConfig(unusedLoopbackURL() + "/v1"); }

  // Starts the program and waits until its client has the shortcuts.
  bool launch() { return parly_->launch() && logHas("parly-cli.log", "hotkeys available"); }

  // The bound `Parly --shortcut insert` command, run as the desktop runs it; its exit status.
  int shortcut() {
    QProcess command;
    command.start(QString::fromStdString(parly_->program().string()), {"--shortcut", "insert"});
    if (!command.waitForFinished(60000) || command.exitStatus() != QProcess::NormalExit) return -1;
    return command.exitCode();
  }

  std::string log(const char* name) const { return parly_->log(name); }
  // The program's logs, to show when a check fails.
  virtual std::string logs() const {
    return parly_->logs({"parly-app.log", "parly-serve.log", "parly-cli.log", "live-insert.log"});
  }
  // Presses until the program takes the press: a press within 200 ms of the last counts as the same
  // one (parly-cli.log says "hotkey ignored: repeated within 200 ms") and is pressed again. `taken`
  // is the parly-cli.log line a taken press adds.
  bool pressTaken(const std::function<int()>& press, const char* taken) const {
    const auto count = [&](const char* text) { return occurrences(log("parly-cli.log"), text); };
    const auto before = count(taken);
    for (;;) {
      const auto ignored = count("hotkey ignored: repeated within 200 ms");
      if (press() != 0) return false;
      if (!waitUntil(
              [&] { return count(taken) > before || count("hotkey ignored: repeated within 200 ms") > ignored; }))
        return false;
      if (count(taken) > before) return true;
    }
  }

  // A user who speaks as soon as the shortcut has run and stops the moment the sentence ends, the
  // start sound on (`pulse_.keep_sink_running()` first): the sentence (300 ms of silence, then the
  // words) plays at once after the command and the stop command follows its last word. The `n`th
  // dictation of the program; then waits until `text` ends with the whole sentence.
  void dictateFromThePress(int n, const std::function<std::string()>& text) {
    ASSERT_EQ(shortcut(), 0) << logs();
    ASSERT_TRUE(pulse_.start_playback(speech_));
    EXPECT_EQ(pulse_.wait_playback(), 0);
    ASSERT_TRUE(pressTaken([&] { return shortcut(); }, "live insert stop via")) << logs();
    ASSERT_TRUE(logHas("live-insert.log", "session finished", n)) << logs();
    EXPECT_TRUE(waitUntil([&] { return text().ends_with("we need more water today"); })) << text() << "\n" << logs();
  }

  // No log names a word of `transcript` (of three letters or more): lengths and counts only.
  void expectNoDictatedWordInLogs(const std::string& transcript) const {
    for (const char* name : {"live-insert.log", "parly-cli.log", "parly-app.log", "parly-serve.log"}) {
      const std::string text = log(name);
      std::istringstream words(transcript);
      for (std::string word; words >> word;) {
        if (word.size() < 3) continue;
        EXPECT_EQ(text.find(" " + word), std::string::npos) << name << ": " << word;
      }
    }
  }
  // Waits until the log holds `text` `count` times.
  bool logHas(const char* name, const std::string& text, int count = 1) const {
    return parly_->logReaches(name, text, count, std::chrono::seconds(120));
  }

  TempHome home_;
  parly_test::PulseServer pulse_;
  std::string speech_;
  std::optional<ParlyProgram> parly_;

 private:
  static std::string unusedLoopbackURL() {
    return "http://127.0.0.1:" + std::to_string(parly_testing::reserved_loopback_port());
  }
};

// What a raw terminal's program read, with each DEL (the terminal's BackSpace) taking back the
// character before it.
inline std::string withBackspacesApplied(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c != '\x7f') {
      out.push_back(c);
      continue;
    }
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty()) out.pop_back();
  }
  return out;
}

// A terminal on the Wayland desktop WAYLAND_DISPLAY names (foot, or LXTerminal, a GTK one), in raw
// mode so that its program reads every key as it comes and writes every byte it reads to `file`;
// the terminal's own output goes to `file` with ".log" added. Ended with the object.
class RawTerminal {
 public:
  enum class Program { foot, lxterminal };

  explicit RawTerminal(const std::filesystem::path& file, Program program = Program::foot) : file_(file) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    process_.setProcessEnvironment(env);
    process_.setStandardOutputFile(QString::fromStdString(file.string() + ".log"));
    process_.setStandardErrorFile(QString::fromStdString(file.string() + ".log"), QIODevice::Append);
    const QStringList command{"sh", "-c", QString::fromStdString("stty raw -echo; exec cat > '" + file.string() + "'")};
    if (program == Program::foot) {
      process_.start("foot", QStringList{"--app-id", "parly-test-foot"} + command);
    } else {
      process_.start("lxterminal", QStringList{"-e"} + command);
    }
    process_.waitForStarted(10000);
  }
  ~RawTerminal() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(5000);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool started() const { return process_.state() == QProcess::Running; }
  std::int64_t pid() const { return process_.processId(); }
  // What its program has read so far, raw.
  std::string typed() const { return readFile(file_); }
  std::string log() const { return readFile(file_.string() + ".log"); }

 private:
  std::filesystem::path file_;
  QProcess process_;
};

// The same on a headless Wayland compositor of its own: `Desktop` is a desktop fixture with
// `running()` and `skipReason()`, and `logs()` when it keeps logs of its own.
template <class Desktop>
class WaylandDictatingProgramTest : public DictatingProgramTest {
 protected:
  std::string startDesktop() override {
    desktop_ = std::make_unique<Desktop>();
    return desktop_->running() ? "" : desktop_->skipReason();
  }
  const char* qtPlatform() const override { return "wayland"; }
  std::string logs() const override {
    std::string all = DictatingProgramTest::logs();
    if constexpr (requires(const Desktop& d) { d.logs(); }) all += desktop_->logs();
    return all;
  }

  std::unique_ptr<Desktop> desktop_;
};

}  // namespace parly_app_testing
