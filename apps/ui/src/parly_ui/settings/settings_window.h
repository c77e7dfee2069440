// The Settings window "Parly Settings": a top-level window of at least 521 x 450 with a toolbar of
// exclusive tab buttons over a stack of tab pages, made once per application run and only hidden
// when closed, so the selected tab and the window's state survive. Each time it comes on screen it
// reads the settings again; a change of the shortcut list made elsewhere reloads the list.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>

#include "parly_app/settings/settings_notices.h"
#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_app/settings_window/model_tier_status.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_ui/settings/about_tab.h"
#include "parly_ui/settings/transcription_tab.h"
#include "parly_platform/clock.h"
#include "parly_platform/session/session_backends.h"

class QAction;
class QActionGroup;
class QLineEdit;
class QStackedWidget;
class QToolBar;

namespace parly::ui {

class DebugTab;
class GeneralTab;
class KeymapsTab;
class UpdatesTab;

class SettingsWindowController : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    std::optional<app::SettingsTab> initialTab;
    app::SettingsModel::Services services;
    app::SettingsNotificationCenter* notices = nullptr;  // the shared centre when null
    platform::IScheduler* scheduler = nullptr;           // the main scheduler when null
    // The quality control's policy; the window makes one without a policy when null.
    app::ModelTierUIPolicyStore* policyStore = nullptr;
    // The Debug tab's model status commands; the server program's when null.
    std::shared_ptr<const app::ModelCommanding> modelCommands;
    TranscriptionTab::Services transcription;
    // The manual update check; the application's update alert when unset.
    std::function<void()> checkForUpdates;
    AboutTab::Services about;
    // The session whose shortcut path the Keymaps tab explains; this process's when unset.
    std::optional<platform::SessionBackends> session;
    // Told while a shortcut is recorded, so the hot keys stand down; the shared pause when null.
    app::HotkeyRecordingPause* recordingPause = nullptr;
  };

  explicit SettingsWindowController(Options options);
  ~SettingsWindowController() override;

  app::SettingsState& state() { return state_; }
  app::SettingsModel& model() { return *model_; }

  // Centres, shows and activates the window with no control focused.
  void showWindow();
  // A toolbar click: selects the tab when it is one the build shows.
  void selectTab(const QString& identifier);
  // The toolbar's item identifiers, the raw values of the visible tabs.
  QStringList tabIdentifiers() const;
  QToolBar* toolbar() const { return toolbar_; }
  QAction* toolbarAction(app::SettingsTab tab) const;
  QStackedWidget* pages() const { return pages_; }
  QWidget* page(app::SettingsTab tab) const;
  GeneralTab* generalTab() const { return general_; }
  KeymapsTab* keymapsTab() const { return keymaps_; }
  TranscriptionTab* transcriptionTab() const { return transcription_; }
  DebugTab* debugTab() const { return debug_; }
  UpdatesTab* updatesTab() const { return updates_; }
  AboutTab* aboutTab() const { return about_; }
  app::ModelTierUIPolicyStore& policyStore() { return *policyStore_; }
  app::ModelTierSettingsStatusStore& statusStore() { return *statusStore_; }

  // Takes the keyboard focus away from every control.
  void activateFocusSink();
  // The visible tab `by` places on (Ctrl+Tab: one, Ctrl+PageUp: minus one), round the ends.
  void stepTab(int by);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showSelectedTab();
  void reloadSettingsState();
  void refreshTabs();
  // The stores the selected tab shows: the policy for Transcription, the status for Debug.
  void refreshStoresForSelectedTab();

  app::SettingsState state_;
  std::unique_ptr<app::SettingsModel> model_;
  platform::IScheduler& scheduler_;
  QToolBar* toolbar_;
  QActionGroup* tabGroup_;
  std::map<app::SettingsTab, QAction*> actions_;
  QStackedWidget* pages_;
  std::map<app::SettingsTab, QWidget*> pageOf_;
  GeneralTab* general_ = nullptr;
  KeymapsTab* keymaps_ = nullptr;
  TranscriptionTab* transcription_ = nullptr;
  DebugTab* debug_ = nullptr;
  UpdatesTab* updates_ = nullptr;
  AboutTab* about_ = nullptr;
  std::unique_ptr<app::ModelTierUIPolicyStore> ownPolicyStore_;
  app::ModelTierUIPolicyStore* policyStore_ = nullptr;
  std::unique_ptr<app::ModelTierSettingsStatusStore> statusStore_;
  std::unique_ptr<app::ScopedSettingsObserver> shortcutsObserver_;
};

}  // namespace parly::ui
