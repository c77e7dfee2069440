#include "parly_app/onboarding/accessibility_step_model.h"

#include <utility>

namespace parly::app {

AccessibilityStepModel::AccessibilityStepModel(AccessibilityStepServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  if (!services_.scheduler) services_.scheduler = &platform::mainScheduler();
}

AccessibilityStepModel::~AccessibilityStepModel() {
  if (pollTimer_) services_.scheduler->cancel(pollTimer_);
}

bool AccessibilityStepModel::allowsContinue() const {
  return granted_ || problem_ == platform::AccessibilityProblem::noX11Desktop;
}

QString AccessibilityStepModel::explanation() const {
  if (!problem_) return {};
  switch (*problem_) {
    case platform::AccessibilityProblem::noX11Desktop:
      return "This desktop has no X11 display. Parly's shortcuts and its typing into other applications need X11, so "
             "they do not work here.";
    case platform::AccessibilityProblem::noAccessibilityBus:
      return "The accessibility bus is not running. Install at-spi2-core or turn on accessibility in the desktop's "
             "settings.";
    default:
      return QString::fromUtf8(platform::describe(*problem_).data(),
                               static_cast<qsizetype>(platform::describe(*problem_).size()));
  }
}

void AccessibilityStepModel::check() {
  const auto trust = services_.permissions->accessibilityTrust();
  granted_ = trust.trusted();
  problem_ = trust.problem;
}

void AccessibilityStepModel::refresh() {
  check();
  emit changed();
}

void AccessibilityStepModel::bodyShown() {
  check();
  if (granted_ && services_.dismissAssistant) services_.dismissAssistant();
  emit changed();
  startAccessibilityPolling();
}

void AccessibilityStepModel::bodyHidden() {
  if (pollTimer_) services_.scheduler->cancel(pollTimer_);
  pollTimer_ = 0;
  if (services_.dismissAssistant) services_.dismissAssistant();
}

void AccessibilityStepModel::dismissAssistant() {
  if (services_.dismissAssistant) services_.dismissAssistant();
}

void AccessibilityStepModel::grant() {
  if (services_.presentAssistant) services_.presentAssistant();
  startAccessibilityPolling();
}

void AccessibilityStepModel::startAccessibilityPolling() {
  if (pollTimer_) return;
  pollTimer_ = services_.scheduler->schedule(kPollInterval, [this] { pollTick(); });
}

void AccessibilityStepModel::pollTick() {
  pollTimer_ = 0;
  if (services_.stepShown && !services_.stepShown()) return;
  const bool before = granted_;
  check();
  emit changed();
  if (granted_) {
    if (services_.dismissAssistant) services_.dismissAssistant();
    if (!before && services_.focusWindow) services_.focusWindow();
    return;
  }
  pollTimer_ = services_.scheduler->schedule(kPollInterval, [this] { pollTick(); });
}

}  // namespace parly::app
