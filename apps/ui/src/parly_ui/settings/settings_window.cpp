#include "parly_ui/settings/settings_window.h"

#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/kit/symbols.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/panels/window_centring.h"
#include "parly_ui/settings/general_tab.h"
#include "parly_ui/settings/keymaps_tab.h"

namespace parly::ui {

namespace {
QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Tabs whose contents come later show their title only.
QWidget* placeholderPage(app::SettingsTab tab) {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  auto* title = new QLabel(qs(app::label(tab)), page);
  title->setAlignment(Qt::AlignCenter);
  l->addWidget(title);
  return page;
}

platform::IShortcutRegistry& fallbackRegistry() {
  static platform::ShortcutRegistry registry;
  return registry;
}
}  // namespace

SettingsWindowController::SettingsWindowController(Options options)
    : QWidget(nullptr), scheduler_(options.scheduler ? *options.scheduler : platform::mainScheduler()) {
  if (!options.services.registry) options.services.registry = &fallbackRegistry();
  auto& registry = *options.services.registry;
  model_ = std::make_unique<app::SettingsModel>(std::move(options.services));

  setWindowTitle(QStringLiteral("Parly Settings"));
  setFixedSize(521, 450);
  setFocusPolicy(Qt::StrongFocus);  // the focus sink: the window itself
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  toolbar_ = new QToolBar(QStringLiteral("ParlySettingsToolbar"), this);
  toolbar_->setObjectName(QStringLiteral("ParlySettingsToolbar"));
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  tabGroup_ = new QActionGroup(this);
  tabGroup_->setExclusive(true);
  auto* leading = new QWidget(toolbar_);
  leading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(leading);
  const QColor tint = Theme::Colors::textPrimary().resolve(this);
  for (auto tab : app::visibleSettingsTabs()) {
    auto* action = new QAction(qs(app::label(tab)), this);
    action->setObjectName(qs(app::rawValue(tab)));
    action->setData(qs(app::rawValue(tab)));
    action->setCheckable(true);
    if (auto image = renderSymbol(qs(app::symbolName(tab)), 18, SymbolWeight::regular, tint, 2.0)) {
      action->setIcon(QIcon(QPixmap::fromImage(*image)));
    }
    tabGroup_->addAction(action);
    toolbar_->addAction(action);
    actions_[tab] = action;
    connect(action, &QAction::triggered, this, [this, action] { selectTab(action->data().toString()); });
  }
  auto* trailing = new QWidget(toolbar_);
  trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(trailing);
  column->addWidget(toolbar_);

  pages_ = new QStackedWidget(this);
  column->addWidget(pages_, 1);
  general_ = new GeneralTab(*model_, pages_);
  keymaps_ = new KeymapsTab(*model_, registry, pages_);
  for (auto tab : app::kAllSettingsTabs) {
    QWidget* page = tab == app::SettingsTab::general   ? static_cast<QWidget*>(general_)
                    : tab == app::SettingsTab::hotkeys ? static_cast<QWidget*>(keymaps_)
                                                       : placeholderPage(tab);
    pages_->addWidget(page);
    pageOf_[tab] = page;
  }

  state_.selectedTab = app::initialSettingsTab(options.initialTab);
  if (auto it = actions_.find(state_.selectedTab); it != actions_.end()) it->second->setChecked(true);
  parlyCenterOnMainScreen(this);

  model_->onChange = [this] {
    if (general_) general_->refresh();
  };
  // The shortcut list changed elsewhere (onboarding, a recorder's refusal): read it again.
  auto* notices = options.notices ? options.notices : &app::SettingsNotificationCenter::shared();
  QPointer<SettingsWindowController> self(this);
  shortcutsObserver_ = std::make_unique<app::ScopedSettingsObserver>(
      *notices, app::SettingsNotice::parlyTranscriptionShortcutsChanged, [self] {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
              if (!self || self->model_->isSaving()) return;
              self->model_->reloadShortcutsFromConfig();
              self->keymaps_->scheduleRebuild();
            },
            Qt::QueuedConnection);
      });
  showSelectedTab();
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::showWindow() {
  parlyCenterAndFocus(this, scheduler_);
  activateFocusSink();
}

void SettingsWindowController::activateFocusSink() {
  if (auto* focused = focusWidget()) focused->clearFocus();
  setFocus(Qt::OtherFocusReason);
}

QStringList SettingsWindowController::tabIdentifiers() const {
  QStringList ids;
  for (auto tab : app::visibleSettingsTabs()) ids << qs(app::rawValue(tab));
  return ids;
}

QAction* SettingsWindowController::toolbarAction(app::SettingsTab tab) const {
  const auto it = actions_.find(tab);
  return it == actions_.end() ? nullptr : it->second;
}

QWidget* SettingsWindowController::page(app::SettingsTab tab) const {
  return pageOf_.at(tab);
}

void SettingsWindowController::selectTab(const QString& identifier) {
  const auto tab = app::settingsTabFromRaw(identifier.toStdString());
  if (!tab) return;
  const auto visible = app::visibleSettingsTabs();
  if (std::ranges::find(visible, *tab) == visible.end()) return;
  state_.selectedTab = *tab;
  showSelectedTab();
}

void SettingsWindowController::showSelectedTab() {
  pages_->setCurrentWidget(page(app::contentSettingsTab(state_.selectedTab)));
}

void SettingsWindowController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reloadSettingsState();
}

void SettingsWindowController::reloadSettingsState() {
  model_->reloadSettingsState();
  general_->refresh();
  keymaps_->rebuild();
}

}  // namespace parly::ui
