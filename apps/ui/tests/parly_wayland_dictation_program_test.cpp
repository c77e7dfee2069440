// The built Parly program dictating on a Wayland desktop as a user of sway does: a headless sway
// with the desktop session's accessibility bus, the test's PulseAudio microphone and the committed
// trained model; the user has bound `Parly --shortcut insert` in the desktop's settings, and runs
// it to start and again to stop. The words land in a Qt field and a GTK 3 field through the
// accessibility bus, and in a terminal (foot, which is not on it) through the virtual keyboard, the
// terminal in raw mode so that its program reads every key as it comes.
// Parly runs on the compositor too, its own windows beside the user's.
#include <QProcess>
#include <gtest/gtest.h>
#include <optional>

#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/parly_program.h"
#include "parly_app_testing/portal_service.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_app_testing/wayland_desktop.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"
#include "parly_platform/desktop/linux/wayland_windows.h"
#include "parly_testing/pulse_server.h"

namespace {

namespace fs = std::filesystem;
using parly_app_testing::readFile;
using parly_app_testing::TextTarget;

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

// The text a run of the RemoteDesktop portal's keysyms types: each press of a character's keysym,
// Return as a line break, BackSpace taking back the character before it.
std::u32string typedByKeysyms(const std::vector<std::pair<std::uint32_t, bool>>& events) {
  std::u32string out;
  for (const auto& [keysym, pressed] : events) {
    if (!pressed) continue;
    if (keysym == 0xff08) {
      if (!out.empty()) out.pop_back();
    } else if (keysym == 0xff0d) {
      out.push_back(U'\n');
    } else if (keysym >= 0x01000000) {
      out.push_back(static_cast<char32_t>(keysym - 0x01000000));
    } else if (keysym < 0x100) {
      out.push_back(static_cast<char32_t>(keysym));
    }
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
    speech_ = parly_test::spoken_sentence(home_.root(), {"we", "need", "more", "water", "today"});
    ASSERT_NE(speech_, "");
    home_.set("QT_QPA_PLATFORM", "wayland");
    home_.set("PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR);
    home_.set("PARLY_MODEL_MIRROR_URL", "http://127.0.0.1:" + std::to_string(parly_app_testing::freeLoopbackPort()));
    parly_.emplace(home_, PARLY_APP_BUNDLE_BIN);
    parly_->writeConfig(parly_app_testing::liveInsertConfig(
        "http://127.0.0.1:" + std::to_string(parly_app_testing::freeLoopbackPort()) + "/v1"));
  }

  void TearDown() override {
    if (parly_) {
      parly_->stop();
      parly_->stopClientDaemon();
    }
    if (terminal_.state() != QProcess::NotRunning) {
      terminal_.terminate();
      if (!terminal_.waitForFinished(10000)) terminal_.kill();
      terminal_.waitForFinished(5000);
    }
  }

  bool launch() { return parly_->launch() && logHas("parly-cli.log", "hotkeys available"); }

  // The bound command, as the desktop runs it.
  int shortcut() {
    QProcess command;
    command.start(QString::fromStdString(parly_->program().string()), {"--shortcut", "insert"});
    if (!command.waitForFinished(60000) || command.exitStatus() != QProcess::NormalExit) return -1;
    return command.exitCode();
  }

  // A raw terminal on the desktop whose program writes every byte it reads to `typed`.
  bool startTerminal(const fs::path& typed) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    terminal_.setProcessEnvironment(env);
    terminal_.setStandardOutputFile(QProcess::nullDevice());
    terminal_.setStandardErrorFile(QProcess::nullDevice());
    terminal_.start("foot", {"--app-id", "parly-test-foot", "sh", "-c",
                             QString::fromStdString("stty raw -echo; exec cat > '" + typed.string() + "'")});
    return terminal_.waitForStarted(10000);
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

  std::string log(const char* name) const { return parly_->log(name); }
  std::string logs() const { return parly_->logs({"parly-app.log", "parly-cli.log", "live-insert.log"}); }
  bool logHas(const char* name, const std::string& text, int count = 1) const {
    return parly_->logReaches(name, text, count, std::chrono::seconds(120));
  }

  parly_app_testing::TempHome home_;
  std::unique_ptr<parly_app_testing::WaylandDesktop> desktop_;
  std::unique_ptr<parly::platform::WaylandKeySynth> seatKeyboard_;
  parly_test::PulseServer pulse_;
  std::string speech_;
  std::optional<parly_app_testing::ParlyProgram> parly_;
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
  ASSERT_TRUE(startTerminal(typed));
  ASSERT_TRUE(activeOnTheDesktop(terminal_.processId(), false)) << logs();
  dictate(1, [&] { return withBackspacesApplied(readFile(typed)).size(); });
  EXPECT_FALSE(withBackspacesApplied(readFile(typed)).empty());
  EXPECT_NE(log("live-insert.log").find("using key-event fallback"), std::string::npos) << logs();
  EXPECT_EQ(log("live-insert.log").find("synthetic edit skipped"), std::string::npos) << logs();
}

TEST_F(WaylandDesktopDictation, TheFocusRuleKeepsTheWordsOutOfAWindowThatTookTheFocus) {
  ASSERT_TRUE(launch()) << logs();
  const fs::path typed = home_.root() / "typed.txt";
  ASSERT_TRUE(startTerminal(typed));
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

// KDE Plasma and GNOME: the session bus's desktop portal offers RemoteDesktop (here the test
// fixture's portal, the shortcut still the bound command). The terminal's keys go through the
// portal's keyboard, allowed at the first dictation; no Secret Service runs, so the restore token
// stays in the process, and the log says so without it.
TEST_F(WaylandDesktopDictation, ThePortalKeyboardCarriesTheDictationOfATerminal) {
  parly_app_testing::PortalService portal(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").toStdString());
  ASSERT_TRUE(portal.registered());
  portal.withdraw("org.freedesktop.portal.GlobalShortcuts");
  ASSERT_TRUE(launch()) << logs();
  EXPECT_NE(log("parly-app.log").find("desktop session: shortcuts=command keys=portal"), std::string::npos) << logs();
  const fs::path typed = home_.root() / "typed.txt";
  ASSERT_TRUE(startTerminal(typed));
  ASSERT_TRUE(activeOnTheDesktop(terminal_.processId(), false)) << logs();
  dictate(1, [&] { return typedByKeysyms(portal.keysyms()).size(); });
  EXPECT_NE(log("live-insert.log").find("using key-event fallback"), std::string::npos) << logs();
  EXPECT_TRUE(logHas("parly-app.log", "the RemoteDesktop portal's keyboard is allowed")) << logs();
  EXPECT_TRUE(logHas("parly-app.log", "it is kept for this process only")) << logs();
  // Every key went down before it came up, and none reached the terminal another way.
  int down = 0;
  for (const auto& [keysym, pressed] : portal.keysyms()) down += pressed ? 1 : -1;
  EXPECT_EQ(down, 0);
  EXPECT_EQ(readFile(typed), "");
  const auto selections = portal.selections();
  ASSERT_EQ(selections.size(), 1u);
  EXPECT_EQ(selections[0].types, 1u);
  EXPECT_EQ(selections[0].persistMode, 2u);
  // The token is in neither the logs nor the settings.
  const auto tokens = portal.restoreTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(logs().find(tokens[0]), std::string::npos);
  EXPECT_EQ(readFile(home_.configHome() / "parly" / "config.json").find(tokens[0]), std::string::npos);
}

// The user declines the desktop's question: the log names it, and the terminal's keys go through
// the compositor's virtual keyboard.
TEST_F(WaylandDesktopDictation, ARefusedPortalKeyboardLeavesTheKeysToTheVirtualKeyboard) {
  parly_app_testing::PortalService portal(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").toStdString());
  ASSERT_TRUE(portal.registered());
  portal.withdraw("org.freedesktop.portal.GlobalShortcuts");
  portal.setStartResponseCode(1);
  ASSERT_TRUE(launch()) << logs();
  const fs::path typed = home_.root() / "typed.txt";
  ASSERT_TRUE(startTerminal(typed));
  ASSERT_TRUE(activeOnTheDesktop(terminal_.processId(), false)) << logs();
  dictate(1, [&] { return withBackspacesApplied(readFile(typed)).size(); });
  EXPECT_TRUE(logHas("parly-app.log",
                     "the RemoteDesktop portal gave no keyboard (response 1, the user declined); keys go through the "
                     "Wayland virtual keyboard"))
      << logs();
  EXPECT_FALSE(withBackspacesApplied(readFile(typed)).empty());
  EXPECT_TRUE(portal.keysyms().empty());
}

}  // namespace
