// The Settings window "Parly Settings": a fixed 521 x 450 top-level window with a toolbar of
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
#include "parly_app/settings_window/settings_model.h"
#include "parly_platform/clock.h"

class QAction;
class QActionGroup;
class QLineEdit;
class QStackedWidget;
class QToolBar;

namespace parly::ui {

class GeneralTab;
class KeymapsTab;

class SettingsWindowController : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    std::optional<app::SettingsTab> initialTab;
    app::SettingsModel::Services services;
    app::SettingsNotificationCenter* notices = nullptr;  // the shared centre when null
    platform::IScheduler* scheduler = nullptr;           // the main scheduler when null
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

  // Takes the keyboard focus away from every control.
  void activateFocusSink();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showSelectedTab();
  void reloadSettingsState();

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
  std::unique_ptr<app::ScopedSettingsObserver> shortcutsObserver_;
};

}  // namespace parly::ui
