/*
 * Builds the settings window, a toolbar of tab buttons over a stack of pages, and keeps the pages
 * in step with one settings model. Toolbar clicks and the tab keys end in selectTab, which records
 * the tab, shows its page and refreshes the store behind it. Model changes reach the pages through
 * refreshTabs, while a change of the shortcut list made elsewhere is read again on a later turn of
 * the event loop. Each show event reloads the model first and then the pages, since they draw from
 * it.
 */
#include "parly_ui/settings/settings_window.h"

#include <QAction>
#include <QActionGroup>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLabel>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QShortcut>
#include <QPushButton>
#include <QUrl>
#include <QStackedWidget>
#include <QThread>
#include <QToolBar>
#include <QVBoxLayout>

#include "parly_app/hotkeys/session_shortcut_guidance.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/kit/accessibility.h"
#include "parly_ui/panels/window_centring.h"
#include "parly_ui/settings/controls.h"
#include "parly_ui/settings/debug_tab.h"
#include "parly_ui/settings/general_tab.h"
#include "parly_ui/settings/keymaps_tab.h"
#include "parly_ui/settings/updates_tab.h"

namespace parly::ui {

namespace {
// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The model deletion's warning.
bool confirmDeleteModels() {
  // Escape counts as Cancel, the only button with the reject role, so just a press of the delete
  // button returns true.
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete cached models?"),
                  QStringLiteral("Delete cached models?"));
  box.setInformativeText(QStringLiteral(
      "This removes downloaded model files from Parly's cache. Parly will need to download them again."));
  auto* remove = box.addButton(QStringLiteral("Delete Models"), QMessageBox::AcceptRole);
  box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.exec();
  return box.clickedButton() == remove;
}

// Shows a file selected in the desktop's file manager; false when none answers.
bool revealInFileManager(const std::string& path) {
  auto message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  message << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
  // Blocks the calling thread for up to 3000 ms; an error reply or a timeout is not a ReplyMessage
  // and gives false.
  const auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

// Made on first use and kept until the program ends, because the keymaps page holds a reference to
// it. Windows that bring no registry share this one.
platform::IShortcutRegistry& fallbackRegistry() {
  static platform::ShortcutRegistry registry;
  return registry;
}
}  // namespace

SettingsWindowController::SettingsWindowController(Options options)
    : QWidget(nullptr), scheduler_(options.scheduler ? *options.scheduler : platform::mainScheduler()) {
  // Gaps in the services are filled before they are moved into the model below; after that move
  // they must not be read from the options.
  if (!options.services.registry) options.services.registry = &fallbackRegistry();
  if (!options.services.confirmDeleteModels) options.services.confirmDeleteModels = confirmDeleteModels;
  if (!options.services.revealFile) options.services.revealFile = revealInFileManager;
  if (!options.services.scheduler) options.services.scheduler = options.scheduler;
  policyStore_ = options.policyStore;
  // The window owns a policy store only when none was handed in; policyStore_ points at the one in
  // use either way, and a store from outside has to outlive the window.
  if (!policyStore_) {
    ownPolicyStore_ = std::make_unique<app::ModelTierUIPolicyStore>();
    policyStore_ = ownPolicyStore_.get();
  }
  statusStore_ = std::make_unique<app::ModelTierSettingsStatusStore>(options.modelCommands);
  // Taken before the move: the reference is to the registry itself, not to the options, so it
  // stays good afterwards.
  auto& registry = *options.services.registry;
  model_ = std::make_unique<app::SettingsModel>(std::move(options.services));

  installAccessibleRoles();
  Theme::keepSecondaryTextReadable();
  setWindowTitle(QStringLiteral("Parly Settings"));
  // The designed size at the least; the tabs scroll, so only the toolbar's row sets a wider minimum.
  setMinimumSize(521, 450);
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
  // This spacer and its twin after the buttons both expand, which keeps the buttons in the middle
  // of the toolbar.
  auto* leading = new QWidget(toolbar_);
  leading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(leading);
  const QColor tint = Theme::Colors::textPrimary().resolve(this);
  for (auto tab : app::visibleSettingsTabs()) {
    auto* action = new QAction(qs(app::label(tab)), this);
    action->setObjectName(qs(app::rawValue(tab)));
    // The raw value travels with the action, and selectTab turns it back into a tab on a click.
    action->setData(qs(app::rawValue(tab)));
    action->setCheckable(true);
    action->setIcon(symbolIcon(qs(app::symbolName(tab)), 18, tint));
    tabGroup_->addAction(action);
    toolbar_->addAction(action);
    actions_[tab] = action;
    // The tab buttons are in the Tab chain too.
    if (auto* button = toolbar_->widgetForAction(action)) button->setFocusPolicy(Qt::TabFocus);
    connect(action, &QAction::triggered, this, [this, action] { selectTab(action->data().toString()); });
  }
  auto* trailing = new QWidget(toolbar_);
  trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(trailing);
  column->addWidget(toolbar_);

  pages_ = new QStackedWidget(this);
  column->addWidget(pages_, 1);
  general_ = new GeneralTab(*model_, pages_);
  const auto session = options.session ? *options.session : platform::shortcutSessionBackends();
  keymaps_ = new KeymapsTab(*model_, registry, app::shortcutDelivery(session), pages_);
  if (options.recordingPause) keymaps_->setRecordingPause(options.recordingPause);
  auto transcriptionServices = options.transcription;
  // The page gets the same policy store that this window refreshes, whatever the caller put in
  // that field.
  transcriptionServices.policy = policyStore_;
  transcription_ = new TranscriptionTab(*model_, std::move(transcriptionServices), pages_);
  debug_ = new DebugTab(*model_, *statusStore_, pages_);
  updates_ = new UpdatesTab(*model_, options.checkForUpdates, pages_);
  about_ = new AboutTab(options.about, pages_);
  const std::map<app::SettingsTab, QWidget*> contents{{app::SettingsTab::general, general_},
                                                      {app::SettingsTab::hotkeys, keymaps_},
                                                      {app::SettingsTab::transcription, transcription_},
                                                      {app::SettingsTab::updates, updates_},
                                                      {app::SettingsTab::debug, debug_},
                                                      {app::SettingsTab::about, about_}};
  // Pages are made for all tabs, not just those with a button, so page() can find any of them. A
  // tab added to the list needs an entry in the map above, or at() throws.
  for (auto tab : app::kAllSettingsTabs) {
    QWidget* page = contents.at(tab);
    pages_->addWidget(page);
    pageOf_[tab] = page;
  }

  state_.selectedTab = app::initialSettingsTab(options.initialTab);
  if (auto it = actions_.find(state_.selectedTab); it != actions_.end()) it->second->setChecked(true);
  parlyCenterOnMainScreen(this);

  // Set once the pages exist, as refreshTabs calls into them.
  model_->onChange = [this] { refreshTabs(); };
  // The shortcut list changed elsewhere (onboarding, a recorder's refusal): read it again.
  auto* notices = options.notices ? options.notices : &app::SettingsNotificationCenter::shared();
  QPointer<SettingsWindowController> self(this);
  shortcutsObserver_ = std::make_unique<app::ScopedSettingsObserver>(
      *notices, app::SettingsNotice::parlyTranscriptionShortcutsChanged, [self] {
        if (!self) return;
        // The window's own save posts this notice while it saves, on this thread: that echo is
        // already shown, and rebuilding for it would take the field being typed in, the scroll
        // position and a running drag away. The check is made now, not once the save is over.
        if (QThread::currentThread() == self->thread() && self->model_->isSaving()) return;
        // Queued, so the reload runs on the window's own thread after the code that posted the
        // notice has moved on. The window may be gone by then, hence the second test of the
        // pointer. The model is read before the rebuild is scheduled, because the rows are built
        // from it.
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
              if (!self) return;
              self->model_->reloadShortcutsFromConfig();
              self->keymaps_->scheduleRebuild();
            },
            Qt::QueuedConnection);
      });
  showSelectedTab();

  // The keys of a tabbed window: Ctrl+Tab and Ctrl+PageDown the next tab, Ctrl+Shift+Tab and
  // Ctrl+PageUp the one before; Esc and Ctrl+W close it.
  const auto keys = [this](std::initializer_list<QKeySequence> sequences, auto handler) {
    for (const auto& sequence : sequences) {
      auto* shortcut = new QShortcut(sequence, this);
      shortcut->setContext(Qt::WindowShortcut);
      connect(shortcut, &QShortcut::activated, this, handler);
    }
  };
  keys({QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)}, [this] { stepTab(1); });
  // Tab pressed with Shift is usually reported as Backtab, so both forms are bound.
  keys({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
        QKeySequence(Qt::CTRL | Qt::Key_PageUp)},
       [this] { stepTab(-1); });
  keys({QKeySequence(Qt::CTRL | Qt::Key_W)}, [this] { close(); });
  // Esc in a text field is the field's (it ends an edit) and leaves it; the next Esc closes.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, [this, escape] {
    // The field may go with the edit it ends.
    QPointer<QLineEdit> field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (!field || !isAncestorOf(field)) return void(close());
    // Handed to the field with this shortcut out of the way, so it reaches the field.
    escape->setEnabled(false);
    // The press may delete the field, so the pointer is tested again before the release is sent.
    // The shortcut must be enabled again on either path, or Escape would stop closing the window.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(field, &press);
    if (field) {
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(field, &release);
    }
    escape->setEnabled(true);
    if (field && field->hasFocus()) activateFocusSink();
  });
  // Comes after the pages and toolbar are built, so that their controls are already there to be
  // ordered.
  settleTabOrder(this);
  // Takes the larger of each dimension: a hint of 600 by 300 opens the window at 600 by 450.
  resize(minimumSizeHint().expandedTo(QSize(521, 450)));
}

SettingsWindowController::~SettingsWindowController() = default;

// Moves the selection by some steps through the visible tabs and wraps at both ends. A selected
// tab that is not among the visible ones counts as position 0.
void SettingsWindowController::stepTab(int by) {
  const auto visible = app::visibleSettingsTabs();
  if (visible.empty()) return;
  const auto at = std::ranges::find(visible, state_.selectedTab);
  const int count = static_cast<int>(visible.size());
  const int index = at == visible.end() ? 0 : static_cast<int>(at - visible.begin());
  // The remainder of a negative number is negative in C++, so count is added before the second
  // one. With five tabs, a step of -1 from index 0 gives -1, then 4, the last tab; a step of 1
  // from index 4 gives 5, then 0, then 0.
  const auto next = visible[static_cast<std::size_t>(((index + by) % count + count) % count)];
  selectTab(qs(app::rawValue(next)));
  // The focus goes to the new page's first control, or the window when it has none.
  QWidget* page = pages_->currentWidget();
  // The focus chain is a ring through the whole window, so the walk passes toolbar buttons and
  // controls of hidden pages, which the tests skip. Coming back to the page itself means that
  // nothing on it takes the focus by Tab, and it also ends the loop.
  QWidget* first = page;
  do {
    first = first->nextInFocusChain();
  } while (first != page && !(page->isAncestorOf(first) && first->isVisible() && first->isEnabled() &&
                              (first->focusPolicy() & Qt::TabFocus)));
  if (first != page)
    first->setFocus(Qt::TabFocusReason);
  else
    activateFocusSink();
}

void SettingsWindowController::showWindow() {
  parlyCenterAndFocus(this, scheduler_);
  // Opening leaves the focus on the window itself, so no text field starts out taking keystrokes.
  activateFocusSink();
}

void SettingsWindowController::activateFocusSink() {
  // The focus widget remembered for this window loses the focus first, then the window takes it.
  if (auto* focused = focusWidget()) focused->clearFocus();
  setFocus(Qt::OtherFocusReason);
}

QStringList SettingsWindowController::tabIdentifiers() const {
  QStringList ids;
  for (auto tab : app::visibleSettingsTabs()) ids << qs(app::rawValue(tab));
  return ids;
}

// Null for a tab that has no toolbar button.
QAction* SettingsWindowController::toolbarAction(app::SettingsTab tab) const {
  const auto it = actions_.find(tab);
  return it == actions_.end() ? nullptr : it->second;
}

QWidget* SettingsWindowController::page(app::SettingsTab tab) const {
  // Throws for a tab without a page; the constructor enters one for each tab in kAllSettingsTabs.
  return pageOf_.at(tab);
}

// Unknown identifiers and tabs that are not visible are ignored and leave the selection as it was.
// The state is set first because both calls after it read the tab from there.
void SettingsWindowController::selectTab(const QString& identifier) {
  const auto tab = app::settingsTabFromRaw(identifier.toStdString());
  if (!tab) return;
  const auto visible = app::visibleSettingsTabs();
  if (std::ranges::find(visible, *tab) == visible.end()) return;
  state_.selectedTab = *tab;
  showSelectedTab();
  refreshStoresForSelectedTab();
}

void SettingsWindowController::refreshStoresForSelectedTab() {
  // Goes by the tab whose page is shown, which contentSettingsTab may make a different one from
  // the tab selected.
  const auto shown = app::contentSettingsTab(state_.selectedTab);
  if (shown == app::SettingsTab::transcription) policyStore_->refresh();
  if (shown == app::SettingsTab::debug) statusStore_->refresh(model_->state().modelQualityPreference);
}

// Runs on each change the model reports. The keymaps page is left out: this window rebuilds its
// rows only when it is shown or when the shortcut list changed elsewhere.
void SettingsWindowController::refreshTabs() {
  if (general_) general_->refresh();
  if (transcription_) transcription_->refreshControls();
  if (debug_) debug_->refresh();
  if (updates_) updates_->refresh();
}

// Safe to call from selectTab without a loop: setChecked does not emit triggered, the signal that
// leads back there. The exclusive group unchecks the previous button.
void SettingsWindowController::showSelectedTab() {
  pages_->setCurrentWidget(page(app::contentSettingsTab(state_.selectedTab)));
  // A tab chosen from code is shown as selected in the toolbar too.
  if (auto it = actions_.find(state_.selectedTab); it != actions_.end()) it->second->setChecked(true);
}

void SettingsWindowController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reloadSettingsState();
  // The policy on every appearance; the model status only while Debug is the selected tab.
  if (app::contentSettingsTab(state_.selectedTab) != app::SettingsTab::transcription) policyStore_->refresh();
  // Refreshes the policy itself when the transcription page is shown, which is why the line above
  // leaves that case out: one refresh per show, not two.
  refreshStoresForSelectedTab();
}

void SettingsWindowController::reloadSettingsState() {
  // Has to come first, since the pages below redraw from what it loads.
  model_->reloadSettingsState();
  general_->refresh();
  keymaps_->rebuild();
  transcription_->refresh();
  debug_->refresh();
  updates_->refresh();
  about_->refresh();
}

}  // namespace parly::ui
