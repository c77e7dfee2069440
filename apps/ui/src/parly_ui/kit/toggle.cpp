// The switch's state and painting.
#include "parly_ui/kit/toggle.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "parly_ui/kit/theme.h"
#include "parly_ui/kit/accessibility.h"

namespace parly::ui {
namespace {
// The switch's unscaled size: a track of 38 by 22 with a round knob.
constexpr QSize kSwitchSize(38, 22);

// The switch as assistive technology sees it: a check box with a checked state and the toggle
// (and press) action.
class AccessibleSwitch : public QAccessibleWidget {
 public:
  explicit AccessibleSwitch(SwitchToggleView* view) : QAccessibleWidget(view, QAccessible::CheckBox) {}
  // Read from the shared state at each query, so nothing here has to be kept in step with it.
  QAccessible::State state() const override {
    auto s = QAccessibleWidget::state();
    const auto* state = view()->state();
    s.checkable = true;
    s.checked = state->isOn();
    // Being disabled is a property of the ToggleState, so it is added to what the widget reports
    // for itself.
    if (!state->isEnabled()) s.disabled = true;
    return s;
  }
  QStringList actionNames() const override { return {toggleAction(), pressAction()}; }
  void doAction(const QString& name) override {
    // Both actions take the same path as a click, so a disabled switch ignores them; other names
    // do nothing.
    if (name == toggleAction() || name == pressAction()) view()->toggle();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {QStringLiteral("Space")}; }

 private:
  SwitchToggleView* view() const { return static_cast<SwitchToggleView*>(widget()); }
};

// Qt asks the installed factories by class name, and null lets it go on to the next one. The name
// has to match the namespaced class exactly, since the cast relies on it.
QAccessibleInterface* switchAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("parly::ui::SwitchToggleView") && object && object->isWidgetType())
    return new AccessibleSwitch(static_cast<SwitchToggleView*>(object));
  return nullptr;
}
}  // namespace

// The notice goes out before the value is stored, so a directly connected listener still reads the
// old one. An unchanged value sends no notice. onChange is not called from here, so a change made
// from code skips it.
void ToggleState::setOn(bool on) {
  if (on_ == on) return;
  emit willChange();
  on_ = on;
}

void ToggleState::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  emit willChange();
  enabled_ = enabled;
}

SwitchToggleView::SwitchToggleView(ToggleState* state, qreal scale, QWidget* parent)
    : QWidget(parent), state_(state), scale_(scale) {
  // The factory is installed with the first switch built and once per process, however many
  // switches follow.
  static const bool installed = [] {
    QAccessible::installFactory(switchAccessible);
    installAccessibleRoles();
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The repaint is queued, so it shows the value stored right after the notice.
  connect(state_, &ToggleState::willChange, this, qOverload<>(&QWidget::update));
  // Assistive technology hears of every change, also one made from code; after the change.
  connect(
      state_, &ToggleState::willChange, this,
      [this] {
        // These flags say which states may have changed, not their new values. Both are set
        // because willChange does not tell which one it was.
        QAccessible::State changed;
        changed.checked = true;
        changed.disabled = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
      },
      Qt::QueuedConnection);
}

// Mouse, keyboard and assistive technology all end up here, so this one check covers the disabled
// state for each of them.
void SwitchToggleView::toggle() {
  if (state_->isEnabled()) write(!state_->isOn());
}

void SwitchToggleView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
    // Auto-repeat is swallowed, so holding the key down flips the switch once.
    if (!event->isAutoRepeat()) toggle();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

QSize SwitchToggleView::sizeHint() const {
  return kSwitchSize;
}

// The switch sits at the trailing edge, centred vertically. In a 38 by 22 widget at scale 0.8 it
// is 30.4 by 17.6, with its left at 7.6 and its top at 2.2; right to left, its left is 0.
QRectF SwitchToggleView::switchRect() const {
  const QSizeF scaled = QSizeF(kSwitchSize) * scale_;
  const qreal midY = height() / 2.0;
  const qreal trailing = layoutDirection() == Qt::RightToLeft ? 0.0 : qreal(width());
  const qreal left = layoutDirection() == Qt::RightToLeft ? trailing : trailing - scaled.width();
  return {left, midY - scaled.height() / 2, scaled.width(), scaled.height()};
}

void SwitchToggleView::write(bool value) {
  // Stored first, so onChange already finds the new value in the state. suppressOnChange mutes the
  // callback but not the change itself.
  state_->setOn(value);
  if (!state_->suppressOnChange && state_->onChange) state_->onChange(value);
}

void SwitchToggleView::mousePressEvent(QMouseEvent* event) {
  // Pressing another button while the left one is held clears the flag and so cancels the click.
  pressed_ = event->button() == Qt::LeftButton && switchRect().contains(event->position());
  event->accept();
}

void SwitchToggleView::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton && switchRect().contains(event->position());
  // Cleared before toggle(), which may run onChange and through it arbitrary code.
  pressed_ = false;
  event->accept();
  if (click) toggle();
}

void SwitchToggleView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = switchRect();
  if (!state_->isEnabled()) painter.setOpacity(0.5);
  const qreal radius = track.height() / 2;
  const QColor trackColour =
      state_->isOn() ? palette().color(QPalette::Highlight) : Theme::Colors::circleNeutralBackground().resolve(this);
  QPainterPath trackPath;
  trackPath.addRoundedRect(track, radius, radius);
  painter.fillPath(trackPath, trackColour);
  // At full size the inset is 1.98 and the knob 18.04 across, so it starts 1.98 from the track's
  // left when off and 17.98 when on.
  const qreal inset = track.height() * 0.09;
  const qreal knob = track.height() - 2 * inset;
  const qreal knobX = state_->isOn() ? track.right() - inset - knob : track.left() + inset;
  QPainterPath knobPath;
  knobPath.addEllipse(QRectF(knobX, track.top() + inset, knob, knob));
  painter.fillPath(knobPath, Qt::white);
  painter.strokePath(knobPath, QPen(QColor(0, 0, 0, 40), 0.5));
  if (hasFocus()) {
    // The keyboard focus: a ring in the text colour along the track's edge, inside the widget, so
    // it shows on the highlight (on) and on the neutral track (off) alike.
    painter.setOpacity(1.0);
    QPainterPath ring;
    // The pen is 2 wide and reaches 1 to either side of its path, so moving the path in by 1 puts
    // the ring's outer edge on the track's edge.
    const QRectF inside = track.adjusted(1, 1, -1, -1);
    ring.addRoundedRect(inside, inside.height() / 2, inside.height() / 2);
    painter.strokePath(ring, QPen(palette().color(QPalette::Text), 2));
  }
}

}  // namespace parly::ui
