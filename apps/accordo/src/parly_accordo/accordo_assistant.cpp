// The assistant's presentation: pane opening, the 0.15 s tracking and the guide's four states.
#include "parly_accordo/accordo_assistant.h"

#include <QMetaObject>
#include <QPointer>

#include "parly_accordo/internal/overlay_window_controller.h"

namespace parly::accordo {

namespace {

constexpr std::chrono::milliseconds kTrackingInterval{150};

AccordoServices& sharedServices() {
  static AccordoServices services;
  return services;
}

AccordoAssistant*& sharedInstance() {
  static AccordoAssistant* instance = nullptr;
  return instance;
}

}  // namespace

AccordoAssistant& AccordoAssistant::shared() {
  AccordoAssistant*& instance = sharedInstance();
  // Never deleted: the assistant lives as long as the process, and its guide must not outlive
  // the application object in a static destructor.
  if (!instance) instance = new AccordoAssistant(sharedServices());
  return *instance;
}

void AccordoAssistant::setUpShared(AccordoServices services) {
  sharedServices() = services;
  if (AccordoAssistant* instance = sharedInstance()) {
    instance->dismiss();
    instance->setServices(std::move(services));
  }
}

AccordoAssistant::AccordoAssistant(AccordoServices services) {
  setServices(std::move(services));
}

AccordoAssistant::~AccordoAssistant() {
  dismiss();
}

void AccordoAssistant::setServices(AccordoServices services) {
  services_ = services.withDefaults();
}

AccordoAssistant::State AccordoAssistant::state() const {
  if (!overlayController_) return State::idle;
  if (!didPresentCurrentOverlay_) return State::waiting;
  return overlayController_->state() == OverlayWindowController::State::hidden ? State::away : State::shown;
}

void AccordoAssistant::present(AccordoPanel panel, const AccordoHostApp& hostApp,
                               std::optional<QRectF> sourceFrameInScreen) {
  activePanel_ = panel;
  pendingSourceFrameInScreen_ = sourceFrameInScreen;
  didPresentCurrentOverlay_ = false;

  // A guide left by an earlier presentation is closed, not just dropped, so none stays on screen.
  releaseOverlay();
  QPointer<AccordoAssistant> self(this);
  overlayController_ = std::make_unique<OverlayWindowController>(
      hostApp, panel,
      [self] {
        if (self) self->dismiss();
      },
      services_.clock);

  services_.paneOpener->open(panel);
  startTracking();
}

void AccordoAssistant::queueRefresh() {
  QPointer<AccordoAssistant> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) self->refreshPosition();
      },
      Qt::QueuedConnection);
}

void AccordoAssistant::startTracking() {
  if (trackingTimer_ != 0) services_.clock->stop(trackingTimer_);
  QPointer<AccordoAssistant> self(this);
  trackingTimer_ = services_.clock->startRepeating(kTrackingInterval, [self] {
    if (self) self->queueRefresh();
  });

  if (activationObserver_) services_.activations->removeObserver(*activationObserver_);
  activationObserver_ = services_.activations->addObserver([self] {
    if (self) self->queueRefresh();
  });

  refreshPosition();
}

void AccordoAssistant::refreshPosition() {
  const std::optional<SettingsWindowSnapshot> snapshot = services_.locator->frontmostWindow();
  if (!snapshot) {
    if (overlayController_) overlayController_->hide();
    return;
  }
  if (!didPresentCurrentOverlay_) {
    if (overlayController_) {
      overlayController_->present(pendingSourceFrameInScreen_, snapshot->frame, snapshot->visibleFrame);
    }
    didPresentCurrentOverlay_ = true;
    return;
  }
  if (overlayController_) overlayController_->reposition(snapshot->frame, snapshot->visibleFrame);
}

void AccordoAssistant::releaseOverlay() {
  if (!overlayController_) return;
  overlayController_->close();
  // The back button's press may be what dismisses: the guide goes once that press is handled.
  overlayController_.release()->deleteLater();
}

void AccordoAssistant::dismiss() {
  if (trackingTimer_ != 0) services_.clock->stop(trackingTimer_);
  trackingTimer_ = 0;
  if (activationObserver_) {
    services_.activations->removeObserver(*activationObserver_);
    activationObserver_.reset();
  }
  releaseOverlay();
  activePanel_.reset();
  pendingSourceFrameInScreen_.reset();
  didPresentCurrentOverlay_ = false;
}

}  // namespace parly::accordo
