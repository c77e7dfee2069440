#include "parly_ui/onboarding/onboarding_window.h"

#include <QCloseEvent>
#include <QIcon>
#include <QPixmap>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

#include "parly_ui/onboarding/first_recording_views.h"
#include "parly_ui/onboarding/hotkey_step.h"
#include "parly_ui/onboarding/onboarding_support.h"
#include "parly_ui/panels/window_centring.h"

namespace parly::ui {

using app::OnboardingStep;

namespace {

const QColor kAccent = QColor::fromRgbF(1.0, 0.15, 0.6);

QPushButton* capsuleButton(const QString& text, bool prominent, QSize size) {
  auto* b = new QPushButton(text);
  b->setFixedSize(size);
  auto font = b->font();
  font.setPixelSize(15);
  b->setFont(font);
  b->setStyleSheet(
      prominent ? QString("QPushButton{border-radius:%1px;background:%2;color:white;}"
                          "QPushButton:disabled{background:%3;color:palette(mid);}")
                      .arg(size.height() / 2)
                      .arg(kAccent.name(), kAccent.lighter(160).name())
                : QString("QPushButton{border-radius:%1px;border:1px solid palette(mid);}").arg(size.height() / 2));
  return b;
}

QLabel* secondaryText(const QString& text) {
  auto* l = new QLabel(text);
  auto font = l->font();
  font.setPixelSize(15);
  l->setFont(font);
  l->setWordWrap(true);
  l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

}  // namespace

OnboardingWindow::OnboardingWindow() {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  setFixedSize(kWidth, kHeight);
  setWindowTitle("Parly");
  setWindowIcon(QIcon(QPixmap::fromImage(bundleAppIcon(128))));
}

void OnboardingWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath surface;
  surface.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 36, 36);
  p.fillPath(surface, palette().color(QPalette::Window));
  auto outline = palette().color(QPalette::WindowText);
  outline.setAlphaF(0.1);
  p.setPen(QPen(outline, 1));
  p.drawPath(surface);
}

void OnboardingWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QWidget::mousePressEvent(event);
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
  if (onClose) onClose();
  event->accept();
}

OnboardingRootWidget::OnboardingRootWidget(app::OnboardingModel& model, app::FirstRecordingPracticeController& practice,
                                           platform::IScheduler& scheduler, QWidget* parent,
                                           platform::IShortcutRegistry* registry)
    : QWidget(parent), model_(model), practice_(practice), scheduler_(scheduler), registry_(registry) {
  new QVBoxLayout(this);
  layout()->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

QWidget* OnboardingRootWidget::makeBody(OnboardingStep step) {
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  switch (step) {
    case OnboardingStep::welcome: {
      auto* name = new QLabel("Parly");
      auto font = name->font();
      font.setPixelSize(28);
      font.setBold(true);
      name->setFont(font);
      name->setAlignment(Qt::AlignCenter);
      v->addWidget(name);
      break;
    }
    case OnboardingStep::hotkey:
      hotkeyStep_ = new HotkeyStepBody(model_, registry_, scheduler_);
      v->addWidget(hotkeyStep_);
      break;
    case OnboardingStep::firstRecording: {
      std::optional<QString> label;
      const auto preset = model_.selectedOnboardingHotkeyPreset();
      if (app::onboarding_shortcuts::presetIndex(preset) !=
          app::onboarding_shortcuts::presetIndex(app::onboarding_shortcuts::presetFromIndex(7))) {
        label = QString::fromStdString(app::onboarding_shortcuts::presetLabel(preset));
      }
      practicePage_ = new FirstRecordingPage(practice_, label, scheduler_);
      v->addWidget(practicePage_);
      break;
    }
    case OnboardingStep::exit:
      v->addWidget(
          secondaryText("Parly lives in your menu bar. Press your shortcut from any app to transcribe. Text "
                        "drops into your focused field."));
      v->addStretch();
      break;
    case OnboardingStep::modelDownload:
      v->addWidget(secondaryText(
          QString::fromStdString(model_.modelReady() ? std::string("Your model is ready.") : model_.downloadStatus())));
      v->addStretch();
      break;
    case OnboardingStep::microphone:
      v->addWidget(secondaryText("Parly records from the system's default microphone."));
      v->addStretch();
      break;
    case OnboardingStep::accessibility:
      v->addWidget(secondaryText(model_.accessibilityGranted()
                                     ? "Parly can type into your applications."
                                     : "Parly needs access to your desktop to type into your applications."));
      v->addStretch();
      break;
  }
  return body;
}

void OnboardingRootWidget::rebuild() {
  const auto step = model_.step();
  if (shownStep_ == OnboardingStep::firstRecording && step != OnboardingStep::firstRecording) {
    practice_.stop("view-disappear");
  }
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  while (auto* item = layout->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  practicePage_ = nullptr;
  hotkeyStep_ = nullptr;
  title_ = nullptr;
  back_ = nullptr;
  continue_ = nullptr;
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(24, 0, 24, 24);
  if (step == OnboardingStep::welcome) {
    layout->addStretch();
    body_ = makeBody(step);
    layout->addWidget(body_);
    layout->addStretch();
    continue_ = capsuleButton("Get Started", true, {130, 40});
    footer->addStretch();
    footer->addWidget(continue_);
    footer->addStretch();
  } else {
    title_ = new QLabel(QString::fromStdString(app::OnboardingModel::title(step).value_or("")));
    auto font = title_->font();
    font.setPixelSize(20);
    font.setBold(true);
    title_->setFont(font);
    title_->setContentsMargins(48, 68, 48, 12);
    layout->addWidget(title_);
    body_ = makeBody(step);
    body_->setContentsMargins(48, 0, 48, 0);
    layout->addWidget(body_, 1);
    back_ = capsuleButton("Back", false, {120, 40});
    footer->addWidget(back_);
    footer->addStretch();
    continue_ = capsuleButton(model_.showsContinue() ? "Continue" : "Finish", true, {120, 40});
    footer->addWidget(continue_);
    connect(back_, &QPushButton::clicked, this, [this] { model_.back(); });
  }
  const bool finishes = step != OnboardingStep::welcome && !model_.showsContinue();
  connect(continue_, &QPushButton::clicked, this, [this, finishes] { finishes ? model_.finish() : model_.next(); });
  layout->addLayout(footer);
  if (step == OnboardingStep::firstRecording && shownStep_ != step) practice_.begin();
  shownStep_ = step;
  updateFooter();
}

void OnboardingRootWidget::updateFooter() {
  if (back_) back_->setVisible(model_.canGoBack());
  if (continue_ && model_.step() != OnboardingStep::welcome) continue_->setEnabled(model_.canContinue());
  if (practicePage_) practicePage_->update();
  if (hotkeyStep_) hotkeyStep_->reload();
}

OnboardingWindowController::OnboardingWindowController(app::OnboardingStep startingStep, app::OnboardingFlow flow,
                                                       OnboardingWindowDependencies deps,
                                                       std::function<void()> onCancel)
    : onCancel_(std::move(onCancel)), scheduler_(deps.scheduler ? deps.scheduler : &platform::mainScheduler()) {
  window_ = std::make_unique<OnboardingWindow>();
  parlyCenterOnMainScreen(window_.get());
  practice_ = std::make_unique<app::FirstRecordingPracticeController>(std::move(deps.practice));
  deps.model.practice = practice_.get();
  auto* registry = deps.model.registry;
  model_ = std::make_unique<app::OnboardingModel>(startingStep, std::move(flow), std::move(deps.model));
  window_->onClose = [this] { windowWillClose(); };
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  root_ = new OnboardingRootWidget(*model_, *practice_, *scheduler_, nullptr, registry);
  layout->addWidget(root_);
  model_->onStepChanged = [this](app::OnboardingStep, bool) { root_->rebuild(); };
  model_->onChanged = [this] {
    if (root_) root_->updateFooter();
  };
  practice_->onChanged = [this] {
    if (root_) root_->updateFooter();
  };
  activation_ = QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, window_.get(),
                                 [this](Qt::ApplicationState state) {
                                   if (state == Qt::ApplicationActive) model_->applicationBecameActive();
                                 });
  model_->appear();
}

OnboardingWindowController::~OnboardingWindowController() {
  QObject::disconnect(activation_);
  model_->onStepChanged = nullptr;
  model_->onChanged = nullptr;
  practice_->onChanged = nullptr;
  window_->onClose = nullptr;
  root_ = nullptr;
  window_.reset();
}

void OnboardingWindowController::showWindow() {
  parlyCenterAndFocus(window_.get(), *scheduler_);
}

void OnboardingWindowController::windowWillClose() {
  practice_->stop(completed_ ? "window-complete" : "window-close");
  if (!completed_ && onCancel_) onCancel_();
}

}  // namespace parly::ui
