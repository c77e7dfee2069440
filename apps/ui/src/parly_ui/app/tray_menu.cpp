// The tray icon and its menu, or the stand-in window on a desktop without a tray.
#include "parly_ui/app/tray_menu.h"

#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include "parly_app/shell/logging.h"
#include "parly_ui/menu/menubar_icons.h"

namespace parly::ui {

namespace {
// Without an image the icon is empty, and the tray or window is still created.
QIcon trayImage() {
  const auto image = MenubarIcons::image(app::MenubarIconState::ready, false);
  return image ? QIcon(QPixmap::fromImage(*image)) : QIcon();
}
}  // namespace

// The menu is built in both cases, because the fallback window takes its items from it. The
// supervisor is started last, once the tray icon or the window is up, and only when the
// application is enabled and a supervisor was given.
TrayMenu::TrayMenu(app::IAppSupervisor* supervisor, bool appEnabled, std::function<void()> quit, bool trayAvailable)
    : supervisor_(supervisor), quit_(std::move(quit)), menu_(std::make_unique<QMenu>()) {
  auto* status = menu_->addAction(QString::fromUtf8(kStatusText));
  status->setEnabled(false);
  menu_->addSeparator();
  menu_->addAction(QString::fromUtf8(kSettingsTitle))->setEnabled(false);
  menu_->addAction(QString::fromUtf8(kOnboardingTitle))->setEnabled(false);
  menu_->addSeparator();
  auto* quitAction = menu_->addAction(QString::fromUtf8(kQuitTitle));
  quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quitAction, &QAction::triggered, this, [this] {
    if (quit_) quit_();
  });

  if (trayAvailable) {
    tray_ = new QSystemTrayIcon(trayImage(), this);
    tray_->setToolTip(QString::fromUtf8(kStatusText));
    // The tray icon does not take ownership of the menu; `menu_` keeps it.
    tray_->setContextMenu(menu_.get());
    tray_->show();
  } else {
    app::Logger::shared().info("no system tray available; showing the Parly window");
    buildWindow();
  }
  if (appEnabled && supervisor_) supervisor_->start();
}

// Stops nothing: an owner that wants the supervisor stopped has to call dispose() with that flag
// beforehand.
TrayMenu::~TrayMenu() {
  dispose(false, false);
}

// Turns the menu into widgets: separators are dropped, the status line becomes a label and the
// rest become buttons. A button copies its action's enabled state once, so enabling an action
// later does not enable its button.
void TrayMenu::buildWindow() {
  auto* window = new QWidget();
  // Closing the window only hides it; dispose() deletes it.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(QStringLiteral("Parly"));
  window->setWindowIcon(trayImage());
  auto* layout = new QVBoxLayout(window);
  for (auto* action : menu_->actions()) {
    if (action->isSeparator()) continue;
    // The status line is recognised by its text, so another action with the same text would also
    // turn into a label.
    if (action->text() == QString::fromUtf8(kStatusText)) {
      layout->addWidget(new QLabel(action->text(), window));
      continue;
    }
    auto* button = new QPushButton(action->text(), window);
    button->setEnabled(action->isEnabled());
    // A click triggers the menu action, so an item behaves the same from the tray and from the
    // window.
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    layout->addWidget(button);
  }
  window->adjustSize();
  window->show();
  window_ = window;
}

// Only the first call acts. After dispose(true, true) the destructor's own call returns at once,
// and a later request to stop the supervisor is ignored. The window pointer is null when there is
// a tray, and deleting null does nothing.
void TrayMenu::dispose(bool stopSupervisor, bool wait) {
  if (disposed_) return;
  disposed_ = true;
  if (stopSupervisor && supervisor_) supervisor_->stop(wait);
  if (tray_) tray_->hide();
  delete window_.data();
}

}  // namespace parly::ui
