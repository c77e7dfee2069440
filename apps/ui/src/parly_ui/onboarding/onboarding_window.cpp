/*
 * Shows the onboarding model's current step as a page of title, body and footer, and ties that
 * page to the model, the practice recording and the window. The controller builds the window, the
 * practice, the model and the root widget in that order, then routes the model's callbacks to the
 * root. A footer button only calls the model; the model's step change comes back as rebuild(),
 * which replaces the whole page, while smaller changes arrive as updateFooter(). Closing the
 * window stops the practice and shuts the model down.
 */
#include "parly_ui/onboarding/onboarding_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWindow>

#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/hotkeys/session_shortcut_guidance.h"
#include "parly_ui/kit/accessibility.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/kit/shortcut_recorder.h"
#include "parly_ui/onboarding/accessibility_step.h"
#include "parly_ui/onboarding/first_recording_views.h"
#include "parly_ui/onboarding/hotkey_step.h"
#include "parly_ui/onboarding/microphone_step.h"
#include "parly_ui/onboarding/model_setup_step.h"
#include "parly_ui/onboarding/onboarding_support.h"
#include "parly_ui/onboarding/welcome_artwork.h"
#include "parly_ui/onboarding/welcome_content.h"
#include "parly_ui/onboarding/wink_character.h"
#include "parly_ui/panels/window_centring.h"

namespace parly::ui {

using app::OnboardingStep;

namespace {

const QColor kAccent = QColor::fromRgbF(1.0, 0.15, 0.6);

// The button has no parent yet, so the caller must put it in a layout. The corner radius is half
// the height, which makes the ends round: a height of 40 gives 20.
QPushButton* capsuleButton(const QString& text, bool prominent, QSize size) {
  auto* b = new QPushButton(text);
  b->setFixedSize(size);
  auto font = b->font();
  font.setPointSizeF(Theme::points(15));
  b->setFont(font);
  // White on the accent at 4.5:1; the keyboard's focus a ring in the text colour.
  const QColor fill = Theme::fillUnderWhiteText(kAccent);
  b->setStyleSheet(prominent ? QString("QPushButton{border-radius:%1px;background:%2;color:white;}"
                                       "QPushButton:disabled{background:%3;color:palette(mid);}"
                                       "QPushButton:focus{border:2px solid palette(window-text);}")
                                   .arg(size.height() / 2)
                                   .arg(fill.name(), kAccent.lighter(160).name())
                             : QString("QPushButton{border-radius:%1px;border:1px solid palette(mid);}"
                                       "QPushButton:focus{border:2px solid palette(window-text);}")
                                   .arg(size.height() / 2));
  return b;
}

QLabel* secondaryText(const QString& text) {
  auto* l = new QLabel(text);
  auto font = l->font();
  font.setPointSizeF(Theme::points(15));
  l->setFont(font);
  l->setWordWrap(true);
  l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

}  // namespace

QString exitStepText(bool trayAvailable) {
  return QString(trayAvailable ? "Parly lives in your system tray, on the panel. "
                               : "Parly lives in its small Parly window. ") +
         "Press your shortcut from any app to transcribe. Text drops into your focused field.";
}

OnboardingWindow::OnboardingWindow() : background_(new WindowBackgroundMaterial(this)) {
  installAccessibleRoles();
  Theme::keepSecondaryTextReadable();
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  // The designed size; on a screen too short for it (a 1000-pixel screen at scale 2 leaves 500
  // points), as tall as the screen leaves room for under a title bar: the pages' spacers give way.
  int height = kHeight;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    constexpr int kTitleBarAllowance = 32;
    // An available height of 500 gives 468, and 1000 gives the designed 505. The floor of 400 wins
    // on still shorter screens, where the window may then be taller than the room there is.
    height = std::min(height, std::max(400, screen->availableGeometry().height() - kTitleBarAllowance));
  }
  setFixedSize(kWidth, height);
  setWindowTitle("Parly");
  background_->setGeometry(rect());
  // The material is a child widget like the page, so it has to be lowest in the stack or it would
  // cover the content.
  background_->lower();
}

void OnboardingWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  background_->setGeometry(rect());
  background_->lower();
}

void OnboardingWindow::paintEvent(QPaintEvent*) {
  // The material fills the surface; the window draws its thin outline over it.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath surface;
  // A pen one unit wide is centred on its path, so the half-unit inset keeps the whole line inside
  // the widget instead of clipping its outer half.
  surface.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), WindowBackgroundMaterial::kCornerRadius,
                         WindowBackgroundMaterial::kCornerRadius);
  auto outline = palette().color(QPalette::WindowText);
  outline.setAlphaF(0.1);
  p.setPen(QPen(outline, 1));
  p.drawPath(surface);
}

void OnboardingWindow::mousePressEvent(QMouseEvent* event) {
  // The window handle is null until the native window exists. Presses that a child widget accepts,
  // such as those on a button, do not arrive here and so do not drag the window.
  if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QWidget::mousePressEvent(event);
}

// The handler runs before the close is accepted and has no way to refuse it.
void OnboardingWindow::closeEvent(QCloseEvent* event) {
  if (onClose) onClose();
  event->accept();
}

// The model, practice, scheduler and clock are held by reference, so they must outlive this
// widget. A null clock means the system clock, and an unset session means this process's own.
OnboardingRootWidget::OnboardingRootWidget(app::OnboardingModel& model, app::FirstRecordingPracticeController& practice,
                                           platform::IScheduler& scheduler, QWidget* parent,
                                           platform::IShortcutRegistry* registry, const platform::IClock* clock,
                                           std::optional<platform::SessionBackends> session)
    : QWidget(parent),
      model_(model),
      practice_(practice),
      scheduler_(scheduler),
      registry_(registry),
      clock_(clock ? *clock : platform::systemClock()),
      session_(session ? *session : platform::shortcutSessionBackends()) {
  // The artwork has to be registered before rebuild() below, since a welcome page looks its hands
  // up by name while it is built.
  registerOnboardingArtwork();
  // Enter is the page's default button (Continue, Get Started, Finish) wherever the focus is,
  // except on another button, which Enter presses instead.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* enter = new QShortcut(QKeySequence(key), this);
    enter->setContext(Qt::WidgetWithChildrenShortcut);
    connect(enter, &QShortcut::activated, this, [this] {
      auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
      // With the focus on the main button itself the code falls through to triggerDefaultButton(),
      // which leads to the same click. A focused button outside this widget is not pressed.
      if (focused && focused != continue_ && isAncestorOf(focused)) {
        focused->click();
        return;
      }
      triggerDefaultButton();
    });
  }
  new QVBoxLayout(this);
  layout()->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

// Tries three sources in order: the preset's phrase, the combination in the registry, then the key
// code and modifiers stored in the entry. The stored pair counts only when both values are
// present.
std::optional<QString> OnboardingRootWidget::configuredShortcutLabel() const {
  const auto preset = model_.selectedOnboardingHotkeyPreset();
  // These two presets have no phrase of their own, so both go on to look for a recorded
  // combination.
  if (preset != app::HotkeyPreset::custom && preset != app::HotkeyPreset::clear) {
    return QString::fromStdString(app::onboarding_shortcuts::presetLabel(preset));
  }
  // A recorded combination: as the shortcut registry holds it, else as the entry stores it.
  std::optional<platform::RecordedShortcut> recorded;
  if (registry_)
    recorded = registry_->shortcut(app::onboarding_shortcuts::recorderName(std::string(app::kInsertShortcutId)));
  const auto& entry = model_.hotkeyEntry();
  if (!recorded && entry.carbonKeyCode && entry.carbonModifiers) {
    recorded = platform::RecordedShortcut{*entry.carbonKeyCode, static_cast<std::uint32_t>(*entry.carbonModifiers)};
  }
  if (!recorded) return std::nullopt;
  const QString text = shortcutDisplayText(*recorded).trimmed();
  // Without this check a combination with no printable text would give an instruction that ends
  // after "Press".
  if (text.isEmpty()) return std::nullopt;
  return "Press " + text;
}

// Creates the step's widget and records it in the matching member, which rebuild() has just reset
// to null. The body is returned without a parent; adding it to the page's layout gives it one.
QWidget* OnboardingRootWidget::makeBody(OnboardingStep step) {
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  switch (step) {
    case OnboardingStep::welcome:
      welcome_ = new WelcomeContent(bundleAppIcon(), welcomeAsset("onboarding-left-hand"),
                                    welcomeAsset("onboarding-right-hand"), scheduler_, clock_);
      v->addWidget(welcome_, 1);
      break;
    case OnboardingStep::hotkey:
      hotkeyStep_ = new HotkeyStepBody(model_, registry_, scheduler_, app::shortcutDelivery(session_));
      v->addWidget(hotkeyStep_);
      break;
    case OnboardingStep::firstRecording: {
      // The shortcut label is read once, as this page is built. A shortcut chosen on another step
      // is picked up because entering this step builds a new page.
      practicePage_ = new FirstRecordingPage(practice_, configuredShortcutLabel(), scheduler_);
      v->addWidget(practicePage_);
      break;
    }
    case OnboardingStep::exit:
      v->addWidget(secondaryText(exitStepText(QSystemTrayIcon::isSystemTrayAvailable())));
      exitContent_ = new ExitContent(scheduler_, clock_);
      v->addWidget(exitContent_, 1);
      break;
    case OnboardingStep::modelDownload:
      modelSetupStep_ = new ModelSetupStep(&model_.modelSetup());
      v->addWidget(modelSetupStep_, 1);
      break;
    case OnboardingStep::microphone:
      microphoneStep_ = new MicrophoneStep(&model_.microphone());
      v->addWidget(microphoneStep_, 1);
      break;
    case OnboardingStep::accessibility:
      accessibilityStep_ = new AccessibilityStep(&model_.accessibility());
      // The note on what the desktop needs is set only when there is one for this session.
      if (const auto needs = app::waylandDesktopNeeds(session_))
        accessibilityStep_->setDesktopNeeds(QString::fromStdString(*needs));
      v->addWidget(accessibilityStep_, 1);
      break;
  }
  return body;
}

// Replaces the page with a new one for the model's current step. shownStep_ still names the
// previous step until near the end, and both the practice's stop and its start depend on comparing
// the two.
void OnboardingRootWidget::rebuild() {
  const auto step = model_.step();
  if (shownStep_ == OnboardingStep::firstRecording && step != OnboardingStep::firstRecording) {
    practice_.stop("view-disappear");
  }
  // The whole page (title, body and footer with its buttons) lives in one widget that goes with
  // the step: no button of an earlier page outlives it.
  if (page_) {
    layout()->removeWidget(page_);
    page_->hide();  // the old step's body stops its polls and animations now
    // A click on this page's own button can be what led here, through the model's step change.
    // Deleting the page at once would destroy the button while it is still emitting clicked, so
    // deletion waits for the event loop.
    page_->deleteLater();
    page_ = nullptr;
  }
  // These point into the page that is going away. updateFooter() uses null to tell which controls
  // the current step has, so a stale pointer here would be followed after its widget is deleted.
  practicePage_ = nullptr;
  hotkeyStep_ = nullptr;
  modelSetupStep_ = nullptr;
  microphoneStep_ = nullptr;
  accessibilityStep_ = nullptr;
  welcome_ = nullptr;
  exitContent_ = nullptr;
  title_ = nullptr;
  back_ = nullptr;
  continue_ = nullptr;
  page_ = new QWidget(this);
  auto* layout = new QVBoxLayout(page_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(24, 0, 24, 24);
  if (step == OnboardingStep::welcome) {
    // The artwork fills the page: its hands lie behind the whole area.
    body_ = makeBody(step);
    layout->addWidget(body_, 1);
    continue_ = capsuleButton("Get &Started", true, {130, 40});
    footer->addStretch();
    footer->addWidget(continue_);
    footer->addStretch();
  } else {
    title_ = new QLabel(QString::fromStdString(app::OnboardingModel::title(step).value_or("")));
    auto font = title_->font();
    font.setPointSizeF(Theme::points(20));
    font.setBold(true);
    title_->setFont(font);
    title_->setContentsMargins(48, 68, 48, 12);
    layout->addWidget(title_);
    body_ = makeBody(step);
    body_->setContentsMargins(48, 0, 48, 0);
    layout->addWidget(body_, 1);
    back_ = capsuleButton("&Back", false, {120, 40});
    footer->addWidget(back_);
    footer->addStretch();
    // Mnemonics: Alt and the underlined letter press the button.
    continue_ = capsuleButton(model_.showsContinue() ? "&Continue" : "&Finish", true, {120, 40});
    footer->addWidget(continue_);
    connect(back_, &QPushButton::clicked, this, [this] { model_.back(); });
  }
  // Fixed when the page is built and captured by value, like the button's label. The welcome page
  // moves on to the next step whatever showsContinue() says.
  const bool finishes = step != OnboardingStep::welcome && !model_.showsContinue();
  connect(continue_, &QPushButton::clicked, this, [this, finishes] { finishes ? model_.finish() : model_.next(); });
  layout->addLayout(footer);
  this->layout()->addWidget(page_);
  page_->show();
  // The practice begins only on entering the step; rebuilding the page while it is already shown
  // leaves a running practice alone. This must come before shownStep_ is updated, or the test
  // could not succeed.
  if (step == OnboardingStep::firstRecording && shownStep_ != step) practice_.begin();
  shownStep_ = step;
  updateFooter();
  settleTabOrder(page_);
  // The keyboard lands on the page's main action, or on its first control while that cannot be
  // used yet; once the page is laid out.
  QPointer<QWidget> page(page_);
  QMetaObject::invokeMethod(
      this,
      [this, page] {
        // Another rebuild may have happened before this queued call runs. The page is then either
        // deleted, which empties the QPointer, or no longer the current one, and the focus is left
        // to the newer page's own call.
        if (!page || page != page_) return;
        QWidget* target = continue_ && continue_->isEnabled() ? continue_ : nullptr;
        // Walks the focus chain from the page and takes the first visible, enabled widget that Tab
        // can reach. The walk ends on leaving the page or on coming round to it, so a page without
        // such a control leaves the focus where it was.
        for (QWidget* w = page->nextInFocusChain(); !target && w != page; w = w->nextInFocusChain()) {
          if (!page->isAncestorOf(w)) break;
          if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) target = w;
        }
        if (target) target->setFocus(Qt::OtherFocusReason);
      },
      Qt::QueuedConnection);
}

void OnboardingRootWidget::triggerDefaultButton() {
  if (continue_ && continue_->isVisible() && continue_->isEnabled()) continue_->click();
}

// Called at the end of each rebuild and on every change the model or the practice reports, so it
// only adjusts existing widgets. The null checks skip controls the current step does not have.
void OnboardingRootWidget::updateFooter() {
  if (back_) back_->setVisible(model_.canGoBack());
  // The welcome page's button is left out and stays enabled, whatever canContinue() returns.
  if (continue_ && model_.step() != OnboardingStep::welcome) continue_->setEnabled(model_.canContinue());
  if (practicePage_) practicePage_->update();
  if (hotkeyStep_) hotkeyStep_->reload();
}

// The order matters here: the model's dependencies need the practice, the root needs both, and the
// callbacks need the root. The dependencies are moved from along the way, so what is needed later
// is read first.
OnboardingWindowController::OnboardingWindowController(app::OnboardingStep startingStep, app::OnboardingFlow flow,
                                                       OnboardingWindowDependencies deps,
                                                       std::function<void()> onCancel)
    : onCancel_(std::move(onCancel)), scheduler_(deps.scheduler ? deps.scheduler : &platform::mainScheduler()) {
  window_ = std::make_unique<OnboardingWindow>();
  parlyCenterOnMainScreen(window_.get());
  practice_ = std::make_unique<app::FirstRecordingPracticeController>(std::move(deps.practice));
  deps.model.practice = practice_.get();
  // Kept now because deps.model is moved into the model below, while the root widget still needs
  // the registry afterwards.
  auto* registry = deps.model.registry;
  // The steps bring this window back to the front after a prompt or the permission assistant.
  auto* scheduler = scheduler_;
  // A focus function supplied by the caller is kept. The default captures the scheduler pointer
  // rather than this controller, so it does not depend on the controller's lifetime.
  if (!deps.model.microphone.focusWindow) {
    deps.model.microphone.focusWindow = [scheduler] { focusOnboardingWindow(*scheduler); };
  }
  if (!deps.model.accessibility.focusWindow) {
    deps.model.accessibility.focusWindow = [scheduler] { focusOnboardingWindow(*scheduler); };
  }
  if (!deps.model.accessibility.scheduler) deps.model.accessibility.scheduler = scheduler_;
  if (!deps.model.modelSetup.scheduler) deps.model.modelSetup.scheduler = scheduler_;
  model_ = std::make_unique<app::OnboardingModel>(startingStep, std::move(flow), std::move(deps.model));
  window_->onClose = [this] { windowWillClose(); };
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  root_ = new OnboardingRootWidget(*model_, *practice_, *scheduler_, nullptr, registry, deps.clock, deps.session);
  // The root is created without a parent; adding it to the window's layout makes the window its
  // owner, so root_ is only a borrowed pointer.
  layout->addWidget(root_);
  model_->onStepChanged = [this](app::OnboardingStep, bool) { root_->rebuild(); };
  model_->onChanged = [this] {
    if (root_) root_->updateFooter();
  };
  practice_->onChanged = [this] {
    if (root_) root_->updateFooter();
  };
  // The window is the connection's context object, so the connection ends with the window even
  // without the explicit disconnect in the destructor.
  activation_ = QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, window_.get(),
                                 [this](Qt::ApplicationState state) {
                                   if (state == Qt::ApplicationActive) model_->applicationBecameActive();
                                 });
  // Comes last so that a change the model reports from here finds the callbacks set and the page
  // built.
  model_->appear();
}

// First cuts every callback that captures this controller, then destroys the window. Nothing can
// therefore call into a half-destroyed controller while the widgets go away.
OnboardingWindowController::~OnboardingWindowController() {
  QObject::disconnect(activation_);
  model_->onStepChanged = nullptr;
  model_->onChanged = nullptr;
  practice_->onChanged = nullptr;
  window_->onClose = nullptr;
  root_ = nullptr;
  // The root widget holds references to the model and the practice, so the window goes before
  // both. They follow in reverse order of declaration, the model first, because it was given a
  // pointer to the practice.
  window_.reset();
}

void OnboardingWindowController::showWindow() {
  parlyCenterAndFocus(window_.get(), *scheduler_);
}

// Runs on each close event of the window. Whoever finishes the onboarding must call
// setCompleted(true) before closing, or the close is treated as a cancellation and onCancel_ is
// called.
void OnboardingWindowController::windowWillClose() {
  practice_->stop(completed_ ? "window-complete" : "window-close");
  // A running model child is ended; a download interrupted so leaves no model behind.
  model_->shutdown();
  if (!completed_ && onCancel_) onCancel_();
}

}  // namespace parly::ui
