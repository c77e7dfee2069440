// The onboarding's Automation step: whether Parly may watch its shortcut and type into other
// applications on this desktop, the Grant action that presents the permission assistant, and the
// trust poll every 0.15 s until it is granted. A desktop without X11 can never grant it: the step
// says so and lets the user go on. Also the permission rows' shared look.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "parly_app/onboarding/accessibility_step_model.h"
#include "parly_platform/clock.h"
#include "parly_platform/permissions/permissions.h"

class QLabel;
class QPushButton;
class QHBoxLayout;
class QProgressBar;
class QGraphicsOpacityEffect;

namespace parly::ui {

// A row of the permission steps: title and subtitle on the left, a control on the right, on a
// rounded fill of the text colour at 4 %; half transparent while disabled.
class PermissionRowFrame : public QWidget {
  Q_OBJECT

 public:
  PermissionRowFrame(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  void setTrailing(QWidget* control);
  void setDimmed(bool dimmed);
  bool dimmed() const { return dimmed_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QHBoxLayout* layout_;
  QWidget* trailing_ = nullptr;
  QGraphicsOpacityEffect* opacity_;
  bool dimmed_ = false;
};

// The trailing control of a permission row: a busy indicator while checking, "Granted" (always
// disabled) or "Grant"; "Not available" (disabled) where the desktop cannot grant at all.
class PermissionControl : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { grant, checking, granted, unavailable };
  explicit PermissionControl(QWidget* parent = nullptr);
  void setMode(Mode mode, bool disabled = false);
  Mode mode() const { return mode_; }
  QPushButton* button() const { return button_; }
  QProgressBar* busy() const { return busy_; }

 signals:
  void grantClicked();

 private:
  Mode mode_ = Mode::grant;
  QPushButton* button_;
  QProgressBar* busy_;
};

// A permission row whose control grants: the Accessibility and the Microphone Access rows.
class PermissionGrantRow : public PermissionRowFrame {
  Q_OBJECT

 public:
  PermissionGrantRow(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  void update(bool granted, bool checking, bool disabled, bool unavailable = false);
  PermissionControl* control() const { return control_; }

 signals:
  void action();

 private:
  PermissionControl* control_;
};

// The shared permission assistant's Accessibility panel for this application: present, dismiss.
std::pair<std::function<void()>, std::function<void()>> sharedAccessibilityAssistant();

using app::AccessibilityStepModel;
using app::AccessibilityStepServices;

class AccessibilityStep : public QWidget {
  Q_OBJECT

 public:
  explicit AccessibilityStep(AccessibilityStepModel* model, QWidget* parent = nullptr);
  PermissionGrantRow* row() const { return row_; }
  QLabel* explanationLabel() const { return explanation_; }
  // What this desktop needs, shown under the row (the Wayland desktops' own items); empty: hidden.
  void setDesktopNeeds(const QString& text);
  QLabel* desktopNeedsLabel() const { return needs_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void sync();

  QPointer<AccessibilityStepModel> model_;
  PermissionGrantRow* row_;
  QLabel* explanation_;
  QLabel* needs_;
};

}  // namespace parly::ui
