// The built Parly program dictating on a Wayland desktop as a user of sway does: a headless sway
// with the desktop session's accessibility bus, the test's PulseAudio microphone and the committed
// trained model; the user has bound `Parly --shortcut insert` in the desktop's settings, and runs
// it to start and again to stop. The words land in a Qt field and a GTK 3 field through the
// accessibility bus, and in a terminal (foot, which is not on it) through the virtual keyboard, the
// terminal in raw mode so that its program reads every key as it comes.
// Parly runs on the compositor too, its own windows beside the user's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_app_testing/wayland_desktop.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"
#include "parly_platform/desktop/linux/wayland_windows.h"
#include "parly_testing/pulse_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using parly_app_testing::TextTarget;

constexpr std::int64_t kCarbonSpace = 49;
constexpr std::int64_t kCarbonControlOption = 0x1000 | 0x0800;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// What a raw terminal's program read, with each DEL (the terminal's BackSpace) taking back the
// character before it.
std::string withBackspacesApplied(const std::string& bytes) {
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

class WaylandDesktopDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!parly_app_testing::DesktopSession::shared())
      GTEST_SKIP() << "no accessibility bus: " << parly_app_testing::DesktopSession::skipReason();
    desktop_ = std::make_unique<parly_app_testing::WaylandDesktop>();
    if (!desktop_->running()) GTEST_SKIP() << desktop_->skipReason();
    // The seat's keyboard, there before any window, as a user's keyboard is.
    seatKeyboard_ = std::make_unique<parly::platform::WaylandKeySynth>();
    ASSERT_TRUE(seatKeyboard_->available());
    ASSERT_EQ(pulse_.failure(), "");
    speech_ = parly_test::spoken_words(home_.root(), {"we", "need", "more", "water", "today"});
    ASSERT_NE(speech_, "");
    home_.set("QT_QPA_PLATFORM", "wayland");
    home_.set("PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR);
    home_.set("PARLY_MODEL_MIRROR_URL", "http://127.0.0.1:" + std::to_string(parly_app_testing::freeLoopbackPort()));
    logs_ = home_.stateHome() / "Parly" / "logs";
    bundle_ = home_.root() / "bundle";
    fs::create_directories(bundle_);
    for (const char* program : {"Parly", "parly-serve", "parly-cli"})
      fs::copy_file(fs::path(PARLY_APP_BUNDLE_BIN).parent_path() / program, bundle_ / program);

    parly::app::ParlyAppConfig config;
    config.onboardingCompleted = true;
    config.liveInsertEnabled = true;
    config.inputPauseEnabled = false;
    config.autoCheckUpdates = false;
    config.serveURL = "http://127.0.0.1:" + std::to_string(parly_app_testing::freeLoopbackPort()) + "/v1";
    parly::app::ShortcutBinding binding;
    binding.carbonKeyCode = kCarbonSpace;
    binding.carbonModifiers = kCarbonControlOption;
    binding.shortcutSource = parly::app::HotkeyShortcutSource::custom;
    config.transcriptionShortcuts = {parly::app::TranscriptionShortcutEntry::insertEntry(binding)};
    nlohmann::json raw = nlohmann::json::object();
    parly::app::settings_file::mergeConfigIntoJson(raw, config);
    fs::create_directories(home_.configHome() / "parly");
    std::ofstream(home_.configHome() / "parly" / "config.json") << raw.dump(2);
  }

  void TearDown() override {
    if (parly_ > 0) {
      ::kill(parly_, SIGTERM);
      int status = 0;
      while (::waitpid(parly_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (const auto runtime = parly::app::AppPaths::ensureRuntimeDirectory(); runtime && !bundle_.empty()) {
      QProcess stop;
      auto env = QProcessEnvironment::systemEnvironment();
      env.insert("PARLY_RUNTIME_DIR", QString::fromStdString(runtime->string()));
      env.insert("PARLY_NO_FORWARD", "1");
      stop.setProcessEnvironment(env);
      stop.start(QString::fromStdString((bundle_ / "parly-cli").string()), {"stop"});
      stop.waitForFinished(30000);
    }
    if (terminal_.state() != QProcess::NotRunning) {
      terminal_.terminate();
      if (!terminal_.waitForFinished(10000)) terminal_.kill();
      terminal_.waitForFinished(5000);
    }
  }

  bool launch() {
    const std::string program = (bundle_ / "Parly").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto output = (home_.root() / "parly-output").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    const int rc = posix_spawn(&parly_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 && logHas("parly-cli.log", "hotkeys available");
  }

  // The bound command, as the desktop runs it.
  int shortcut() {
    QProcess command;
    command.start(QString::fromStdString((bundle_ / "Parly").string()), {"--shortcut", "insert"});
    if (!command.waitForFinished(60000) || command.exitStatus() != QProcess::NormalExit) return -1;
    return command.exitCode();
  }

  // The window of the process is active as the program sees it: named by the compositor, its
  // process found on the accessibility bus when `accessible`.
  bool activeOnTheDesktop(std::int64_t pid, bool accessible) {
    if (!desktop_->waitForFocus(pid)) return false;
    if (!accessible) return true;
    parly::platform::WaylandWindows windows;
    return parly_app_testing::waitUntil([&] {
      const auto active = windows.activeWindow();
      return active && active->pid == pid;
    });
  }

  // One dictation (the `n`th) from the first run of the command to the second; the text grows
  // meanwhile.
  void dictate(int n, const std::function<std::size_t()>& length) {
    const std::size_t before = length();
    ASSERT_EQ(shortcut(), 0) << logs();
    ASSERT_TRUE(logHas("live-insert.log", "stream started", n)) << logs();
    pulse_.start_playback(speech_);
    EXPECT_EQ(pulse_.wait_playback(), 0);
    ASSERT_TRUE(parly_app_testing::waitUntil([&] { return length() > before; }, std::chrono::seconds(120))) << logs();
    ASSERT_EQ(shortcut(), 0) << logs();
    ASSERT_TRUE(logHas("live-insert.log", "session finished", n)) << logs();
  }

  // A dictation into the line field of a text-target program on the desktop, through the
  // accessibility bus.
  void dictateIntoField(const char* program) {
    TextTarget target({"--line", "note:"}, "wayland", program);
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(activeOnTheDesktop(target.pid(), true)) << logs();
    dictate(1, [&] { return static_cast<std::size_t>(target.text("line").size()); });
    const QString field = target.text("line");
    EXPECT_TRUE(field.startsWith("note:")) << field.toStdString() << logs();
    EXPECT_FALSE(field.mid(5).trimmed().isEmpty()) << field.toStdString();
    EXPECT_NE(log("live-insert.log").find("snapshot valueLen=5"), std::string::npos) << logs();
  }

  std::string log(const char* name) { return readFile(logs_ / name); }
  std::string logs() {
    std::string all;
    for (const char* name : {"parly-app.log", "parly-cli.log", "live-insert.log"})
      all += std::string("--- ") + name + "\n" + log(name);
    return all + "--- output\n" + readFile(home_.root() / "parly-output");
  }
  bool logHas(const char* name, const std::string& text, int count = 1) {
    return parly_app_testing::waitUntil([&] { return occurrences(log(name), text) >= count; },
                                        std::chrono::seconds(120));
  }

  parly_app_testing::TempHome home_;
  std::unique_ptr<parly_app_testing::WaylandDesktop> desktop_;
  std::unique_ptr<parly::platform::WaylandKeySynth> seatKeyboard_;
  parly_test::PulseServer pulse_;
  std::string speech_;
  fs::path logs_;
  fs::path bundle_;
  pid_t parly_ = -1;
  QProcess terminal_;
};

TEST_F(WaylandDesktopDictation, TheBoundCommandDictatesIntoAQtField) {
  ASSERT_TRUE(launch()) << logs();
  EXPECT_NE(log("parly-app.log").find("desktop session: shortcuts=command keys=virtual-keyboard"), std::string::npos)
      << logs();
  dictateIntoField(PARLY_TEXT_TARGET);
}

TEST_F(WaylandDesktopDictation, TheBoundCommandDictatesIntoAGtkField) {
  ASSERT_TRUE(launch()) << logs();
  dictateIntoField(PARLY_GTK_TARGET);
}

TEST_F(WaylandDesktopDictation, TheBoundCommandDictatesIntoATerminalThroughTheVirtualKeyboard) {
  ASSERT_TRUE(launch()) << logs();
  const fs::path typed = home_.root() / "typed.txt";
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C.UTF-8");
  terminal_.setProcessEnvironment(env);
  terminal_.setStandardOutputFile(QProcess::nullDevice());
  terminal_.setStandardErrorFile(QProcess::nullDevice());
  terminal_.start("foot", {"--app-id", "parly-test-foot", "sh", "-c",
                           QString::fromStdString("stty raw -echo; exec cat > '" + typed.string() + "'")});
  ASSERT_TRUE(terminal_.waitForStarted(10000));
  ASSERT_TRUE(activeOnTheDesktop(terminal_.processId(), false)) << logs();
  dictate(1, [&] { return withBackspacesApplied(readFile(typed)).size(); });
  EXPECT_FALSE(withBackspacesApplied(readFile(typed)).empty());
  EXPECT_NE(log("live-insert.log").find("using CGEvent fallback"), std::string::npos) << logs();
  EXPECT_EQ(log("live-insert.log").find("synthetic edit skipped"), std::string::npos) << logs();
}

TEST_F(WaylandDesktopDictation, TheFocusRuleKeepsTheWordsOutOfAWindowThatTookTheFocus) {
  ASSERT_TRUE(launch()) << logs();
  const fs::path typed = home_.root() / "typed.txt";
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C.UTF-8");
  terminal_.setProcessEnvironment(env);
  terminal_.setStandardOutputFile(QProcess::nullDevice());
  terminal_.setStandardErrorFile(QProcess::nullDevice());
  terminal_.start("foot", {"--app-id", "parly-test-foot", "sh", "-c",
                           QString::fromStdString("stty raw -echo; exec cat > '" + typed.string() + "'")});
  ASSERT_TRUE(terminal_.waitForStarted(10000));
  ASSERT_TRUE(activeOnTheDesktop(terminal_.processId(), false)) << logs();
  ASSERT_EQ(shortcut(), 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();

  // Another window opens and takes the focus before any word is typed.
  TextTarget other({"--line", "note:"}, "wayland");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(activeOnTheDesktop(other.pid(), true)) << logs();
  pulse_.start_playback(speech_);
  EXPECT_EQ(pulse_.wait_playback(), 0);
  ASSERT_TRUE(logHas("live-insert.log", "synthetic edit skipped reason=focus_changed")) << logs();
  // The user stops it, unless the dictation ended itself when the focus left.
  if (log("live-insert.log").find("session finished") == std::string::npos) {
    ASSERT_EQ(shortcut(), 0) << logs();
  }
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
  EXPECT_EQ(other.text("line"), "note:");
  EXPECT_EQ(readFile(typed), "");
}

}  // namespace
