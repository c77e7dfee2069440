// The engine switch of the menu: an observable on/off state, the painted switch bound to it, and
// the view that hosts such a switch in a menu row. Only a flip by the pointer reports a change;
// the owner's own assignments never do.
#pragma once

#include <QObject>
#include <QWidget>
#include <functional>

namespace parly::ui {

class ToggleState : public QObject {
  Q_OBJECT

 public:
  explicit ToggleState(QObject* parent = nullptr) : QObject(parent) {}

  bool isOn() const { return on_; }
  void setOn(bool on);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);

  // While true, a flip by the pointer stores the new value without calling onChange.
  bool suppressOnChange = false;
  // Called with the new value when the user flips the switch.
  std::function<void(bool)> onChange;

 signals:
  // Sent before each change of isOn or isEnabled.
  void willChange();

 private:
  bool on_ = false;
  bool enabled_ = true;
};

// A small painted switch bound two-way to a ToggleState: it shows the state, and a click, Space or
// its accessibility toggle action flips it (unless the state is disabled). It takes the keyboard
// focus by Tab and shows it with a ring; screen readers meet it as a check box named by its
// accessible name. It is drawn scaled by `scale`
// about the middle of its trailing edge, so a smaller switch stays flush with that edge; its size
// in a layout is the unscaled one.
class SwitchToggleView : public QWidget {
  Q_OBJECT

 public:
  SwitchToggleView(ToggleState* state, qreal scale, QWidget* parent = nullptr);

  ToggleState* state() const { return state_; }
  qreal scale() const { return scale_; }
  // Where the switch is drawn and can be clicked, in the widget's coordinates.
  QRectF switchRect() const;

  QSize sizeHint() const override;
  // The flip a click makes: nothing while the state is disabled.
  void toggle();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // The binding's write: stores the value, then reports it unless reports are suppressed.
  void write(bool value);

  ToggleState* state_;
  qreal scale_;
  bool pressed_ = false;
};

}  // namespace parly::ui
