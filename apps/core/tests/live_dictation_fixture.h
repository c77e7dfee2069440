// The desktop fixture of the live dictation tests: the test's own PulseAudio microphone, the real
// parly-serve on the committed trained model, a bundle whose client is a pass-through wrapper of
// the real parly-cli keeping a copy of each verb's output, the private X11 desktop with AT-SPI,
// and a controller typing into the text-target program.
#pragma once

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <sstream>

#include "parly_app/live_insert/controller/insertion_field.h"
#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/client_daemon.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_platform/desktop/linux/ewmh_windows.h"
#include "parly_platform/desktop/linux/xtest_key_synth.h"
#include "parly_platform/fake/fake_permissions.h"
#include "parly_testing/pulse_server.h"

namespace parly::app {

namespace live_dictation_fs = std::filesystem;
using parly_app_testing::TextTarget;

// Spins the event loop until the condition holds; the bound only keeps a broken test from hanging.
template <typename F>
inline bool eventually(F&& condition) {
  return parly_app_testing::waitUntil(std::forward<F>(condition), std::chrono::seconds(60));
}

inline std::string readFile(const live_dictation_fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LiveDictationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!parly_app_testing::DesktopSession::shared())
      GTEST_SKIP() << "no desktop session: " << parly_app_testing::DesktopSession::skipReason();
    ASSERT_EQ(pulse_.failure(), "");
    speech_ = parly_test::spoken_sentence(home_.root(), {"we", "need", "more", "water", "today"});
    ASSERT_NE(speech_, "");
    serve_ = std::make_unique<parly_app_testing::RealServe>(
        PARLY_SERVE_BIN, parly_app_testing::RealServe::ExistingModel{PARLY_TRAINED_MODEL_DIR}, home_.root() / "serve");
    ASSERT_EQ(serve_->failure(), "");

    // The bundle: the real server beside a wrapper of the real client that keeps a copy of what
    // each verb prints.
    bundle_ = home_.root() / "bundle";
    live_dictation_fs::create_directories(bundle_ / "out");
    live_dictation_fs::create_symlink(PARLY_SERVE_BIN, bundle_ / "parly-serve");
    std::ofstream(bundle_ / "parly-cli") << "#!/bin/bash\nset -o pipefail\n\"" PARLY_CLI_BIN "\" \"$@\" | tee -a \""
                                         << (bundle_ / "out").string() << "/$1-$2.out\"\n";
    live_dictation_fs::permissions(bundle_ / "parly-cli", live_dictation_fs::perms::owner_all);
    AppPaths::setExecutablePathForTesting(bundle_ / "Parly");

    windows_ = std::make_unique<platform::EwmhWindows>();
    focused_ = std::make_unique<platform::AtspiFocusedText>(*windows_);
    keys_ = std::make_unique<platform::XTestKeySynth>();
    ASSERT_TRUE(eventually([&] { return windows_->windowList().has_value(); }));

    log_ = std::make_shared<FileLogWriter>("live-insert.log");
    config_.serveURL = serve_->baseURL();
    config_.inputPauseEnabled = false;
    LiveInsertControllerServices s;
    s.log = log_;
    s.permissions = &permissions_;
    s.fieldCapture =
        std::make_shared<InsertionAdapterFieldCapture>(log_, InsertionDesktop{*focused_, *keys_, *windows_});
    s.loadConfig = [this] { return config_; };
    s.micHealthStore = &micHealth_;
    s.showNotice = [this](const DictationNotice& notice) { notices_.push_back(notice); };
    adjustServices(s);
    controller_ = std::make_unique<LiveInsertController>(s);
  }

  // A test's own services (the start sound, the clipboard) before the controller is made.
  virtual void adjustServices(LiveInsertControllerServices&) {}

  void TearDown() override {
    controller_.reset();
    // The daemon the stream verb started, and with it the recording.
    if (!bundle_.empty()) parly_app_testing::stopClientDaemon(PARLY_CLI_BIN);
    AppPaths::setExecutablePathForTesting({});
  }

  std::unique_ptr<TextTarget> start(const QStringList& args) {
    auto target = std::make_unique<TextTarget>(args);
    EXPECT_TRUE(target->started());
    EXPECT_TRUE(eventually([&] {
      const auto active = windows_->activeWindow();
      return active && active->pid == target->pid() && focused_->focusedElement().has_value() &&
             target->dump()["mainActive"].toBool();
    }));
    return target;
  }

  // Starts a dictation as the shortcut does, plays the speech, waits for the words to come out and
  // stops; gives the stop reply's transcript.
  std::string dictate() {
    controller_->start(std::chrono::steady_clock::now());
    const auto streamOut = bundle_ / "out" / "transcribe-stream.out";
    EXPECT_TRUE(eventually([&] { return readFile(streamOut).find("\"started\"") != std::string::npos; }))
        << readFile(streamOut) << logText();
    EXPECT_TRUE(controller_->isActive()) << logText();
    pulse_.start_playback(speech_);
    EXPECT_TRUE(eventually([&] { return readFile(streamOut).find("\"partial\"") != std::string::npos; }))
        << readFile(streamOut) << logText();
    EXPECT_EQ(pulse_.wait_playback(), 0);
    controller_->stop();
    EXPECT_TRUE(eventually([&] { return !controller_->isActive(); })) << logText();
    // The dictation can end on the stream's exit while the stop command is still writing its reply.
    std::string reply;
    eventually([&] {
      reply = readFile(bundle_ / "out" / "transcribe-stop.out");
      return QJsonDocument::fromJson(QByteArray::fromStdString(reply)).isObject();
    });
    const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object();
    EXPECT_TRUE(json["transcript"].isString()) << reply << logText();
    return json["transcript"].toString().toStdString();
  }

  std::string logText() {
    log_->flush();
    return readFile(log_->fileURL());
  }

  // The log names lengths and counts, never a dictated word.
  void expectNoWordsInLog(const std::string& transcript) {
    const std::string text = logText();
    std::istringstream words(transcript);
    for (std::string word; words >> word;) {
      if (word.size() < 3) continue;
      EXPECT_EQ(text.find(" " + word), std::string::npos) << word;
    }
  }

  parly_app_testing::TempHome home_;
  parly_test::PulseServer pulse_;
  std::string speech_;
  std::unique_ptr<parly_app_testing::RealServe> serve_;
  live_dictation_fs::path bundle_;
  std::unique_ptr<platform::EwmhWindows> windows_;
  std::unique_ptr<platform::AtspiFocusedText> focused_;
  std::unique_ptr<platform::XTestKeySynth> keys_;
  std::shared_ptr<FileLogWriter> log_;
  platform::FakePermissions permissions_;
  ParlyAppConfig config_;
  MicHealthStore micHealth_;
  std::vector<DictationNotice> notices_;
  std::unique_ptr<LiveInsertController> controller_;
};

}  // namespace parly::app
