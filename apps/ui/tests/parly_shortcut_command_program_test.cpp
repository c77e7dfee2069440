// The built Parly program on a Wayland session without a shortcut portal: the running instance
// listens for the bound `Parly --shortcut <entry id>` command, and each run of the command hands
// the press of that entry to it (a key combination and a double-tapped modifier alike), then ends
// with its status. The instance runs with the application turned off, so a press it dispatches is
// answered, and logged, as one that cannot start a recording yet.
#include <QProcess>
#include <gtest/gtest.h>
#include <optional>

#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/parly_program.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_testing/pulse_server.h"

namespace {

using parly_app_testing::occurrences;

constexpr std::int64_t kCarbonReturn = 36;
constexpr const char* kDispatched = "hotkey ignored: parly-serve not ready";

struct CommandRun {
  int exitCode = -1;
  std::string errors;
};

class ParlyShortcutCommandProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop session's bus with its accessibility bus (it has no portal), so that start-up
    // goes to the menu and not to the onboarding's accessibility step.
    if (!parly_app_testing::DesktopSession::shared())
      GTEST_SKIP() << "no accessibility bus: " << parly_app_testing::DesktopSession::skipReason();
    // The microphone's sound server, so that start-up goes to the menu and not to the onboarding.
    ASSERT_EQ(pulse_.failure(), "");
    home_.set("QT_QPA_PLATFORM", "offscreen");
    // A model in place, so that no model step opens either; the application stays off, so no
    // server runs.
    home_.set("PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR);
    home_.set("XDG_SESSION_TYPE", "wayland");
    home_.set("WAYLAND_DISPLAY", std::nullopt);
    home_.set("DISPLAY", std::nullopt);
    parly_.emplace(home_, PARLY_APP_BUNDLE_BIN);

    parly::app::ParlyAppConfig config;
    config.onboardingCompleted = true;
    config.appEnabled = false;
    config.autoCheckUpdates = false;
    const parly::app::ShortcutBinding chord = parly_app_testing::ctrlAltSpace();
    parly::app::TranscriptionShortcutEntry tapped;
    tapped.id = "notes";
    tapped.name = "Notes";
    tapped.gesture = parly::app::HotkeyGesture{parly::app::HotkeyGestureKind::doubleModifier,
                                               parly::app::HotkeyGestureModifier::rightControl};
    // A chord of its own for the two halves: a press of the same entry just handled is let go.
    parly::app::TranscriptionShortcutEntry split;
    split.id = "split";
    split.name = "Split";
    split.carbonKeyCode = kCarbonReturn;
    split.carbonModifiers = parly_app_testing::kCarbonControlOption;
    parly::app::TranscriptionShortcutEntry off = tapped;
    off.id = "off";
    off.enabled = false;
    off.gesture->modifier = parly::app::HotkeyGestureModifier::leftCommand;
    config.transcriptionShortcuts = {parly::app::TranscriptionShortcutEntry::insertEntry(chord), tapped, split, off};
    parly_->writeConfig(config);
  }

  void TearDown() override { stop(); }

  bool launch() { return parly_->launch(); }
  void stop() {
    if (parly_) parly_->stop();
  }

  CommandRun shortcut(const QStringList& arguments) {
    QProcess command;
    command.start(QString::fromStdString(parly_->program().string()), QStringList{"--shortcut"} + arguments);
    if (!command.waitForFinished(60000)) return {};
    return {command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1,
            command.readAllStandardError().toStdString()};
  }

  std::string log(const char* name) const { return parly_->log(name); }
  std::string logs() const { return parly_->logs({"parly-app.log", "parly-cli.log"}); }
  bool logReaches(const char* name, const std::string& text, int count = 1) const {
    return parly_->logReaches(name, text, count);
  }

  parly_app_testing::TempHome home_;
  parly_test::PulseServer pulse_;
  std::optional<parly_app_testing::ParlyProgram> parly_;
};

TEST_F(ParlyShortcutCommandProgram, TheCommandHandsEachEntrysPressToTheRunningInstance) {
  ASSERT_TRUE(launch());
  ASSERT_TRUE(logReaches("parly-app.log", "desktop session: shortcuts=command keys=virtual-keyboard")) << logs();
  // The instance serves the chord as a registered combination and the double tap from its key events.
  ASSERT_TRUE(logReaches("parly-cli.log", "hotkey suppressor enabled gesture count=1")) << logs();
  ASSERT_TRUE(logReaches("parly-cli.log", "hotkey suppressor enabled exclusive count=2")) << logs();

  auto run = shortcut({"insert"});
  EXPECT_EQ(run.exitCode, 0) << run.errors << logs();
  ASSERT_TRUE(logReaches("parly-cli.log", kDispatched, 1)) << logs();

  run = shortcut({"notes"});
  EXPECT_EQ(run.exitCode, 0) << run.errors << logs();
  ASSERT_TRUE(logReaches("parly-cli.log", kDispatched, 2)) << logs();

  // The two halves of a press bound to a key's press and release: the entry fires at the release.
  run = shortcut({"split", "--press"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(occurrences(log("parly-cli.log"), kDispatched), 2) << logs();
  run = shortcut({"split", "--release"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  ASSERT_TRUE(logReaches("parly-cli.log", kDispatched, 3)) << logs();

  // An unknown or disabled entry is refused by the instance and reported by the command.
  for (const char* id : {"missing", "off"}) {
    run = shortcut({id});
    EXPECT_EQ(run.exitCode, 1) << id;
    EXPECT_NE(run.errors.find("no enabled shortcut entry \"" + std::string(id) + "\""), std::string::npos)
        << run.errors;
  }
  run = shortcut({});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.errors.find("usage: Parly --shortcut <entry id>"), std::string::npos) << run.errors;
  EXPECT_EQ(occurrences(log("parly-cli.log"), kDispatched), 3) << logs();
  // The command never started a second instance.
  EXPECT_EQ(log("parly-app.log").find("another instance is already running"), std::string::npos) << logs();

  stop();
  run = shortcut({"insert"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("no running Parly takes shortcut commands (it takes them on Wayland sessions)"),
            std::string::npos)
      << run.errors;
}

}  // namespace
