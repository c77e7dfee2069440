// The guide's row with the application's icon and name, which the user drags into the privacy
// pane's list. The drag carries the application's file location, offers only a copy, starts on
// the press itself and hides the row while it runs. Internal to the permission assistant.
#pragma once

#include <QColor>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "parly_accordo/accordo_host_app.h"

namespace parly::accordo {

inline constexpr char kUriListMimeType[] = "text/uri-list";

// The pasteboard item of the drag: the host's file URL, produced only when a drop target asks.
class HostAppMimeData final : public QMimeData {
  Q_OBJECT
 public:
  explicit HostAppMimeData(QUrl bundleURL) : bundleURL_(std::move(bundleURL)) {}

  QStringList formats() const override;
  bool hasFormat(const QString& mimeType) const override;
  // The URL's bytes for the uri-list type (one line, ended by CR LF), nothing for other types.
  QByteArray provideData(const QString& mimeType) const;

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

 private:
  QUrl bundleURL_;
};

// The visible row: a rounded, bordered rectangle that the drag image is taken of.
class DragRowView final : public QWidget {
  Q_OBJECT
 public:
  explicit DragRowView(QWidget* parent) : QWidget(parent) {}
  QColor background;
  QColor border;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The light tile behind the icon.
class IconChromeView final : public QWidget {
  Q_OBJECT
 public:
  explicit IconChromeView(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class AppDragSourceView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 43;

  // Runs a prepared drag with the actions offered and the preferred one, returning what the drop
  // did; the default runs QDrag::exec. Tests put a runner of their own here.
  using DragRunner = std::function<Qt::DropAction(QDrag& drag, Qt::DropActions offered, Qt::DropAction preferred)>;

  explicit AppDragSourceView(AccordoHostApp hostApp, QWidget* parent = nullptr);

  const AccordoHostApp& hostApp() const { return hostApp_; }
  DragRowView* rowView() const { return rowView_; }
  IconChromeView* iconChrome() const { return iconChrome_; }
  QLabel* iconView() const { return iconView_; }
  QLabel* label() const { return label_; }
  bool isDarkAppearance() const { return dark_; }

  void setDragRunner(DragRunner runner) { runner_ = std::move(runner); }
  // Starts a drag as a press at `pos` (in this view) does.
  void startDrag(QPoint pos);
  // The row as it looks now, icon tile and name included.
  QPixmap draggingImage() const;

  QSize sizeHint() const override { return {445, kRowHeight}; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void setup();
  void layoutRow();
  void updateAppearance();

  AccordoHostApp hostApp_;
  DragRowView* rowView_;
  IconChromeView* iconChrome_;
  QLabel* iconView_;
  QLabel* label_;
  bool dark_ = false;
  DragRunner runner_;
};

// Dark when the palette's window colour is dark; anything else counts as light.
bool isDarkPalette(const QPalette& palette);

}  // namespace parly::accordo
