// The built Parly program on KDE Plasma's Wayland session, headless (`kwin_wayland --virtual` with
// the desktop portal and its KDE backend): the user has bound `Parly --shortcut insert`, and
// dictates into a Qt window that is not on the accessibility bus. KWin has no toplevel list for
// clients, so the window comes from KWin's own scripting interface, and the words go through the
// RemoteDesktop portal's keyboard.
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "dictating_program.h"
#include "parly_app_testing/atspi_probe.h"
#include "parly_app_testing/kde_desktop.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/desktop/linux/kwin_windows.h"

namespace {

using parly_app_testing::TextTarget;

class WaylandDesktopKdeOffTheBus
    : public parly_app_testing::WaylandDictatingProgramTest<parly_app_testing::KdeDesktop> {
 protected:
  std::optional<TextTarget> target_;
};

TEST_F(WaylandDesktopKdeOffTheBus, ThePortalKeyboardTypesIntoAQtWindowOffTheAccessibilityBus) {
  ASSERT_TRUE(launch()) << logs();
  EXPECT_NE(log("parly-app.log").find("keys=portal"), std::string::npos) << logs();
  {
    // No session bus for the window's program: it cannot reach the accessibility bus.
    parly_testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    target_.emplace(QStringList{"--line", "note:"}, "wayland");
  }
  ASSERT_TRUE(target_->started()) << logs();
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return target_->dump()["mainActive"].toBool(); })) << logs();
  ASSERT_EQ(shortcut(), 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();
  // No badge window takes the focus: the badge is placed by the window list, which KWin lacks.
  EXPECT_TRUE(logHas("live-insert.log", "badge placement mode=hidden")) << logs();
  pulse_.start_playback(speech_);
  EXPECT_EQ(pulse_.wait_playback(), 0);
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return target_->text("line").size() > 5; }, std::chrono::seconds(120)))
      << target_->text("line").toStdString() << logs();
  ASSERT_EQ(shortcut(), 0) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
  const std::string live = log("live-insert.log");
  EXPECT_NE(live.find("using key-event fallback"), std::string::npos) << logs();
  EXPECT_EQ(live.find("synthetic edit skipped"), std::string::npos) << logs();
  EXPECT_EQ(live.find("synthetic edit failed"), std::string::npos) << logs();
  EXPECT_TRUE(target_->text("line").startsWith("note:")) << target_->text("line").toStdString();
}

// Speaking at once after the bound command and stopping the moment the sentence ends, the start
// sound on: every word reaches the Qt window through the portal's keyboard. The sink begins to
// play only once the window is up, just before the press (as in a hand trial): the microphone
// hears its first sound in time all the same.
TEST_F(WaylandDesktopKdeOffTheBus, ASentenceBegunJustAfterTheCommandIsTypedWhole) {
  ASSERT_TRUE(launch()) << logs();
  {
    parly_testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    target_.emplace(QStringList{"--line", "note:"}, "wayland");
  }
  ASSERT_TRUE(target_->started()) << logs();
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return target_->dump()["mainActive"].toBool(); })) << logs();
  ASSERT_TRUE(pulse_.keep_sink_running());
  // Off the accessibility bus the field's text cannot be read, so no blank goes before the words.
  ASSERT_NO_FATAL_FAILURE(dictateFromThePress(1, [&] { return target_->text("line").toStdString(); }));
  EXPECT_EQ(target_->text("line").toStdString(), "note:we need more water today") << logs();
}

// The same from the press into a terminal off the accessibility bus (the portal's keyboard types)
// and into a GTK field on the bus, each KWin's active window as the program finds it, through
// KWin's scripting interface. The terminal is LXTerminal: foot cannot run on `kwin_wayland
// --virtual`, whose outputs give their physical size as -1 by -1 mm, which foot 1.13 turns into 0
// inches and divides by (it dies of SIGFPE at its first round trip); outputs of real screens have
// their real size.
class WaylandDesktopKdeFromThePress : public WaylandDesktopKdeOffTheBus {
 protected:
  void SetUp() override {
    WaylandDesktopKdeOffTheBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(pulse_.keep_sink_running());
  }
  void TearDown() override {
    WaylandDesktopKdeOffTheBus::TearDown();
    terminal_.reset();
  }

  // The window of the process is KWin's active one (a watcher of the test's own, beside the
  // program's).
  bool activeOnKde(std::int64_t pid) {
    parly::platform::KWinWindows windows("parly-test-active-window");
    if (!windows.available()) return false;
    return parly_app_testing::waitUntil([&] {
      const auto active = windows.activeWindow();
      return active && active->pid && *active->pid == pid;
    });
  }

  std::optional<parly_app_testing::RawTerminal> terminal_;
};

TEST_F(WaylandDesktopKdeFromThePress, ATerminalGetsTheWholeSentence) {
  ASSERT_TRUE(launch()) << logs();
  {
    parly_testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    terminal_.emplace(home_.root() / "typed.txt", parly_app_testing::RawTerminal::Program::lxterminal);
  }
  ASSERT_TRUE(terminal_->started()) << logs();
  ASSERT_TRUE(activeOnKde(terminal_->pid())) << "terminal:\n" << terminal_->log() << logs();
  ASSERT_NO_FATAL_FAILURE(
      dictateFromThePress(1, [&] { return parly_app_testing::withBackspacesApplied(terminal_->typed()); }));
  EXPECT_EQ(parly_app_testing::withBackspacesApplied(terminal_->typed()), "we need more water today") << logs();
  EXPECT_NE(log("live-insert.log").find("using key-event fallback"), std::string::npos) << logs();
}

TEST_F(WaylandDesktopKdeFromThePress, AGtkFieldGetsTheWholeSentence) {
  ASSERT_TRUE(launch()) << logs();
  target_.emplace(QStringList{"--line", "note:"}, "wayland", PARLY_GTK_TARGET);
  ASSERT_TRUE(target_->started()) << logs();
  ASSERT_TRUE(activeOnKde(target_->pid())) << logs();
  ASSERT_NO_FATAL_FAILURE(dictateFromThePress(1, [&] { return target_->text("line").toStdString(); }));
  EXPECT_EQ(target_->text("line").toStdString(), "note: we need more water today") << logs();
}

// KDE Plasma shows no microphone badge: KWin offers the layer shell, but it places windows anywhere
// and a field on Wayland gives its place from its own window's corner only, so the badge would
// not be by the field. The window Parly shows where there is no tray (as here) says so under the
// microphone, read from the accessibility bus as a screen reader reads it, and the log says why.
class WaylandDesktopKdeBadge : public WaylandDesktopKdeOffTheBus {};

TEST_F(WaylandDesktopKdeBadge, TheParlyWindowSaysThisDesktopShowsNoBadge) {
  home_.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  ASSERT_TRUE(launch()) << logs();
  EXPECT_TRUE(logHas("parly-app.log", "microphone badge: not shown on this desktop (KWin places the windows"))
      << logs();
  const QString note = "This desktop shows no microphone badge: the Parly icon turns red while you dictate.";
  parly_app_testing::AtspiProbe probe;
  std::vector<parly_app_testing::AccessibleObject> tree;
  EXPECT_TRUE(parly_app_testing::waitUntil([&] {
    tree = probe.tree(parly_->pid());
    return std::ranges::any_of(tree, [&](const auto& object) { return object.name == note; });
  })) <<
      [&] {
        std::string all;
        for (const auto& object : tree) all += object.describe() + "\n";
        return all;
      }()
      << logs();
}

// KDE Plasma 5.27's own portal: Parly asks it to bind the entry's chord. Where its answer names
// no shortcut (or it refuses the session), Parly says so, and the command it shows works.
class WaylandDesktopShortcutFallbackOnKde : public WaylandDesktopKdeOffTheBus {};

TEST_F(WaylandDesktopShortcutFallbackOnKde, ThePortalsAnswerLeavesAWorkingShortcut) {
  ASSERT_TRUE(launch()) << logs();
  EXPECT_NE(log("parly-app.log").find("desktop session: shortcuts=portal"), std::string::npos) << logs();
  ASSERT_TRUE(logHas("parly-app.log", "desktop portal shortcuts: ")) << logs();
  const std::string app = log("parly-app.log");
  const auto at = app.find("desktop portal shortcuts: ");
  std::cout << "KDE Plasma's portal: " << app.substr(at, app.find('\n', at) - at) << "\n";
  if (app.find("desktop portal shortcuts: bound") != std::string::npos) return;
  const std::string marker = "the shortcuts are the commands bound in the desktop's settings: ";
  const auto shown = app.find(marker, at);
  ASSERT_NE(shown, std::string::npos) << logs();
  const std::string command = app.substr(shown + marker.size(), app.find('\n', shown) - shown - marker.size());
  EXPECT_EQ(command, parly_->program().string() + " --shortcut insert");
  QProcess shell;
  shell.start("sh", {"-c", QString::fromStdString(command)});
  ASSERT_TRUE(shell.waitForFinished(60000));
  EXPECT_EQ(shell.exitCode(), 0) << logs();
  EXPECT_TRUE(logHas("parly-cli.log", "live insert start via")) << logs();
}

}  // namespace
