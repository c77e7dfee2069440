/*
 * Lays out the onboarding's permission rows and keeps one of them in line with a model. State
 * flows down: sync() reads the model and calls the row's update(), which picks one mode for the
 * control and sets the dimming. A click flows back up as signals, from the control through the row
 * to the model's grant(), and the model's changed signal starts the next sync(). The row does not
 * change its own state on a click, so it shows what was last read from the model. The model is
 * held by a QPointer, which turns null when the model is destroyed.
 */
#include "parly_ui/onboarding/accessibility_step.h"
#include "parly_ui/kit/theme.h"

#include <utility>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "parly_accordo/accordo_assistant.h"

namespace parly::ui {

namespace {

QLabel* rowLabel(const QString& text, int pixelSize, bool medium, bool secondary, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPointSizeF(Theme::points(pixelSize));
  if (medium) font.setWeight(QFont::Medium);
  label->setFont(font);
  if (secondary) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryTextColor(palette));
    label->setPalette(palette);
  }
  return label;
}

}  // namespace

// The opacity effect is installed once on the whole row, so title, subtitle and control fade
// together when setDimmed() animates it. The stretch takes the spare width and leaves the right
// end to the control added later.
PermissionRowFrame::PermissionRowFrame(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), layout_(new QHBoxLayout(this)), opacity_(new QGraphicsOpacityEffect(this)) {
  layout_->setContentsMargins(16, 12, 16, 12);
  layout_->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(rowLabel(title, 13, true, false, this));
  texts->addWidget(rowLabel(subtitle, 12, false, true, this));
  layout_->addLayout(texts);
  layout_->addStretch(1);
  layout_->addSpacing(8);
  opacity_->setOpacity(1.0);
  setGraphicsEffect(opacity_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Call it once per row: the control goes to the end of the layout, and a second one would stand
// beside the first.
void PermissionRowFrame::setTrailing(QWidget* control) {
  trailing_ = control;
  layout_->addWidget(control, 0, Qt::AlignVCenter);
}

// An unchanged value returns early, so repeated updates start no new animation. No start value is
// given, so the fade begins at whatever opacity the row has at that moment; the animation deletes
// itself when it ends.
void PermissionRowFrame::setDimmed(bool dimmed) {
  if (dimmed == dimmed_) return;
  dimmed_ = dimmed;
  auto* animation = new QPropertyAnimation(opacity_, "opacity", this);
  animation->setDuration(350);
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  animation->setEndValue(dimmed ? 0.5 : 1.0);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void PermissionRowFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = palette().color(QPalette::WindowText);
  fill.setAlphaF(0.04f);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 12, 12);
  painter.fillPath(path, fill);
}

PermissionControl::PermissionControl(QWidget* parent)
    : QWidget(parent), button_(new QPushButton(this)), busy_(new QProgressBar(this)) {
  auto* stack = new QStackedLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  button_->setFixedSize(80, 28);
  QFont font = button_->font();
  font.setPointSizeF(Theme::points(13));
  button_->setFont(font);
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedSize(80, 24);
  stack->addWidget(button_);
  stack->addWidget(busy_);
  connect(button_, &QPushButton::clicked, this, [this] {
    if (mode_ == Mode::grant) emit grantClicked();
  });
  // Comes last because setMode() casts the installed layout and selects a widget that must already
  // be in the stack.
  setMode(Mode::grant);
}

// The disabled flag counts in grant mode alone: granted and unavailable turn the button off
// whatever it says, and checking shows the bar in the button's place.
void PermissionControl::setMode(Mode mode, bool disabled) {
  mode_ = mode;
  auto* stack = static_cast<QStackedLayout*>(layout());
  stack->setCurrentWidget(mode == Mode::checking ? static_cast<QWidget*>(busy_) : button_);
  switch (mode) {
    case Mode::grant:
      button_->setText("Grant");
      button_->setEnabled(!disabled);
      break;
    case Mode::granted:
      button_->setText("Granted");
      button_->setEnabled(false);
      break;
    case Mode::unavailable:
      button_->setText("Not available");
      button_->setEnabled(false);
      break;
    case Mode::checking:
      break;
  }
  // The longest text gets its measured width plus 24 of padding; the other modes go back to 80, so
  // a row that leaves unavailable does not stay wide.
  button_->setFixedWidth(mode == Mode::unavailable ? button_->fontMetrics().horizontalAdvance("Not available") + 24
                                                   : 80);
}

PermissionGrantRow::PermissionGrantRow(const QString& title, const QString& subtitle, QWidget* parent)
    : PermissionRowFrame(title, subtitle, parent), control_(new PermissionControl(this)) {
  setTrailing(control_);
  connect(control_, &PermissionControl::grantClicked, this, &PermissionGrantRow::action);
}

// The first true flag wins in the order checking, granted, unavailable, so granted and unavailable
// together show as Granted. Dimming follows the disabled flag alone. This method hides
// QWidget::update(), so a plain repaint must name the base class.
void PermissionGrantRow::update(bool granted, bool checking, bool disabled, bool unavailable) {
  using Mode = PermissionControl::Mode;
  control_->setMode(checking      ? Mode::checking
                    : granted     ? Mode::granted
                    : unavailable ? Mode::unavailable
                                  : Mode::grant,
                    disabled);
  setDimmed(disabled);
}

std::pair<std::function<void()>, std::function<void()>> sharedAccessibilityAssistant() {
  using namespace parly::accordo;
  return {[] {
            AccordoAssistant::shared().present(AccordoPanel::accessibility,
                                               AccordoHostApp::current(AccordoBundle::mainBundle()));
          },
          [] { AccordoAssistant::shared().dismiss(); }};
}

AccessibilityStep::AccessibilityStep(AccessibilityStepModel* model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      row_(new PermissionGrantRow("Accessibility Access", "To send paste keystrokes", this)),
      explanation_(new QLabel(this)),
      needs_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->addWidget(rowLabel("Allow access to automate your desktop.", 15, false, true, this));
  layout->addStretch(1);
  auto* centre = new QVBoxLayout;
  centre->setSpacing(8);
  centre->addWidget(row_);
  explanation_->setWordWrap(true);
  explanation_->setObjectName("accessibilityExplanation");
  centre->addWidget(explanation_);
  needs_->setWordWrap(true);
  needs_->setObjectName("accessibilityDesktopNeeds");
  needs_->setVisible(false);
  centre->addWidget(needs_);
  // This spacing belongs to the centred group, so the visible content sits about 30 pixels above
  // the middle.
  centre->addSpacing(60);
  layout->addLayout(centre);
  layout->addStretch(1);
  connect(row_, &PermissionGrantRow::action, this, [this] {
    if (model_) model_->grant();
  });
  connect(model_, &AccessibilityStepModel::changed, this, &AccessibilityStep::sync);
  sync();
}

// Checking and disabled are passed as false, so this row shows Granted, Not available or Grant and
// is not dimmed.
void AccessibilityStep::sync() {
  if (!model_) return;
  const bool unavailable = model_->problem() == platform::AccessibilityProblem::noX11Desktop;
  row_->update(model_->accessibilityGranted(), false, false, unavailable);
  explanation_->setText(model_->explanation());
  explanation_->setVisible(!model_->explanation().isEmpty());
}

void AccessibilityStep::setDesktopNeeds(const QString& text) {
  needs_->setText(text);
  needs_->setVisible(!text.isEmpty());
}

void AccessibilityStep::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (model_) model_->bodyShown();
}

void AccessibilityStep::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (model_) model_->bodyHidden();
}

}  // namespace parly::ui
