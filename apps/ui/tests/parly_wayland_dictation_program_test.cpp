// The built Parly program dictating on a Wayland desktop as a user of sway does: a headless sway
// with the desktop session's accessibility bus, the test's PulseAudio microphone and the committed
// trained model; the user has bound `Parly --shortcut insert` in the desktop's settings, and runs
// it to start and again to stop. The words land in a Qt field and a GTK 3 field through the
// accessibility bus, and in a terminal (foot, which is not on it) through the virtual keyboard, the
// terminal in raw mode so that its program reads every key as it comes.
// Parly runs on the compositor too, its own windows beside the user's.
#include <cstdio>
#include <functional>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>

#include "dictating_program.h"
#include "parly_app/live_insert/badge/badge_geometry.h"
#include "parly_app_testing/portal_service.h"
#include "parly_app_testing/wait.h"
#include "parly_app_testing/wayland_desktop.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"
#include "parly_platform/desktop/linux/wayland_windows.h"
#include "parly_testing/session_bus.h"
#include "parly_ui/kit/theme.h"

namespace {

using parly_app_testing::occurrences;
using parly_app_testing::readFile;
using parly_app_testing::TextTarget;
using parly_app_testing::withBackspacesApplied;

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

class WaylandDesktopDictation
    : public parly_app_testing::WaylandDictatingProgramTest<parly_app_testing::WaylandDesktop> {
 protected:
  void SetUp() override {
    WaylandDictatingProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The seat's keyboard, there before any window, as a user's keyboard is.
    seatKeyboard_ = std::make_unique<parly::platform::WaylandKeySynth>();
    ASSERT_TRUE(seatKeyboard_->available());
  }

  void TearDown() override {
    portal_.reset();
    WaylandDictatingProgramTest::TearDown();
    terminal_.reset();
  }

  // A raw terminal on the desktop, with the focus, whose program writes every byte it reads to the
  // file `typed()` reads.
  void openTerminal() {
    terminal_.emplace(home_.root() / "typed.txt");
    ASSERT_TRUE(terminal_->started());
    ASSERT_TRUE(activeOnTheDesktop(terminal_->pid(), false)) << logs();
  }
  std::string typed() const { return terminal_ ? terminal_->typed() : ""; }

  // The test's desktop portal on the session bus, without the interface `withdrawn`.
  void offerPortal(const char* withdrawn) {
    portal_.emplace(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").toStdString());
    ASSERT_TRUE(portal_->registered());
    portal_->withdraw(withdrawn);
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

  std::unique_ptr<parly::platform::WaylandKeySynth> seatKeyboard_;
  std::optional<parly_app_testing::RawTerminal> terminal_;
  std::optional<parly_app_testing::PortalService> portal_;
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
  ASSERT_NO_FATAL_FAILURE(openTerminal());
  dictate(1, [&] { return withBackspacesApplied(typed()).size(); });
  EXPECT_FALSE(withBackspacesApplied(typed()).empty());
  EXPECT_NE(log("live-insert.log").find("using key-event fallback"), std::string::npos) << logs();
  EXPECT_EQ(log("live-insert.log").find("synthetic edit skipped"), std::string::npos) << logs();
}

TEST_F(WaylandDesktopDictation, TheFocusRuleKeepsTheWordsOutOfAWindowThatTookTheFocus) {
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openTerminal());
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
  EXPECT_EQ(typed(), "");
}

// A user who speaks as soon as the shortcut has run and stops the moment the sentence ends, the
// start sound on: every word must be typed.
class WaylandDesktopFromThePress : public WaylandDesktopDictation {
 protected:
  void SetUp() override {
    WaylandDesktopDictation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(pulse_.keep_sink_running());
  }

  // The dictation into the line field of a text-target program, through the accessibility bus.
  void dictateIntoAFieldFromThePress(const char* program) {
    ASSERT_TRUE(launch()) << logs();
    TextTarget target({"--line", "note:"}, "wayland", program);
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(activeOnTheDesktop(target.pid(), true)) << logs();
    dictateFromThePress(1, [&] { return target.text("line").toStdString(); });
    EXPECT_EQ(target.text("line").toStdString(), "note: we need more water today") << logs();
  }
};

TEST_F(WaylandDesktopFromThePress, AQtFieldGetsTheWholeSentence) {
  ASSERT_NO_FATAL_FAILURE(dictateIntoAFieldFromThePress(PARLY_TEXT_TARGET));
}

TEST_F(WaylandDesktopFromThePress, AGtkFieldGetsTheWholeSentence) {
  ASSERT_NO_FATAL_FAILURE(dictateIntoAFieldFromThePress(PARLY_GTK_TARGET));
}

TEST_F(WaylandDesktopFromThePress, ATerminalGetsTheWholeSentence) {
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openTerminal());
  dictateFromThePress(1, [&] { return withBackspacesApplied(typed()); });
  EXPECT_EQ(withBackspacesApplied(typed()), "we need more water today") << logs();
}

// KDE Plasma and GNOME: the session bus's desktop portal offers RemoteDesktop (here the test
// fixture's portal, the shortcut still the bound command). The terminal's keys go through the
// portal's keyboard, allowed at the first dictation; no Secret Service runs, so the restore token
// stays in the process, and the log says so without it.
TEST_F(WaylandDesktopDictation, ThePortalKeyboardCarriesTheDictationOfATerminal) {
  ASSERT_NO_FATAL_FAILURE(offerPortal("org.freedesktop.portal.GlobalShortcuts"));
  ASSERT_TRUE(launch()) << logs();
  EXPECT_NE(log("parly-app.log").find("desktop session: shortcuts=command keys=portal"), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(openTerminal());
  dictate(1, [&] { return typedByKeysyms(portal_->keysyms()).size(); });
  EXPECT_NE(log("live-insert.log").find("using key-event fallback"), std::string::npos) << logs();
  EXPECT_TRUE(logHas("parly-app.log", "the RemoteDesktop portal's keyboard is allowed")) << logs();
  EXPECT_TRUE(logHas("parly-app.log", "it is kept for this process only")) << logs();
  // Every key went down before it came up, and none reached the terminal another way.
  int down = 0;
  for (const auto& [keysym, pressed] : portal_->keysyms()) down += pressed ? 1 : -1;
  EXPECT_EQ(down, 0);
  EXPECT_EQ(typed(), "");
  const auto selections = portal_->selections();
  ASSERT_EQ(selections.size(), 1u);
  EXPECT_EQ(selections[0].types, 1u);
  EXPECT_EQ(selections[0].persistMode, 2u);
  // The token is in neither the logs nor the settings.
  const auto tokens = portal_->restoreTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(logs().find(tokens[0]), std::string::npos);
  EXPECT_EQ(readFile(home_.configHome() / "parly" / "config.json").find(tokens[0]), std::string::npos);
}

// The user declines the desktop's question: the log names it, and the terminal's keys go through
// the compositor's virtual keyboard.
TEST_F(WaylandDesktopDictation, ARefusedPortalKeyboardLeavesTheKeysToTheVirtualKeyboard) {
  ASSERT_NO_FATAL_FAILURE(offerPortal("org.freedesktop.portal.GlobalShortcuts"));
  portal_->setStartResponseCode(1);
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openTerminal());
  dictate(1, [&] { return withBackspacesApplied(typed()).size(); });
  EXPECT_TRUE(logHas("parly-app.log",
                     "the RemoteDesktop portal gave no keyboard (response 1, the user declined); keys go through the "
                     "Wayland virtual keyboard"))
      << logs();
  EXPECT_FALSE(withBackspacesApplied(typed()).empty());
  EXPECT_TRUE(portal_->keysyms().empty());
}

// Parly itself on the accessibility bus, as Qt puts every application there once accessibility is
// switched on: its look-ups of the active window never ask its own process (whose main thread is
// the one asking), so the press reaches the microphone as soon as off the bus. Both runs dictate
// into the same Qt field; the figures are printed.
class WaylandDesktopOnTheA11yBus : public WaylandDesktopDictation {
 protected:
  // From the bound command's run to the microphone's stream, and the command's own time.
  std::pair<std::int64_t, std::int64_t> pressToMicrophone(int n) {
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_EQ(shortcut(), 0) << logs();
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_TRUE(logHas("live-insert.log", "stream started", n)) << logs();
    const auto started = std::chrono::steady_clock::now();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    return {ms(started - pressed), ms(returned - pressed)};
  }

  // One run of the program: a dictation into a Qt field, its press-to-microphone figures.
  std::pair<std::int64_t, std::int64_t> dictationRun(bool accessibilityOn) {
    if (accessibilityOn) home_.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    ++runs_;
    EXPECT_TRUE(parly_->launch() && logHas("parly-cli.log", "hotkeys available", runs_)) << logs();
    TextTarget target({"--line", "note:"}, "wayland");
    EXPECT_TRUE(target.started());
    EXPECT_TRUE(activeOnTheDesktop(target.pid(), true)) << logs();
    const int n = occurrences("stream started") + 1;
    const auto figures = pressToMicrophone(n);
    pulse_.start_playback(speech_);
    EXPECT_EQ(pulse_.wait_playback(), 0);
    EXPECT_TRUE(parly_app_testing::waitUntil([&] { return target.text("line").size() > 5; }, std::chrono::seconds(120)))
        << logs();
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(shortcut(), 0) << logs();
    stopCommandMs_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
    EXPECT_TRUE(logHas("live-insert.log", "session finished", n)) << logs();
    parly_->stop();
    return figures;
  }
  int occurrences(const char* text) const { return parly_app_testing::occurrences(log("live-insert.log"), text); }
  std::int64_t stopCommandMs_ = 0;
  int runs_ = 0;
};

TEST_F(WaylandDesktopOnTheA11yBus, ThePressReachesTheMicrophoneAsSoonAsOffTheBus) {
  const auto [offBus, offCommand] = dictationRun(false);
  const auto offStop = stopCommandMs_;
  const auto [onBus, onCommand] = dictationRun(true);
  const auto onStop = stopCommandMs_;
  std::cout << "press to microphone: off the bus " << offBus << " ms (command " << offCommand << " ms, stop " << offStop
            << " ms), on the bus " << onBus << " ms (command " << onCommand << " ms, stop " << onStop << " ms)\n";
  // A walk that asked the program's own process cost a second per frame: many seconds.
  EXPECT_LE(onBus, offBus + 1500) << logs();
  EXPECT_LE(onCommand, offCommand + 1500) << logs();
  EXPECT_LE(onStop, offStop + 1500) << logs();
}

// On Wayland the user's own keys cannot be watched, so the input pause (on by default) would never
// end: there the second press stops the dictation and applies its final, and the next press starts
// a new one.
class WaylandDesktopPauseRule : public WaylandDesktopDictation {};

TEST_F(WaylandDesktopPauseRule, TheSecondPressStopsAndAppliesTheFinal) {
  auto config = dictationConfig();
  config.inputPauseEnabled = true;
  parly_->writeConfig(config);
  ASSERT_TRUE(launch()) << logs();
  TextTarget target({"--line", "note:"}, "wayland");
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(activeOnTheDesktop(target.pid(), true)) << logs();
  dictate(1, [&] { return static_cast<std::size_t>(target.text("line").size()); });
  const std::string live = log("live-insert.log");
  EXPECT_NE(live.find("input pause off: the user's own keys cannot be watched"), std::string::npos) << logs();
  EXPECT_NE(live.find("stop requested"), std::string::npos) << logs();
  EXPECT_EQ(live.find("input pause requested"), std::string::npos) << logs();
  EXPECT_TRUE(logHas("live-insert.log", "final applied len=")) << logs();
  // The next press is a new dictation, not the old one resumed (a press within 200 ms of the last
  // counts as the same one, and is pressed again).
  ASSERT_TRUE(pressTaken([&] { return shortcut(); }, "live insert start via")) << logs();
  EXPECT_TRUE(logHas("live-insert.log", "stream started", 2)) << logs();
  EXPECT_EQ(log("live-insert.log").find("paused input resume requested"), std::string::npos) << logs();
  // The stop press, pressed again should it come within 200 ms of the start.
  ASSERT_TRUE(pressTaken([&] { return shortcut(); }, "live insert stop via")) << logs();
  EXPECT_TRUE(logHas("live-insert.log", "session finished", 2)) << logs();
}

// The microphone badge on sway: a layer-shell surface that takes no keys, never a window of its
// own, so what the user types while a dictation runs reaches the field (here typed by wtype, a
// virtual keyboard of its own as a second keyboard would be).
class WaylandDesktopBadgeFocus : public WaylandDesktopDictation {
 protected:
  // The windows of the process in the compositor's tree.
  int windowsOf(std::int64_t pid) const {
    const auto tree = desktop_->swaymsg({"-t", "get_tree"});
    return tree ? occurrences(*tree, "\"pid\": " + std::to_string(pid) + ",") : -1;
  }
};

TEST_F(WaylandDesktopBadgeFocus, KeysTypedDuringADictationReachTheField) {
  if (!parly_testing::onSearchPath("wtype")) GTEST_SKIP() << "wtype is not installed";
  ASSERT_TRUE(launch()) << logs();
  TextTarget target({"--line", "note:"}, "wayland");
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(activeOnTheDesktop(target.pid(), true)) << logs();
  // Its window where there is no tray, and no other.
  const int windows = windowsOf(parly_->pid());
  ASSERT_TRUE(shortcut() == 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();
  ASSERT_TRUE(logHas("parly-app.log", "microphone badge: on a layer-shell surface that takes no keys")) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "badge placement mode=")) << logs();
  // The field keeps the focus, and the badge is no window on the desktop.
  const auto focus = desktop_->focused();
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->pid, target.pid());
  EXPECT_EQ(windowsOf(parly_->pid()), windows) << *desktop_->swaymsg({"-t", "get_tree"});
  QProcess typing;
  typing.start("wtype", {" by hand"});
  ASSERT_TRUE(typing.waitForFinished(30000));
  EXPECT_EQ(typing.exitCode(), 0) << typing.readAllStandardError().toStdString();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return target.text("line").contains(" by hand"); }))
      << target.text("line").toStdString() << logs();
  ASSERT_TRUE(pressTaken([&] { return shortcut(); }, "live insert stop via")) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
  EXPECT_TRUE(target.text("line").startsWith("note: by hand")) << target.text("line").toStdString();
}

// The portal's GlobalShortcuts only where its session binds: GNOME 43 (and sway with KDE Plasma's
// portal backend installed) answers CreateSession with 2, here the fixture portal. Parly says so,
// shows the command to bind instead (the program's own path, as it is not on PATH), and that
// command, run as the desktop runs it, starts the dictation.
class WaylandDesktopShortcutFallback : public WaylandDesktopDictation {
 protected:
  // The command the log names after the portal's answer.
  std::optional<std::string> shownCommand() {
    const std::string marker = "the shortcuts are the commands bound in the desktop's settings: ";
    if (!logHas("parly-app.log", marker)) return std::nullopt;
    const std::string app = log("parly-app.log");
    const auto at = app.find(marker) + marker.size();
    return app.substr(at, app.find('\n', at) - at);
  }
  // Runs the command through a shell, as a desktop runs a bound command.
  int runShown(const std::string& command) {
    QProcess shell;
    shell.start("sh", {"-c", QString::fromStdString(command)});
    if (!shell.waitForFinished(60000) || shell.exitStatus() != QProcess::NormalExit) return -1;
    return shell.exitCode();
  }
};

TEST_F(WaylandDesktopShortcutFallback, ARefusedPortalSessionLeavesTheShownCommandWorking) {
  ASSERT_NO_FATAL_FAILURE(offerPortal("org.freedesktop.portal.RemoteDesktop"));
  portal_->setResponseCode(2);
  ASSERT_TRUE(launch()) << logs();
  EXPECT_NE(log("parly-app.log").find("desktop session: shortcuts=portal"), std::string::npos) << logs();
  ASSERT_TRUE(logHas("parly-app.log", "desktop portal shortcuts: CreateSession answered 2")) << logs();
  const auto command = shownCommand();
  ASSERT_TRUE(command) << logs();
  EXPECT_EQ(*command, parly_->program().string() + " --shortcut insert");
  TextTarget target({"--line", "note:"}, "wayland");
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(activeOnTheDesktop(target.pid(), true)) << logs();
  ASSERT_EQ(runShown(*command), 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();
  ASSERT_TRUE(pressTaken([&] { return runShown(*command); }, "live insert stop via")) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
}

// KDE Plasma 5.27's answer to BindShortcuts names no shortcut (here the fixture portal answering
// as it does): the portal binds nothing, and the command is shown and works.
TEST_F(WaylandDesktopShortcutFallback, AnAnswerWithoutTheShortcutLeavesTheShownCommandWorking) {
  ASSERT_NO_FATAL_FAILURE(offerPortal("org.freedesktop.portal.RemoteDesktop"));
  portal_->setBindAnswersNone(true);
  ASSERT_TRUE(launch()) << logs();
  ASSERT_TRUE(logHas("parly-app.log", "desktop portal shortcuts: BindShortcuts answered with 0 of 1 shortcuts"))
      << logs();
  const auto command = shownCommand();
  ASSERT_TRUE(command) << logs();
  EXPECT_EQ(*command, parly_->program().string() + " --shortcut insert");
  ASSERT_EQ(runShown(*command), 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "start requested")) << logs();
}

// sway with the portals a user of these packages has: a session bus with the system's service
// folders, so the desktop portal (with KDE Plasma's backend, as scripts/install-deps.sh installs
// it) starts on demand. Whatever it answers, the first run ends with a command that works: the
// portal's shortcuts only where its session binds, else the bound command.
TEST_F(WaylandDesktopShortcutFallback, TheSystemsPortalsOnSwayLeaveTheShownCommandWorking) {
  parly_testing::PrivateSessionBus userBus(true);
  ASSERT_TRUE(userBus.running());
  parly_testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "sway");
  ASSERT_TRUE(launch()) << logs();
  ASSERT_TRUE(logHas("parly-app.log", "desktop session: shortcuts=")) << logs();
  const std::string app = log("parly-app.log");
  const bool portal = app.find("desktop session: shortcuts=portal") != std::string::npos;
  if (portal) {
    ASSERT_TRUE(logHas("parly-app.log", "desktop portal shortcuts: ")) << logs();
  }
  const std::string outcome = log("parly-app.log");
  std::cout << "the system's portals on sway: "
            << outcome.substr(outcome.find("desktop session: "),
                              outcome.find('\n', outcome.find("desktop session: ")) - outcome.find("desktop session: "))
            << "\n";
  if (const auto at = outcome.find("desktop portal shortcuts: "); at != std::string::npos)
    std::cout << outcome.substr(at, outcome.find('\n', at) - at) << "\n";
  if (outcome.find("desktop portal shortcuts: bound") != std::string::npos) return;  // the portal binds
  const std::string fallback = parly_->program().string() + " --shortcut insert";
  const std::string command = portal ? shownCommand().value_or("") : fallback;
  EXPECT_EQ(command, fallback);
  ASSERT_EQ(runShown(command), 0) << logs();
  ASSERT_TRUE(logHas("parly-cli.log", "live insert start via")) << logs();
}

}  // namespace

namespace {

// The microphone badge on a desktop of two outputs side by side (a second headless output made
// while sway runs): the badge goes to the output the user is working on, the focused one, by the
// field, never to the other. Seen as the user sees it: each output's pixels (grim) before the press
// and while the badge shows, where the badge belongs. A GTK and a Qt field (whose toolkits give
// their places from different corners), each on a workspace of its own, whose window starts at its
// output's corner as a lone tiled window does.
class WaylandDesktopBadgeOutputs : public WaylandDesktopDictation {
 protected:
  // The output's pixels now.
  QImage capture(const std::string& output) {
    const auto file = home_.root() / ("shot-" + output + ".png");
    QProcess grim;
    grim.start("grim", {"-o", QString::fromStdString(output), QString::fromStdString(file.string())});
    if (!grim.waitForFinished(30000) || grim.exitCode() != 0) return {};
    return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
  }
  // The output's pixels once two captures in a row agree (the windows drawn).
  QImage settled(const std::string& output) {
    QImage last = capture(output), now;
    parly_app_testing::waitUntil([&] {
      now = capture(output);
      const bool same = !now.isNull() && now == last;
      last = now;
      return same;
    });
    return now;
  }
  // The smallest rectangle holding every pixel of `area` that differs between the two images.
  static QRect changedBox(const QImage& before, const QImage& after, const QRect& area) {
    QRect box;
    for (int y = std::max(0, area.top()); y <= area.bottom() && y < before.height() && y < after.height(); ++y)
      for (int x = std::max(0, area.left()); x <= area.right() && x < before.width() && x < after.width(); ++x)
        if (before.pixel(x, y) != after.pixel(x, y)) box |= QRect(x, y, 1, 1);
    return box;
  }
  // The caret of the `n`th placement, as the log names it.
  std::optional<QRectF> caretOf(int n) const {
    const std::string live = log("live-insert.log");
    const std::string marker = "badge placement mode=caret caretRect=";
    std::size_t at = std::string::npos;
    for (int i = 0; i < n; ++i) {
      at = live.find(marker, at == std::string::npos ? 0 : at + 1);
      if (at == std::string::npos) return std::nullopt;
    }
    double x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(live.c_str() + at + marker.size(), "x=%lf y=%lf w=%lf h=%lf", &x, &y, &w, &h) != 4)
      return std::nullopt;
    return QRectF(x, y, w, h);
  }
};

TEST_F(WaylandDesktopBadgeOutputs, TheBadgeShowsOnTheFocusedOutputByTheField) {
  if (!parly_testing::onSearchPath("grim")) GTEST_SKIP() << "grim is not installed";
  ASSERT_TRUE(desktop_->swaymsg({"create_output"})) << desktop_->log();
  ASSERT_TRUE(desktop_->swaymsg({"output", "HEADLESS-2", "resolution", "1280x800", "position", "1280", "0"}));
  home_.set("PARLY_VERBOSE_LIVE_INSERT_LOG", "1");
  ASSERT_TRUE(launch()) << logs();
  int n = 0;
  for (const auto& [output, other, program] : {std::tuple{"HEADLESS-2", "HEADLESS-1", PARLY_GTK_TARGET},
                                               std::tuple{"HEADLESS-1", "HEADLESS-2", PARLY_GTK_TARGET},
                                               std::tuple{"HEADLESS-2", "HEADLESS-1", PARLY_TEXT_TARGET}}) {
    SCOPED_TRACE(std::string(output) + " " + program);
    ++n;
    ASSERT_TRUE(desktop_->swaymsg({"focus", "output", output}));
    ASSERT_TRUE(desktop_->swaymsg({"workspace", std::to_string(10 + n)}));
    TextTarget target({"--line", "note:"}, "wayland", program);
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(activeOnTheDesktop(target.pid(), true)) << logs();
    const QImage here = settled(output), there = settled(other);
    ASSERT_FALSE(here.isNull());
    ASSERT_FALSE(there.isNull());
    ASSERT_EQ(shortcut(), 0) << logs();
    ASSERT_TRUE(logHas("live-insert.log", "badge placement mode=caret caretRect=", n)) << logs();
    const auto caret = caretOf(n);
    ASSERT_TRUE(caret) << logs();
    // Below the field's line, where the badge goes: nothing else changes there.
    const QRect below(0, qRound(caret->bottom()) + 1, 400, 120);
    QRect badge;
    EXPECT_TRUE(parly_app_testing::waitUntil([&] {
      badge = changedBox(here, capture(output), below);
      return badge.width() >= 20 && badge.height() >= 14;
    })) << badge.x()
        << "," << badge.y() << " " << badge.width() << "x" << badge.height() << "\n"
        << logs();
    // The pill (22 by 16), centred under the caret.
    EXPECT_LE(badge.width(), 22);
    EXPECT_LE(badge.height(), 16);
    EXPECT_NEAR(badge.center().x(), caret->center().x(), 3);
    EXPECT_LE(badge.top() - caret->bottom(), 2 * caret->height());
    EXPECT_TRUE(changedBox(there, capture(other), below).isEmpty());
    ASSERT_TRUE(pressTaken([&] { return shortcut(); }, "live insert stop via")) << logs();
    ASSERT_TRUE(logHas("live-insert.log", "session finished", n)) << logs();
  }
}

// Two windows side by side as sway tiles them, the field in the right one: the badge shows by
// that field, not where the field would be in the left window (a window's place is told by sway's
// layout tree; the field gives its place from its own window's corner).
TEST_F(WaylandDesktopBadgeOutputs, TheBadgeShowsByTheFieldOfTheRightOfTwoTiledWindows) {
  if (!parly_testing::onSearchPath("grim")) GTEST_SKIP() << "grim is not installed";
  home_.set("PARLY_VERBOSE_LIVE_INSERT_LOG", "1");
  ASSERT_TRUE(launch()) << logs();
  TextTarget left({"--line", "left"}, "wayland", PARLY_GTK_TARGET);
  ASSERT_TRUE(left.started());
  ASSERT_TRUE(activeOnTheDesktop(left.pid(), true)) << logs();
  TextTarget right({"--line", "note:"}, "wayland", PARLY_GTK_TARGET);
  ASSERT_TRUE(right.started());
  ASSERT_TRUE(activeOnTheDesktop(right.pid(), true)) << logs();
  const QImage before = settled("HEADLESS-1");
  ASSERT_FALSE(before.isNull());
  ASSERT_EQ(shortcut(), 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "badge placement mode=caret caretRect=")) << logs();
  const auto caret = caretOf(1);
  ASSERT_TRUE(caret) << logs();
  // The output is 1280 wide: the right window begins at 640.
  EXPECT_GE(caret->x(), 640) << logs();
  const QRect below(qRound(caret->center().x()) - 60, qRound(caret->bottom()) + 1, 120, 120);
  QRect badge;
  EXPECT_TRUE(parly_app_testing::waitUntil([&] {
    badge = changedBox(before, capture("HEADLESS-1"), below);
    return badge.width() >= 20 && badge.height() >= 14;
  })) << badge.x()
      << "," << badge.y() << " " << badge.width() << "x" << badge.height() << "\n"
      << logs();
  EXPECT_NEAR(badge.center().x(), caret->center().x(), 3);
  // Nothing shows in the left window (beside the Parly window in the middle, which says
  // "Transcribing" now).
  const QRect elsewhere = changedBox(before, capture("HEADLESS-1"), QRect(0, 0, 500, 800));
  EXPECT_TRUE(elsewhere.isEmpty()) << elsewhere.x() << "," << elsewhere.y() << " " << elsewhere.width() << "x"
                                   << elsewhere.height();
  ASSERT_TRUE(pressTaken([&] { return shortcut(); }, "live insert stop via")) << logs();
}

}  // namespace

namespace {

// The tray icon on swaybar, sway's own bar (black by default), which hosts StatusNotifierItems
// over the session bus: sway and its bar run as the user nobody under root, so the test's session
// bus (with an accessibility bus, as a desktop's has) lets every user in. Seen as the user sees it: the bar's pixels
// (grim), the icon's ink against the bar while ready, and the red mark while recording.
class WaylandDesktopTrayOnSwaybar
    : public parly_app_testing::WaylandDictatingProgramTest<parly_app_testing::WaylandDesktop> {
 protected:
  std::string startDesktop() override {
    if (!parly_testing::onSearchPath("swaybar")) return "swaybar is not installed";
    if (!parly_testing::onSearchPath("grim")) return "grim is not installed";
    bus_.emplace(false, true);
    if (!bus_->running() || !bus_->startAccessibilityBus()) return "the session bus did not start";
    desktop_ = std::make_unique<parly_app_testing::WaylandDesktop>(
        std::vector<std::string>{"bar {", "  position top", "  tray_output *", "}"},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    return desktop_->running() ? "" : desktop_->skipReason();
  }

  // The output's pixels now.
  QImage capture() {
    const auto file = home_.root() / "bar.png";
    QProcess grim;
    grim.start("grim", {"-o", "HEADLESS-1", QString::fromStdString(file.string())});
    if (!grim.waitForFinished(30000) || grim.exitCode() != 0) return {};
    return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
  }
  // The bar: the rows from the top whose right end has the bar's colour; empty when there is none.
  static QRect barOf(const QImage& shot) {
    if (shot.isNull()) return {};
    const QRgb ground = shot.pixel(shot.width() - 1, 0);
    int rows = 0;
    while (rows < shot.height() / 4 && shot.pixel(shot.width() - 1, rows) == ground) ++rows;
    return rows >= 8 && rows < shot.height() / 4 ? QRect(0, 0, shot.width(), rows) : QRect();
  }
  // The tray's icon: the pixels of the bar's right half that are not the bar's colour.
  static QRect iconOf(const QImage& shot, const QRect& bar) {
    const QRgb ground = shot.pixel(bar.right(), 0);
    QRect box;
    for (int y = bar.top(); y <= bar.bottom(); ++y)
      for (int x = bar.center().x(); x <= bar.right(); ++x)
        if (shot.pixel(x, y) != ground) box |= QRect(x, y, 1, 1);
    return box;
  }
  // The ink that stands out most from the bar (WCAG asks 3:1 of a graphic).
  static double contrastIn(const QImage& shot, const QRect& icon, const QColor& ground) {
    double best = 1;
    for (int y = icon.top(); y <= icon.bottom(); ++y)
      for (int x = icon.left(); x <= icon.right(); ++x)
        best = std::max(best, parly::ui::Theme::contrastRatio(shot.pixelColor(x, y), ground));
    return best;
  }
  static int redIn(const QImage& shot, const QRect& icon) {
    int n = 0;
    for (int y = icon.top(); y <= icon.bottom(); ++y)
      for (int x = icon.left(); x <= icon.right(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        n += c.red() > 170 && c.green() < 70 && c.blue() < 80;
      }
    return n;
  }

  std::optional<parly_testing::PrivateSessionBus> bus_;
};

TEST_F(WaylandDesktopTrayOnSwaybar, TheIconHoldsOnTheBarAndRecordingIsRed) {
  QImage shot;
  QRect bar;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    shot = capture();
    bar = barOf(shot);
    return !bar.isEmpty();
  })) << "no bar\n"
      << desktop_->log();
  ASSERT_TRUE(launch()) << logs();
  EXPECT_EQ(log("parly-app.log").find("no system tray available"), std::string::npos) << logs();
  QRect icon;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    shot = capture();
    icon = iconOf(shot, bar);
    return icon.width() >= 8 && icon.height() >= 8;
  })) << desktop_->log()
      << logs();
  const QColor ground = shot.pixelColor(bar.right(), 0);
  std::cout << "[figures] swaybar " << ground.name().toStdString() << ", " << bar.height() << " px high; icon "
            << icon.width() << "x" << icon.height() << ", contrast " << contrastIn(shot, icon, ground) << ":1\n";
  EXPECT_GE(contrastIn(shot, icon, ground), 3.0);
  EXPECT_EQ(redIn(shot, icon), 0);

  ASSERT_EQ(shortcut(), 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] {
    shot = capture();
    icon = iconOf(shot, bar);
    return redIn(shot, icon) > 10;
  })) << redIn(shot, icon)
      << logs();
  EXPECT_GE(contrastIn(shot, icon, ground), 3.0);
  ASSERT_TRUE(pressTaken([&] { return shortcut(); }, "live insert stop via")) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
}

// A click on the icon (swaybar asks the item to Activate, at the click's place): the menu opens as
// a floating window of the menu's own size, not as a column of the screen's height.
TEST_F(WaylandDesktopTrayOnSwaybar, AClickOpensTheMenuAsAFloatingWindowOfItsSize) {
  ASSERT_TRUE(launch()) << logs();
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "parly-tray-click");
  QString service, path;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    auto get = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                              "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("RegisteredStatusNotifierItems");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QStringList items = reply.arguments().first().value<QDBusVariant>().variant().toStringList();
    if (items.isEmpty()) return false;
    const qsizetype slash = items.first().indexOf('/');
    service = items.first().left(slash);
    path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : items.first().mid(slash);
    return true;
  })) << logs();
  auto activate = QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
  activate << 1270 << 10;
  ASSERT_EQ(bus.call(activate, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  // The menu's window in sway's tree: a floating one, no taller than the menu.
  QJsonObject menu;
  bool floating = false;
  const std::function<void(const QJsonObject&, bool)> find = [&](const QJsonObject& node, bool isFloating) {
    if (node.value("app_id").toString() == "Parly" && node.value("visible").toBool(true)) {
      menu = node;
      floating = isFloating;
    }
    for (const auto& child : node.value("nodes").toArray()) find(child.toObject(), false);
    for (const auto& child : node.value("floating_nodes").toArray()) find(child.toObject(), true);
  };
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    const auto tree = desktop_->swaymsg({"-t", "get_tree"});
    if (!tree) return false;
    menu = {};
    find(QJsonDocument::fromJson(QByteArray::fromStdString(*tree)).object(), false);
    return !menu.isEmpty();
  })) << logs();
  const QJsonObject rect = menu.value("rect").toObject();
  EXPECT_TRUE(floating) << "the menu is a tiled window " << rect.value("width").toInt() << "x"
                        << rect.value("height").toInt();
  EXPECT_LT(rect.value("height").toInt(), 400);
  EXPECT_LT(rect.value("width").toInt(), 400);
}

}  // namespace
