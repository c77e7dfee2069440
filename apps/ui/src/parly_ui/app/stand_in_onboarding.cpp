// The stand-in onboarding window.
#include "parly_ui/app/stand_in_onboarding.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "parly_ui/panels/window_centring.h"

namespace parly::ui {

namespace {
// The switch has no default, so a value outside the enumeration gets an empty title.
const char* stepTitle(app::OnboardingStep step) {
  switch (step) {
    case app::OnboardingStep::welcome:
      return "Welcome";
    case app::OnboardingStep::hotkey:
      return "Shortcut";
    case app::OnboardingStep::modelDownload:
      return "Speech model";
    case app::OnboardingStep::microphone:
      return "Microphone";
    case app::OnboardingStep::accessibility:
      return "Accessibility";
    case app::OnboardingStep::firstRecording:
      return "First recording";
    case app::OnboardingStep::exit:
      return "Done";
  }
  return "";
}
}  // namespace

class StandInOnboarding::Window : public QWidget {
 public:
  explicit Window(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  // The base class handles the event first; the owner hears of it afterwards, whether the user or
  // close() closed the window.
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (onClose_) onClose_();
  }
  std::function<void()> onClose_;
};

StandInOnboarding::StandInOnboarding(const app::OnboardingLaunch& launch, app::OnboardingActions actions,
                                     std::function<void()> storeCompleted)
    : actions_(std::move(actions)), storeCompleted_(std::move(storeCompleted)) {
  // Each close of the window ends up here. `completed_` alone tells a finished flow from a
  // cancelled one, so markCompleted() has to come before close(), or the close is reported through
  // onCancel.
  auto* window = new Window([this] {
    stopPractice(completed_ ? "window-complete" : "window-close");
    if (!completed_ && actions_.onCancel) actions_.onCancel();
  });
  window->setWindowTitle(QStringLiteral("Parly"));
  auto* layout = new QVBoxLayout(window);
  for (const auto step : launch.steps) {
    auto* label = new QLabel(QString::fromUtf8(stepTitle(step)), window);
    // Bold marks the step the flow starts from; the list itself is not interactive.
    if (step == launch.startingFrom) {
      auto font = label->font();
      font.setBold(true);
      label->setFont(font);
    }
    layout->addWidget(label);
  }
  auto* finishButton = new QPushButton(QStringLiteral("Finish"), window);
  finishButton->setDefault(true);
  // The window is the connection's context, so the lambda holding `this` is disconnected when the
  // window is deleted.
  QObject::connect(finishButton, &QPushButton::clicked, window, [this] { finish(); });
  layout->addWidget(finishButton);
  window->adjustSize();
  window_ = window;
  parlyCenterAndFocus(window);
}

// Takes the callback away before deleting the window, so destroying the presence cannot report a
// cancel or call into a half-destroyed object. The QPointer is null if the window has already
// gone.
StandInOnboarding::~StandInOnboarding() {
  if (window_) {
    static_cast<Window*>(window_.data())->onClose_ = nullptr;
    delete window_.data();
  }
}

// Goes through the window's close event, so the same callback runs as when the user closes it.
void StandInOnboarding::close() {
  if (window_) window_->close();
}

void StandInOnboarding::stopPractice(const std::string&) {
  // No practice recording in this window.
}

// Stores the completion before announcing it, so whoever handles onComplete finds it recorded. It
// neither sets `completed_` nor closes the window; those are separate calls.
void StandInOnboarding::finish() {
  if (storeCompleted_) storeCompleted_();
  if (actions_.onComplete) actions_.onComplete();
}

}  // namespace parly::ui
