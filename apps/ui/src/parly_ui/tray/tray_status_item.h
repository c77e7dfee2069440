// The status item on the Linux desktop: a tray icon whose menu holds the menu controller's rows
// as widget actions. Each action also carries the row's text and command, so trays that export
// menus over D-Bus (and show no widgets) still offer every command as a plain item. On a desktop
// without a tray the same rows live in a small "Parly" window whose close button quits the application.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "parly_app/menu/status_item_view.h"
#include "parly_ui/menu/footer_view.h"
#include "parly_ui/menu/item_views.h"
#include "parly_ui/tray/mic_row_views.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QVBoxLayout;

namespace parly::ui {

// The window shown instead of the tray; closing it minimises it.
class FallbackMenuWindow : public QWidget {
  Q_OBJECT

 public:
  explicit FallbackMenuWindow(QWidget* parent = nullptr);
  QVBoxLayout* rows() const { return rows_; }
  // Closing the window quits the application: without a tray it is the application's only
  // presence, and a minimised window may have no taskbar to come back from.
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QVBoxLayout* rows_;
};

class TrayStatusItem : public QObject, public app::StatusItemView {
  Q_OBJECT

 public:
  // `trayAvailable` is normally QSystemTrayIcon::isSystemTrayAvailable().
  explicit TrayStatusItem(bool trayAvailable, QObject* parent = nullptr);
  ~TrayStatusItem() override;

  void setMenuWillOpen(std::function<void()> handler) override;
  void setRows(const std::vector<app::MenuRow>& rows) override;
  void setHeader(bool on, const std::string& statusText) override;
  void setMicrophone(const std::string& subtitle, bool active) override;
  void setCheckedMicDevice(const std::string& name) override;
  void setIcon(app::MenubarIconState state, bool updateAvailable) override;
  void setToolTip(const std::string& text) override;
  void setIconAlpha(double alpha) override;
  void closeMenu() override;
  void activateApplication() override;
  void remove() override;

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  FallbackMenuWindow* fallbackWindow() const { return window_; }
  // The row widgets of the current page, in order.
  std::vector<QWidget*> rowWidgets() const;
  HeaderRowView* header() const { return header_; }
  MicRowView* micRow() const { return micRow_; }
  std::vector<MicDeviceRowView*> deviceRows() const;
  // The image the item shows now (with the pulse's opacity applied).
  const QImage& image() const { return image_; }
  double iconAlpha() const { return alpha_; }
  const QString& toolTip() const { return toolTip_; }

 private:
  // The open menu's window sized to its rows where it is a window of its own (Wayland).
  void fitMenuToItsRows();
  void redrawIcon();
  void clearRows();
  void addRow(QWidget* widget, const QString& plainText, std::function<void()> plainAction, bool checkable = false,
              bool checked = false);

  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;
  QPointer<FallbackMenuWindow> window_;
  std::function<void()> menuWillOpen_;
  std::vector<QPointer<QWidget>> rowWidgets_;
  QPointer<QAction> headerAction_;
  QPointer<QAction> micAction_;
  QPointer<HeaderRowView> header_;
  QPointer<MicRowView> micRow_;
  std::vector<std::pair<QPointer<MicDeviceRowView>, QPointer<QAction>>> deviceRows_;
  // The footer's buttons by the menu entry that stands for each (the version row, and the
  // "Settings…" and "Quit Parly" entries the arrow keys reach under it): the keyboard's selection
  // shows on the button.
  std::vector<std::pair<QPointer<QAction>, QPointer<FooterButton>>> footerButtons_;
  std::optional<std::tuple<app::MenubarIconState, bool, double>> drawn_;
  app::MenubarIconState state_ = app::MenubarIconState::loading;
  bool updateAvailable_ = false;
  double alpha_ = 1.0;
  QImage image_;
  QString toolTip_;
  bool removed_ = false;
};

}  // namespace parly::ui
