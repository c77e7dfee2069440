// Layout, colours and the drag of the application row.
#include "parly_accordo/internal/app_drag_source_view.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace parly::accordo {

namespace {

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

QColor white(double alpha) {
  return withAlpha(QColor(Qt::white), alpha);
}

constexpr int kIconChromeLeading = 10;
constexpr int kIconChromeSize = 26;
constexpr int kIconSize = 22;
constexpr int kLabelGap = 11;
constexpr int kLabelTrailingInset = 12;

}  // namespace

bool isDarkPalette(const QPalette& palette) {
  return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QStringList HostAppMimeData::formats() const {
  return {QString::fromLatin1(kUriListMimeType)};
}

bool HostAppMimeData::hasFormat(const QString& mimeType) const {
  return mimeType == QLatin1String(kUriListMimeType);
}

QByteArray HostAppMimeData::provideData(const QString& mimeType) const {
  if (mimeType != QLatin1String(kUriListMimeType)) return {};
  return bundleURL_.toEncoded() + "\r\n";
}

QVariant HostAppMimeData::retrieveData(const QString& mimeType, QMetaType type) const {
  if (mimeType != QLatin1String(kUriListMimeType)) return {};
  if (type.id() == QMetaType::QUrl) return bundleURL_;
  if (type.id() == QMetaType::QVariantList) return QVariantList{bundleURL_};
  return provideData(mimeType);
}

void DragRowView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(border, 1));
  painter.setBrush(background);
  painter.drawRoundedRect(r, 7, 7);
}

void IconChromeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(white(0.9));
  painter.drawRoundedRect(QRectF(rect()), 6, 6);
}

AppDragSourceView::AppDragSourceView(AccordoHostApp hostApp, QWidget* parent)
    : QWidget(parent),
      hostApp_(std::move(hostApp)),
      rowView_(new DragRowView(this)),
      iconChrome_(new IconChromeView(rowView_)),
      iconView_(new QLabel(iconChrome_)),
      label_(new QLabel(rowView_)) {
  runner_ = [](QDrag& drag, Qt::DropActions offered, Qt::DropAction preferred) {
    return drag.exec(offered, preferred);
  };
  setup();
  updateAppearance();
}

void AppDragSourceView::setup() {
  iconView_->setPixmap(hostApp_.icon.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  iconView_->setAlignment(Qt::AlignCenter);
  iconView_->setGeometry((kIconChromeSize - kIconSize) / 2, (kIconChromeSize - kIconSize) / 2, kIconSize, kIconSize);

  QFont font = label_->font();
  font.setPixelSize(15);
  font.setWeight(QFont::DemiBold);
  label_->setFont(font);
  label_->setText(hostApp_.displayName);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(false);
  layoutRow();
}

void AppDragSourceView::layoutRow() {
  rowView_->setGeometry(rect());
  const int rowHeight = rowView_->height();
  iconChrome_->setGeometry(kIconChromeLeading, (rowHeight - kIconChromeSize) / 2, kIconChromeSize, kIconChromeSize);
  const int labelX = kIconChromeLeading + kIconChromeSize + kLabelGap;
  const int maxWidth = std::max(0, rowView_->width() - kLabelTrailingInset - labelX);
  const QSize hint = label_->sizeHint();
  const int width = std::min(hint.width(), maxWidth);
  label_->setGeometry(labelX, (rowHeight - hint.height()) / 2, width, hint.height());
}

void AppDragSourceView::updateAppearance() {
  dark_ = isDarkPalette(palette());
  if (dark_) {
    rowView_->background = white(0.06);
    rowView_->border = white(0.08);
  } else {
    rowView_->background = white(0.65);
    rowView_->border = QColor::fromRgbF(0.87451f, 0.866667f, 0.862745f, 1.0f);
  }
  // The label's colour is the text colour of the current appearance, faded the same in both.
  QPalette labelPalette = label_->palette();
  labelPalette.setColor(QPalette::WindowText, withAlpha(palette().color(QPalette::WindowText), 0.82));
  label_->setPalette(labelPalette);
  rowView_->update();
}

void AppDragSourceView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutRow();
}

void AppDragSourceView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) updateAppearance();
}

void AppDragSourceView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  startDrag(event->position().toPoint());
}

QPixmap AppDragSourceView::draggingImage() const {
  return rowView_->grab();
}

void AppDragSourceView::startDrag(QPoint pos) {
  QPointer<AppDragSourceView> self(this);
  auto* drag = new QDrag(this);
  drag->setMimeData(new HostAppMimeData(hostApp_.bundleURL));
  drag->setPixmap(draggingImage());
  drag->setHotSpot(rowView_->mapFrom(this, pos));
  rowView_->hide();
  const DragRunner runner = runner_;
  runner(*drag, Qt::CopyAction, Qt::CopyAction);
  // The drag ran its own event loop: the view may have gone meanwhile.
  if (!self) return;
  rowView_->show();
  drag->deleteLater();
}

}  // namespace parly::accordo
