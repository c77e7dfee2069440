// The body of the onboarding's model step: the progress bar with its status line, Cancel while the
// model is prepared, Retry after a failure, "Use a model folder…" for a release folder the user
// already has, and the checkmark once it is ready. The logic is the step's model.
#pragma once

#include <QPointer>
#include <QWidget>

#include "parly_app/onboarding/model_setup.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QGraphicsOpacityEffect;
class QStackedWidget;

namespace parly::ui {

class ModelReadyCheckmark;

QColor progressTintColor(app::ModelSetupTint tint);

class ModelSetupStep : public QWidget {
  Q_OBJECT

 public:
  explicit ModelSetupStep(app::ModelSetupModel* model, QWidget* parent = nullptr);

  QProgressBar* progressBar() const { return bar_; }
  QLabel* statusLabel() const { return status_; }
  QPushButton* retryButton() const { return retry_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* folderButton() const { return folder_; }
  ModelReadyCheckmark* checkmark() const { return checkmark_; }
  bool showsCheckmark() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void sync();

  QPointer<app::ModelSetupModel> model_;
  QStackedWidget* stack_;
  QProgressBar* bar_;
  QLabel* status_;
  QPushButton* retry_;
  QPushButton* cancel_;
  QPushButton* folder_;
  QGraphicsOpacityEffect* retryOpacity_;
  ModelReadyCheckmark* checkmark_;
};

}  // namespace parly::ui
