/*
 * Shows the model's download as a bar, a status line and buttons, and swaps them for a checkmark
 * once the model is ready. The buttons only call the setup model; its changed signal runs sync(),
 * which derives the page, the bar and the state of each button from the model's state. Each show
 * of the step is reported to the model through bodyShown().
 */
#include "parly_ui/onboarding/model_setup_step.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/kit/accessibility.h"

#include <cmath>

#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "parly_ui/onboarding/model_ready_checkmark.h"

namespace parly::ui {

namespace {
// QProgressBar takes integers, so a fraction is shown in thousandths.
constexpr int kBarScale = 1000;
}

QColor progressTintColor(app::ModelSetupTint tint) {
  switch (tint) {
    case app::ModelSetupTint::failed:
      return QColor(255, 59, 48);
    case app::ModelSetupTint::ready:
      return QColor(52, 199, 89);
    case app::ModelSetupTint::accent:
      return QColor::fromRgbF(1.0f, 0.15f, 0.6f, 1.0f);
  }
  // Reached only by a value outside the enumerators, which gets the accent colour.
  return QColor::fromRgbF(1.0f, 0.15f, 0.6f, 1.0f);
}

ModelSetupStep::ModelSetupStep(app::ModelSetupModel* model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      stack_(new QStackedWidget(this)),
      bar_(new QProgressBar),
      status_(new QLabel),
      retry_(new QPushButton("Retry")),
      cancel_(new QPushButton("Cancel")),
      folder_(new QPushButton(QStringLiteral("Use a model folder…"))),
      retryOpacity_(new QGraphicsOpacityEffect(this)),
      checkmark_(new ModelReadyCheckmark) {
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel("Let's get the on-device model ready for you.", this);
  QFont font = intro->font();
  font.setPointSizeF(Theme::points(15));
  intro->setFont(font);
  layout->addWidget(intro);
  layout->addStretch(1);

  auto* progress = new QWidget;
  auto* progressLayout = new QVBoxLayout(progress);
  progressLayout->setSpacing(8);
  bar_->setTextVisible(false);
  bar_->setAccessibleName("Model download progress");
  setStatusText(checkmark_, "Model ready");
  bar_->setFixedHeight(6);
  progressLayout->addWidget(bar_);
  QFont small = status_->font();
  small.setPointSizeF(Theme::points(11));
  status_->setFont(small);
  status_->setAlignment(Qt::AlignHCenter);
  // A failure's reason runs longer than the step is wide.
  status_->setWordWrap(true);
  progressLayout->addWidget(status_);
  progressLayout->addSpacing(16);
  retry_->setGraphicsEffect(retryOpacity_);
  progressLayout->addWidget(retry_);
  progressLayout->addWidget(cancel_);
  progressLayout->addWidget(folder_);
  // The progress page must be added first, because sync() finds it as widget 0.
  stack_->addWidget(progress);
  stack_->addWidget(checkmark_);
  layout->addWidget(stack_);
  layout->addStretch(1);

  connect(retry_, &QPushButton::clicked, this, [this] {
    if (model_) model_->startModelDownload();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (model_) model_->cancelModelDownload();
  });
  connect(folder_, &QPushButton::clicked, this, [this] {
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Use a model folder"));
    // A cancelled dialog returns an empty string. The model is checked after the dialog closes,
    // since events run while it is open and the model could be gone by then.
    if (!folder.isEmpty() && model_) model_->useModelFolder(folder.toStdString());
  });
  connect(model_, &app::ModelSetupModel::changed, this, &ModelSetupStep::sync);
  sync();
}

bool ModelSetupStep::showsCheckmark() const {
  return stack_->currentWidget() == checkmark_;
}

void ModelSetupStep::sync() {
  if (!model_) return;
  const auto& state = model_->state();
  // A ready model does not count as done while a download or the optimizing still runs, so the
  // progress page stays up during both.
  const bool done = state.modelReady && !state.downloading && !state.optimizingModelSetup;
  stack_->setCurrentWidget(done ? static_cast<QWidget*>(checkmark_) : stack_->widget(0));
  // An empty range makes the bar a busy indicator, used while a download has neither a known size
  // nor reported progress. Otherwise the fraction is rounded: 0.4567 becomes 457 of 1000.
  if (state.downloading && !model_->archiveSizeKnown() && !state.progressReported) {
    bar_->setRange(0, 0);
  } else {
    bar_->setRange(0, kBarScale);
    bar_->setValue(static_cast<int>(std::lround(state.downloadProgress * kBarScale)));
  }
  QPalette palette = bar_->palette();
  palette.setColor(QPalette::Highlight, progressTintColor(model_->tint()));
  bar_->setPalette(palette);
  status_->setText(QString::fromStdString(state.downloadStatus));
  // Retry is made transparent rather than hidden, so it keeps its space and the status line does
  // not shift. A transparent button would still take clicks, so it is disabled as well.
  retryOpacity_->setOpacity(state.downloadFailed ? 1.0 : 0.0);
  retry_->setEnabled(state.downloadFailed);
  cancel_->setVisible(state.downloading);
  // Cancel needs a running download and this button needs none, so the two are never shown
  // together.
  folder_->setVisible(!done && !state.downloading && !state.optimizingModelSetup);
}

void ModelSetupStep::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (model_) model_->bodyShown();
}

}  // namespace parly::ui
