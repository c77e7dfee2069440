// The shared tooltip panel and the hover and click tracking that drives it.
#include "parly_ui/panels/tooltip.h"
#include "parly_ui/kit/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QChildEvent>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace parly::ui {
namespace {
constexpr qreal kRadius = 8;
constexpr int kGapAbovePointer = 18;
}  // namespace

TooltipWindow::TooltipWindow() : label_(new QLabel(this)) {
  setShapeRadius(kRadius);
  resize(80, 24);
  QFont font = QApplication::font();
  font.setPointSizeF(Theme::points(12));
  label_->setFont(font);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(false);
  label_->setAlignment(Qt::AlignCenter);
  label_->setTextInteractionFlags(Qt::NoTextInteraction);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  label_->setPalette(palette);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(0);
  layout->addWidget(label_);
  layout->setSizeConstraint(QLayout::SetNoConstraint);
}

void TooltipWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  painter.fillPath(shape, QColor(28, 28, 30, 235));
  const QRectF inner = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.1), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(inner, kRadius - 0.5, kRadius - 0.5);
}

TooltipPanel& TooltipPanel::shared() {
  // Never destroyed: its window must not outlive the application object at exit.
  static TooltipPanel* panel = new TooltipPanel(platform::mainScheduler());
  return *panel;
}

TooltipPanel::TooltipPanel(platform::IScheduler& scheduler) : scheduler_(scheduler) {}

TooltipPanel::~TooltipPanel() {
  if (pendingShow_ != 0) scheduler_.cancel(pendingShow_);
}

void TooltipPanel::show(const QString& text, QPoint near, double delaySeconds) {
  if (pendingShow_ != 0) scheduler_.cancel(pendingShow_);
  const auto delay = std::chrono::milliseconds(std::llround(std::max(0.0, delaySeconds) * 1000.0));
  // The destructor cancels the pending show, so the task never outlives the panel.
  pendingShow_ = scheduler_.schedule(delay, [this, text, near] {
    pendingShow_ = 0;
    present(text, near);
  });
}

void TooltipPanel::hide() {
  if (pendingShow_ != 0) scheduler_.cancel(pendingShow_);
  pendingShow_ = 0;
  if (panel_) panel_->orderOut();
}

bool TooltipPanel::isVisible() const {
  return panel_ && panel_->isVisible();
}

void TooltipPanel::present(const QString& text, QPoint near) {
  if (!panel_) panel_ = std::make_unique<TooltipWindow>();
  panel_->label()->setText(text);
  // Sized to the label's one line, so a long text is never wrapped or cut.
  const QSize size = panel_->label()->sizeHint() + QSize(20, 12);
  panel_->resize(size);
  // Centred on the pointer, its bottom edge 18 pixels above it; not moved at screen edges.
  panel_->move(near.x() - size.width() / 2, near.y() - kGapAbovePointer - size.height());
  panel_->orderFront();
}

TooltipModifier::TooltipModifier(QWidget* view, const QString& text, double delaySeconds, TooltipPanel& panel)
    : QObject(view), text(text), delay(delaySeconds), view_(view), panel_(panel) {
  watch(view_);
}

void TooltipModifier::watch(QWidget* widget) {
  widget->installEventFilter(this);
  for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
}

bool TooltipModifier::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      if (watched == view_) {
        const auto* enter = static_cast<QEnterEvent*>(event);
        panel_.show(text, enter->globalPosition().toPoint(), delay);
      }
      break;
    case QEvent::Leave:
      if (watched == view_) panel_.hide();
      break;
    case QEvent::MouseButtonRelease:
      panel_.hide();
      break;
    case QEvent::ChildAdded: {
      // Widgets added later take part in the click tracking too.
      auto* added = static_cast<QChildEvent*>(event)->child();
      if (added->isWidgetType()) watch(static_cast<QWidget*>(added));
      break;
    }
    default:
      break;
  }
  return false;  // the widget gets every event as usual
}

QWidget* tooltip(QWidget* view, const QString& text, double delaySeconds, TooltipPanel& panel) {
  if (view == nullptr) return view;
  new TooltipModifier(view, text, delaySeconds, panel);
  // A button that shows only an icon is named by its tooltip; anything else is described by it.
  auto* button = qobject_cast<QAbstractButton*>(view);
  if (button && button->text().isEmpty() && view->accessibleName().isEmpty())
    view->setAccessibleName(text);
  else if (view->accessibleDescription().isEmpty())
    view->setAccessibleDescription(text);
  return view;
}

}  // namespace parly::ui
