// The guide that docks below the system settings window: a frameless panel that never takes the
// focus, with an arrow, the instruction, a back button and the application row, and a launch that
// flies it in from a source rectangle. Internal to the permission assistant.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "parly_accordo/accordo_host_app.h"
#include "parly_accordo/accordo_panel.h"
#include "parly_accordo/accordo_platform.h"
#include "parly_accordo/internal/app_drag_source_view.h"
#include "parly_accordo/internal/overlay_geometry.h"

namespace parly::accordo {

// "Drag <name> to the list above to allow <pane title>".
QString overlayInstruction(const AccordoHostApp& hostApp, AccordoPanel panel);

// The guide's window: on top, frameless, never focused and never activating the application, yet
// taking the mouse so the row can be dragged.
class PassiveOverlayPanel final : public QWidget {
  Q_OBJECT
 public:
  PassiveOverlayPanel();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// The chevron of the back button, drawn by the module itself.
class OverlayBackButton final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit OverlayBackButton(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The round tile behind the back button.
class OverlayBackChrome final : public QWidget {
  Q_OBJECT
 public:
  explicit OverlayBackChrome(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The upward arrow pointing at the pane's list.
class OverlayArrowView final : public QWidget {
  Q_OBJECT
 public:
  explicit OverlayArrowView(QWidget* parent) : QWidget(parent) {}
  static QColor arrowColor();

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The panel's content: the painted backdrop and, on it, the back chrome with its button, the
// arrow, the one-line instruction and the drag row, at the fixed places of a 530 x 109 view.
class OverlayContentView final : public QWidget {
  Q_OBJECT
 public:
  OverlayContentView(std::function<void()> onBack, QWidget* parent);
  void setup(const AccordoHostApp& hostApp, AccordoPanel panel);
  void backPressed();

  OverlayBackChrome* backChrome() const { return backChrome_; }
  OverlayBackButton* backButton() const { return backButton_; }
  OverlayArrowView* arrow() const { return arrow_; }
  QLabel* instruction() const { return instruction_; }
  // The whole instruction; the label shows it cut at the tail when it does not fit.
  QString instructionText() const { return instructionText_; }
  AppDragSourceView* dragRow() const { return dragRow_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateInstructionColour();

  std::function<void()> onBack_;
  OverlayBackChrome* backChrome_ = nullptr;
  OverlayBackButton* backButton_ = nullptr;
  OverlayArrowView* arrow_ = nullptr;
  QLabel* instruction_ = nullptr;
  QString instructionText_;
  AppDragSourceView* dragRow_ = nullptr;
};

class OverlayWindowController final : public QObject {
  Q_OBJECT
 public:
  enum class State { hidden, launching, docked, closed };

  // Builds the hidden panel and its content; `onBack` runs when the back button is pressed.
  OverlayWindowController(const AccordoHostApp& hostApp, AccordoPanel panel, std::function<void()> onBack,
                          std::shared_ptr<AccordoClock> clock);
  ~OverlayWindowController() override;

  // Shows the guide at its docked place, flying in from `from` when it is given and not empty.
  void present(std::optional<QRectF> from, const QRectF& settingsFrame, const QRectF& visibleFrame);
  // Docks the guide for a new settings frame and brings it to the front; during a launch only the
  // launch's end point moves.
  void reposition(const QRectF& settingsFrame, const QRectF& visibleFrame);
  // Orders the guide out and stops a launch; alpha and size stay as they are.
  void hide();
  // Stops a launch, orders the guide out and closes its window for good.
  void close();
  // One frame of the launch: on the spring's curve, or at the end once its time is up.
  void stepLaunchAnimation();

  State state() const;
  bool isAnimatingLaunch() const { return isAnimatingLaunch_; }
  // The window's frame and alpha as last set (bottom-left origin, y up).
  QRectF frame() const { return frame_; }
  double alpha() const { return alpha_; }
  QRectF launchFromFrame() const { return launchFromFrame_; }
  QRectF launchToFrame() const { return launchToFrame_; }
  bool hasDisplayLink() const { return launchDisplayLink_ != 0; }
  PassiveOverlayPanel* window() const { return window_; }
  OverlayContentView* contentView() const { return contentView_; }

 private:
  void setFrame(const QRectF& frame, bool displayNow);
  void setAlpha(double alpha);
  void orderFrontRegardless();
  void stopDisplayLink();

  const QSizeF windowSize_ = kOverlaySize;
  const double launchAnimationDuration_ = kLaunchAnimationDuration;
  const double launchAnimationResponse_ = kLaunchAnimationResponse;
  const double launchAnimationDampingFraction_ = kLaunchAnimationDampingFraction;
  const double initialAlpha_ = kLaunchInitialAlpha;
  AccordoClock::TimerId launchDisplayLink_ = 0;
  double launchStartTime_ = 0;
  QRectF launchFromFrame_;
  QRectF launchToFrame_;
  bool isAnimatingLaunch_ = false;

  std::shared_ptr<AccordoClock> clock_;
  QPointer<PassiveOverlayPanel> window_;
  QPointer<OverlayContentView> contentView_;
  QRectF frame_;
  double alpha_ = 1;
  bool closed_ = false;
};

}  // namespace parly::accordo
