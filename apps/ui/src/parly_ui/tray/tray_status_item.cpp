// Rows are made anew for every page the controller builds; the old ones are deleted later, since
// the click that asked for the new page is still running in one of them.
#include "parly_ui/tray/tray_status_item.h"

#include <algorithm>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "parly_app/shell/logging.h"
#include "parly_ui/kit/accessibility.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/menu/footer_view.h"
#include "parly_ui/menu/item_views.h"
#include "parly_ui/menu/menubar_icons.h"
#include "parly_ui/menu/mic_health_warning_row_view.h"
#include "parly_ui/tray/mic_row_views.h"

namespace parly::ui {

namespace {
QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Holds nothing and takes a single line among the widgets: its action gives D-Bus trays a plain
// item, and the arrow keys an entry for the footer's button it stands for (an entry of no height
// is skipped by them), the selection showing on that button.
QWidget* plainOnlyWidget() {
  auto* widget = new QWidget;
  widget->setFixedSize(1, 1);
  return widget;
}
}  // namespace

FallbackMenuWindow::FallbackMenuWindow(QWidget* parent) : QWidget(parent), rows_(new QVBoxLayout(this)) {
  installAccessibleRoles();
  Theme::keepSecondaryTextReadable();
  setWindowTitle(QStringLiteral("Parly"));
  rows_->setContentsMargins(0, 6, 0, 6);
  rows_->setSpacing(0);
  rows_->setSizeConstraint(QLayout::SetFixedSize);
}

void FallbackMenuWindow::closeEvent(QCloseEvent* event) {
  // The window stays until the quit takes it down; with no quit given it only goes out of the way.
  event->ignore();
  if (onClose) {
    onClose();
    return;
  }
  showMinimized();
}

TrayStatusItem::TrayStatusItem(bool trayAvailable, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()) {
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (menuWillOpen_) menuWillOpen_();
  });
  // The rows paint their own fill: the one the arrow keys (or the pointer) are on shows it.
  connect(menu_.get(), &QMenu::hovered, this, [this](QAction* hovered) {
    for (auto* action : menu_->actions()) {
      auto* widgetAction = qobject_cast<QWidgetAction*>(action);
      if (auto* row = widgetAction ? qobject_cast<ItemView*>(widgetAction->defaultWidget()) : nullptr)
        row->setItemHighlighted(action == hovered);
    }
    for (const auto& [action, button] : footerButtons_) {
      if (button) button->setHighlighted(action && action == hovered);
    }
  });
  if (trayAvailable) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    // A left click opens the same menu as a right click.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason != QSystemTrayIcon::Trigger || menu_->isVisible()) return;
      fitMenuToItsRows();
      menu_->popup(QCursor::pos());
    });
  } else {
    app::Logger::shared().info("no system tray available; showing the Parly window");
    window_ = new FallbackMenuWindow;
  }
  redrawIcon();
  if (tray_) {
    tray_->show();
    app::Logger::shared().info("status item shown in the system tray");
  }
  if (window_) window_->show();
}

void TrayStatusItem::fitMenuToItsRows() {
  // On Wayland a menu without a window of ours to hang from is a window of its own, which a
  // tiling compositor (sway) would make a column of the screen's height: of a fixed size it is a
  // floating window the size of the menu, sized again when its page changes while it is open.
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
  menu_->setMinimumSize(0, 0);
  menu_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  menu_->adjustSize();
  menu_->setFixedSize(menu_->sizeHint());
}

TrayStatusItem::~TrayStatusItem() {
  remove();
}

void TrayStatusItem::setMenuWillOpen(std::function<void()> handler) {
  menuWillOpen_ = std::move(handler);
}

void TrayStatusItem::clearRows() {
  for (auto* action : menu_->actions()) {
    menu_->removeAction(action);
    action->deleteLater();
  }
  for (const auto& widget : rowWidgets_) {
    if (!widget) continue;
    if (window_) {
      window_->rows()->removeWidget(widget);
      widget->hide();
      widget->deleteLater();
    }
  }
  rowWidgets_.clear();
  deviceRows_.clear();
  footerButtons_.clear();
  header_ = nullptr;
  micRow_ = nullptr;
  headerAction_ = nullptr;
  micAction_ = nullptr;
}

void TrayStatusItem::addRow(QWidget* widget, const QString& plainText, std::function<void()> plainAction,
                            bool checkable, bool checked) {
  rowWidgets_.emplace_back(widget);
  if (window_) {
    // Without a menu the rows that act are buttons of the window's Tab chain.
    auto* item = qobject_cast<ItemView*>(widget);
    if (plainAction && item && item->highlightEnabled()) item->makeKeyboardOperable(plainText);
    window_->rows()->addWidget(widget);
    // Shown now rather than when the layout gets round to it: the window's size is taken from its
    // visible rows, and sized to nothing it would be unmapped and mapped again, which hands it the
    // keyboard focus on X11.
    widget->show();
    return;
  }
  auto* action = new QWidgetAction(menu_.get());
  action->setDefaultWidget(widget);
  action->setText(plainText);
  action->setCheckable(checkable);
  action->setChecked(checked);
  if (plainAction) connect(action, &QAction::triggered, this, [plainAction] { plainAction(); });
  menu_->addAction(action);
  if (menu_->isVisible()) fitMenuToItsRows();
}

namespace {
// The rows of the window that are stops of its Tab chain, top to bottom.
std::vector<QWidget*> keyboardRows(const std::vector<QPointer<QWidget>>& rows) {
  std::vector<QWidget*> out;
  for (const auto& row : rows) {
    if (row && qobject_cast<ItemView*>(row.data()) && row->focusPolicy() != Qt::NoFocus) out.push_back(row.data());
  }
  return out;
}
}  // namespace

void TrayStatusItem::setRows(const std::vector<app::MenuRow>& rows) {
  using Kind = app::MenuRow::Kind;
  // The window's rows are made anew: the row that had the keyboard focus (the one Enter was
  // pressed on, when a page changes) hands it to the row in its place, so it is not lost.
  std::optional<std::size_t> focusedRow;
  if (window_) {
    const auto before = keyboardRows(rowWidgets_);
    const auto at = std::find(before.begin(), before.end(), QApplication::focusWidget());
    if (at != before.end()) focusedRow = static_cast<std::size_t>(at - before.begin());
  }
  clearRows();
  for (const auto& row : rows) {
    switch (row.kind) {
      case Kind::header: {
        auto* header = new HeaderRowView;
        header->statusLabel()->setText(qs(row.subtitle));
        header->toggleState()->suppressOnChange = true;
        header->toggleState()->setOn(row.on);
        header->toggleState()->suppressOnChange = false;
        header->onToggle = row.onToggle;
        header->toggleState()->onChange = row.onToggle;
        header_ = header;
        auto toggle = row.onToggle;
        QPointer<HeaderRowView> guard(header);
        addRow(
            header, QStringLiteral("Parly: %1").arg(qs(row.subtitle)),
            [toggle, guard] {
              if (toggle && guard) toggle(!guard->toggleState()->isOn());
            },
            true, row.on);
        if (!window_) headerAction_ = menu_->actions().back();
        break;
      }
      case Kind::sectionHeader:
        addRow(new SectionHeaderView(qs(row.title), row.withSeparator), qs(row.title), {});
        // A heading, not an entry: the arrow keys pass it, screen readers and D-Bus trays show a
        // section.
        if (!window_) menu_->actions().back()->setSeparator(true);
        break;
      case Kind::microphone: {
        auto* mic = new MicRowView;
        mic->subtitleLabel()->setText(qs(row.subtitle));
        mic->setActive(row.active);
        mic->onClick = row.onClick;
        micRow_ = mic;
        addRow(mic, QStringLiteral("Microphone: %1").arg(qs(row.subtitle)), row.onClick);
        if (!window_) micAction_ = menu_->actions().back();
        break;
      }
      case Kind::micHealthWarning: {
        auto* warning = new MicHealthWarningRowView(app::MicHealthWarning{row.title, row.subtitle});
        warning->onClick = row.onClick;
        addRow(warning, QStringLiteral("%1: %2").arg(qs(row.title), qs(row.subtitle)), row.onClick);
        break;
      }
      case Kind::separator:
        addRow(new CustomSeparatorView(row.topInset, row.bottomInset), {}, {});
        if (!window_) menu_->actions().back()->setSeparator(true);
        break;
      case Kind::retry: {
        auto* retry = new RetryRowView(qs(row.subtitle));
        retry->onClick = row.onClick;
        addRow(retry, QStringLiteral("Restart: %1").arg(qs(row.subtitle)), row.onClick);
        break;
      }
      case Kind::back:
        addRow(new BackRowView(row.onClick), QStringLiteral("Back"), row.onClick);
        break;
      case Kind::micInfo:
        addRow(new MicInfoView(qs(row.title)), qs(row.title), {});
        break;
      case Kind::micDevice: {
        auto* device = new MicDeviceRowView(qs(row.title), row.selected);
        device->onClick = row.onClick;
        addRow(device, qs(row.title), row.onClick, true, row.selected);
        deviceRows_.emplace_back(device, window_ ? nullptr : menu_->actions().back());
        break;
      }
      case Kind::footer: {
        const QString version = qs(row.title);
        auto* footer = new FooterView(version, row.updateAvailable, row.onClick, row.onSettings, row.onQuit);
        addRow(footer, row.updateAvailable ? QStringLiteral("%1 (update available)").arg(version) : version,
               row.onClick);
        if (!window_) {
          footerButtons_.emplace_back(menu_->actions().back(), footer->versionButton());
          addRow(plainOnlyWidget(), QStringLiteral("Settings…"), row.onSettings);
          footerButtons_.emplace_back(menu_->actions().back(), footer->settingsButton());
          addRow(plainOnlyWidget(), QStringLiteral("Quit Parly"), row.onQuit);
          footerButtons_.emplace_back(menu_->actions().back(), footer->quitButton());
        }
        break;
      }
    }
  }
  if (window_) {
    window_->adjustSize();
    const auto after = keyboardRows(rowWidgets_);
    if (focusedRow && !after.empty()) after[std::min(*focusedRow, after.size() - 1)]->setFocus(Qt::OtherFocusReason);
  }
}

void TrayStatusItem::setHeader(bool on, const std::string& statusText) {
  if (!header_) return;
  header_->toggleState()->suppressOnChange = true;
  header_->toggleState()->setOn(on);
  header_->toggleState()->suppressOnChange = false;
  header_->statusLabel()->setText(qs(statusText));
  if (headerAction_) {
    headerAction_->setText(QStringLiteral("Parly: %1").arg(qs(statusText)));
    headerAction_->setChecked(on);
  }
}

void TrayStatusItem::setMicrophone(const std::string& subtitle, bool active) {
  if (!micRow_) return;
  micRow_->subtitleLabel()->setText(qs(subtitle));
  micRow_->setActive(active);
  if (micAction_) micAction_->setText(QStringLiteral("Microphone: %1").arg(qs(subtitle)));
}

void TrayStatusItem::setCheckedMicDevice(const std::string& name) {
  for (auto& [row, action] : deviceRows_) {
    if (!row) continue;
    const bool checked = row->deviceName() == qs(name);
    row->setChecked(checked);
    if (action) action->setChecked(checked);
  }
}

void TrayStatusItem::setIcon(app::MenubarIconState state, bool updateAvailable) {
  state_ = state;
  updateAvailable_ = updateAvailable;
  redrawIcon();
}

void TrayStatusItem::setIconAlpha(double alpha) {
  alpha_ = alpha;
  redrawIcon();
}

void TrayStatusItem::redrawIcon() {
  if (removed_) return;
  const auto key = std::make_tuple(state_, updateAvailable_, alpha_);
  if (drawn_ == key) return;
  drawn_ = key;
  // Tray icons carry no opacity of their own, so the pulse draws the image again, fainter.
  // Not the application palette's text colour: the panel the icon sits on has colours of its own.
  const auto base = MenubarIcons::panelImage(state_, updateAvailable_);
  if (!base) return;
  QImage image = *base;
  if (alpha_ < 1.0) {
    image = QImage(base->size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(base->devicePixelRatio());
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setOpacity(alpha_);
    painter.drawImage(QPointF(0, 0), *base);
  }
  image_ = image;
  const QIcon icon(QPixmap::fromImage(image_));
  if (tray_) tray_->setIcon(icon);
  if (window_) window_->setWindowIcon(icon);
}

void TrayStatusItem::setToolTip(const std::string& text) {
  toolTip_ = qs(text);
  if (tray_) tray_->setToolTip(toolTip_);
  if (window_) window_->setToolTip(toolTip_);
}

void TrayStatusItem::closeMenu() {
  if (menu_->isVisible()) menu_->hide();
}

void TrayStatusItem::activateApplication() {
  if (!window_) return;
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void TrayStatusItem::remove() {
  if (removed_) return;
  removed_ = true;
  menu_->hide();
  if (tray_) {
    tray_->hide();
    delete tray_;
    tray_ = nullptr;
  }
  delete window_.data();
}

std::vector<QWidget*> TrayStatusItem::rowWidgets() const {
  std::vector<QWidget*> out;
  for (const auto& widget : rowWidgets_) {
    if (widget) out.push_back(widget);
  }
  return out;
}

std::vector<MicDeviceRowView*> TrayStatusItem::deviceRows() const {
  std::vector<MicDeviceRowView*> out;
  for (const auto& [row, action] : deviceRows_) {
    if (row) out.push_back(row);
  }
  return out;
}

}  // namespace parly::ui
