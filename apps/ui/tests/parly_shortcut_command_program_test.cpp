// The built Parly program on a Wayland session without a shortcut portal: the running instance
// listens for the bound `Parly --shortcut <entry id>` command, and each run of the command hands
// the press of that entry to it (a key combination and a double-tapped modifier alike), then ends
// with its status. The instance runs with the application turned off, so a press it dispatches is
// answered, and logged, as one that cannot start a recording yet.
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
#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_testing/pulse_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCarbonSpace = 49;
constexpr std::int64_t kCarbonReturn = 36;
constexpr std::int64_t kCarbonControlOption = 0x1000 | 0x0800;
constexpr const char* kDispatched = "hotkey ignored: parly-serve not ready";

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
    logs_ = home_.stateHome() / "Parly" / "logs";
    bundle_ = home_.root() / "bundle";
    fs::create_directories(bundle_);
    for (const char* program : {"Parly", "parly-serve", "parly-cli"})
      fs::copy_file(fs::path(PARLY_APP_BUNDLE_BIN).parent_path() / program, bundle_ / program);

    parly::app::ParlyAppConfig config;
    config.onboardingCompleted = true;
    config.appEnabled = false;
    config.autoCheckUpdates = false;
    parly::app::ShortcutBinding chord;
    chord.carbonKeyCode = kCarbonSpace;
    chord.carbonModifiers = kCarbonControlOption;
    chord.shortcutSource = parly::app::HotkeyShortcutSource::custom;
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
    split.carbonModifiers = kCarbonControlOption;
    parly::app::TranscriptionShortcutEntry off = tapped;
    off.id = "off";
    off.enabled = false;
    off.gesture->modifier = parly::app::HotkeyGestureModifier::leftCommand;
    config.transcriptionShortcuts = {parly::app::TranscriptionShortcutEntry::insertEntry(chord), tapped, split, off};
    nlohmann::json raw = nlohmann::json::object();
    parly::app::settings_file::mergeConfigIntoJson(raw, config);
    fs::create_directories(home_.configHome() / "parly");
    std::ofstream(home_.configHome() / "parly" / "config.json") << raw.dump(2);
  }

  void TearDown() override { stop(); }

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
    return rc == 0;
  }

  void stop() {
    if (parly_ <= 0) return;
    ::kill(parly_, SIGTERM);
    int status = 0;
    while (::waitpid(parly_, &status, 0) < 0 && errno == EINTR) {
    }
    parly_ = -1;
  }

  CommandRun shortcut(const QStringList& arguments) {
    QProcess command;
    command.start(QString::fromStdString((bundle_ / "Parly").string()), QStringList{"--shortcut"} + arguments);
    if (!command.waitForFinished(60000)) return {};
    return {command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1,
            command.readAllStandardError().toStdString()};
  }

  std::string log(const char* name) { return readFile(logs_ / name); }
  std::string logs() {
    std::string all;
    for (const char* name : {"parly-app.log", "parly-cli.log"}) all += std::string("--- ") + name + "\n" + log(name);
    return all + "--- output\n" + readFile(home_.root() / "parly-output");
  }
  bool logReaches(const char* name, const std::string& text, int count = 1) {
    return parly_app_testing::waitUntil([&] { return occurrences(log(name), text) >= count; });
  }

  parly_app_testing::TempHome home_;
  parly_test::PulseServer pulse_;
  fs::path logs_;
  fs::path bundle_;
  pid_t parly_ = -1;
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
