// The green checkmark of a ready model: a filled circle with a tick that springs in (scale and
// opacity on a damped spring, response 0.45 s, damping 0.7) each time it appears.
#pragma once

#include <QWidget>

class QVariantAnimation;

namespace parly::ui {

// The damped spring's progress at `t` seconds (0 at the start, settling at 1).
double springProgress(double t, double response = 0.45, double damping = 0.7);

class ModelReadyCheckmark : public QWidget {
  Q_OBJECT

 public:
  explicit ModelReadyCheckmark(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {64, 64}; }
  double appearance() const { return appearance_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QVariantAnimation* animation_;
  double appearance_ = 1.0;
};

}  // namespace parly::ui
