// The Settings window as the desktop tests open it: a settings file in a temporary home with the
// real store, shortcut registry and recording pause, the window shown (exposed, or also made the
// active window for tests that type into it) and its events run.
#pragma once

#include <QApplication>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/settings/settings_window.h"

namespace parly_ui_test {

class SettingsOnTheDesktop {
 public:
  enum class Show { exposed, active };

  SettingsOnTheDesktop() : path_(home_.root() / "config.json"), store_(path_, true, &notices_) {
    parly::app::AppPaths::setExecutablePathForTesting(home_.root() / "bin" / "Parly");
  }
  ~SettingsOnTheDesktop() { parly::app::AppPaths::setExecutablePathForTesting({}); }

  parly::app::ConfigStore& store() { return store_; }
  std::unique_ptr<parly::ui::SettingsWindowController> open(parly::app::SettingsTab tab, Show show = Show::exposed) {
    parly::ui::SettingsWindowController::Options o;
    o.initialTab = tab;
    o.services.store = &store_;
    o.services.registry = &registry_;
    o.services.applyLogLevel = [](const std::string&) {};
    o.services.logError = [](const std::string&) {};
    o.services.logInfo = [](const std::string&) {};
    o.notices = &notices_;
    // "Check for Updates Now" counts here: no test reaches out to an update feed.
    o.checkForUpdates = [this] { ++updateChecks_; };
    o.recordingPause = &pause_;
    auto w = std::make_unique<parly::ui::SettingsWindowController>(std::move(o));
    if (show == Show::active) {
      w->showWindow();
      EXPECT_TRUE(parly_app_testing::waitUntil(
          [&] { return w->isVisible() && QApplication::activeWindow() == w.get(); }, std::chrono::seconds(20)));
    } else {
      w->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }
    settle();
    return w;
  }
  int updateChecks() const { return updateChecks_; }
  parly::app::ParlyAppConfig onDisk() const {
    parly::app::SettingsNotificationCenter quiet;
    return parly::app::ConfigStore(path_, false, &quiet).load();
  }
  // What a person's pace lets run between two inputs.
  static void settle() { parly_app_testing::settle(); }

 private:
  parly_app_testing::TempHome home_;
  std::filesystem::path path_;
  int updateChecks_ = 0;
  parly::app::SettingsNotificationCenter notices_;
  parly::app::ConfigStore store_;
  parly::platform::ShortcutRegistry registry_;
  parly::app::HotkeyRecordingPause pause_;
};

}  // namespace parly_ui_test
