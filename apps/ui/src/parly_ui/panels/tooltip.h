// The application's tooltip: one shared floating panel with a short text, shown above the pointer
// after a delay while the pointer rests on a widget, hidden when it leaves or the widget is
// clicked. The latest show wins and any hide, from whichever widget, hides the tooltip.
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>
#include <memory>

#include "parly_platform/clock.h"
#include "parly_ui/panels/floating_panel.h"

class QLabel;

namespace parly::ui {

// The tooltip's window: a dark rounded rectangle with a thin light border around one white line.
class TooltipWindow : public FloatingPanel {
  Q_OBJECT

 public:
  TooltipWindow();
  QLabel* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* label_;
};

class TooltipPanel {
 public:
  // The one panel of the process, on the main scheduler.
  static TooltipPanel& shared();

  explicit TooltipPanel(platform::IScheduler& scheduler);
  ~TooltipPanel();
  TooltipPanel(const TooltipPanel&) = delete;
  TooltipPanel& operator=(const TooltipPanel&) = delete;

  // Replaces any pending show by one that presents `text` centred above `near` (global
  // coordinates) after `delaySeconds`. A tooltip already visible keeps its text until then.
  void show(const QString& text, QPoint near, double delaySeconds);
  // Cancels a pending show and hides the tooltip.
  void hide();

  // The window, made at the first presentation and then kept; nullptr before.
  TooltipWindow* panel() const { return panel_.get(); }
  bool isVisible() const;

 private:
  void present(const QString& text, QPoint near);

  platform::IScheduler& scheduler_;
  std::unique_ptr<TooltipWindow> panel_;
  platform::TimerId pendingShow_ = 0;
};

// Connects a widget's hover and clicks to a tooltip panel: entering shows `text` after
// `delaySeconds` above the pointer where the hover began, leaving hides it, and a click anywhere in
// the widget (its children included) hides it while the click still reaches the widget.
class TooltipModifier : public QObject {
  Q_OBJECT

 public:
  TooltipModifier(QWidget* view, const QString& text, double delaySeconds, TooltipPanel& panel);

  const QString text;
  const double delay;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QWidget* widget);

  QWidget* view_;
  TooltipPanel& panel_;
};

// Gives `view` a tooltip; the modifier lives as long as the view. Returns the view.
QWidget* tooltip(QWidget* view, const QString& text, double delaySeconds, TooltipPanel& panel = TooltipPanel::shared());

}  // namespace parly::ui
