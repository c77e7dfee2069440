// The onboarding's Automation step as state: whether Parly may watch its shortcut and type into
// other applications on this desktop, the Grant action that presents the permission assistant, and
// the trust poll every 0.15 s until it is granted. A desktop without X11 can never grant it: the
// step says so and lets the user go on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include "parly_platform/clock.h"
#include "parly_platform/permissions/permissions.h"

namespace parly::app {

struct AccessibilityStepServices {
  const platform::IPermissions* permissions = nullptr;
  std::function<void()> presentAssistant;  // the Accessibility panel of the permission assistant
  std::function<void()> dismissAssistant;
  std::function<void()> focusWindow;  // the onboarding window's refocus
  std::function<bool()> stepShown;    // the current step is still this one
  platform::IScheduler* scheduler = nullptr;
};

class AccessibilityStepModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPollInterval{150};

  explicit AccessibilityStepModel(AccessibilityStepServices services, QObject* parent = nullptr);
  ~AccessibilityStepModel() override;

  bool accessibilityGranted() const { return granted_; }
  std::optional<platform::AccessibilityProblem> problem() const { return problem_; }
  bool polling() const { return pollTimer_ != 0; }
  // Continue: trusted, or a desktop that can never be (it would trap the user otherwise).
  bool allowsContinue() const;
  // The plain line under the row; empty when trusted.
  QString explanation() const;

  // Reads the trust again (entering the step, the application becoming active).
  void refresh();
  void bodyShown();
  void bodyHidden();
  void grant();
  void dismissAssistant();
  void startAccessibilityPolling();

 signals:
  void changed();

 private:
  void check();
  void pollTick();

  AccessibilityStepServices services_;
  bool granted_ = false;
  std::optional<platform::AccessibilityProblem> problem_;
  platform::TimerId pollTimer_ = 0;
};

}  // namespace parly::app
