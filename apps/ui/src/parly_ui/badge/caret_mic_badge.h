// The dictation's microphone badge: a small accent-coloured pill with a white microphone, in a
// floating panel that never takes focus and lets clicks through. Below the caret it is 22 by 16 with
// "mic"; over a window's corner it takes the anchor's size with "mic.fill" and fades away while the
// pointer is near it. Pop-in and pop-out are a painted scale; their completions and the fades' end
// states run on the scheduler, and a late pop-out completion never hides a newer showing.
#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QImage>
#include <QPropertyAnimation>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "parly_app/live_insert/badge/badge_geometry.h"
#include "parly_app/live_insert/badge/caret_mic_badge_view.h"
#include "parly_platform/clock.h"
#include "parly_platform/input_monitor/input_monitor.h"
#include "parly_ui/panels/floating_panel.h"

namespace parly::wayland {
class OverlaySurface;
}

namespace parly::ui {

// The pill itself: painted at a scale about its centre.
class CaretMicBadgePanel final : public FloatingPanel {
  Q_OBJECT
  Q_PROPERTY(qreal scale READ scale WRITE setScale)

 public:
  explicit CaretMicBadgePanel(QWidget* parent = nullptr);

  qreal scale() const { return scale_; }
  void setScale(qreal scale);
  QColor fill() const { return fill_; }
  void setFill(const QColor& colour);
  QString symbolName() const { return symbol_; }
  qreal symbolPointSize() const { return pointSize_; }
  qreal symbolBox() const { return box_; }
  void setSymbol(const QString& name, qreal pointSize, qreal box);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal scale_ = 1.0;
  QColor fill_;
  QString symbol_ = QStringLiteral("mic");
  qreal pointSize_ = 10;
  qreal box_ = 11;
};

class LiveInsertCaretMicBadge final : public QObject, public app::CaretMicBadgeView {
  Q_OBJECT

 public:
  static constexpr int kAnimationMs = 130;
  static constexpr int kHoverFadeMs = 120;
  static constexpr qreal kPopScale = 0.75;

  // `pointer` gives the motion events of the anchored badge's hover (none: no hover); both outlive
  // the badge.
  explicit LiveInsertCaretMicBadge(platform::IScheduler& scheduler = platform::mainScheduler(),
                                   platform::IInputMonitor* pointer = nullptr, QObject* parent = nullptr);
  ~LiveInsertCaretMicBadge() override;

  void show(const std::optional<app::BadgeRect>& near) override;
  void showAnchored(const app::BadgeRect& over, bool animate) override;
  void hide() override;
  void dismiss() override;
  void setMicrophoneOpen(bool open) override;
  bool microphoneOpen() const { return microphoneOpen_; }

  // The screens in logical pixels, primary first; and the pointer position (QCursor by default).
  void setScreensProvider(std::function<std::vector<app::BadgeScreen>()> provider) { screens_ = std::move(provider); }
  void setPointerProvider(std::function<QPointF()> provider) { pointerPos_ = std::move(provider); }
  static std::vector<app::BadgeScreen> desktopScreens();

  CaretMicBadgePanel* panel() const { return panel_; }
  bool isVisible() const;
  // On Wayland the panel is never a window of its own (a toplevel takes the focus there): its
  // pixels go to a layer-shell surface above the windows that takes no keys, or, where the
  // compositor has none (GNOME) or places windows where the badge cannot follow the field (KWin),
  // no badge is shown.
  bool onOverlay() const { return overlayMode_; }
  bool overlayAvailable() const;
  // True where the badge can be seen: always on X11; on Wayland when the compositor offers the
  // overlay and is not KWin (asked once, here or at the first showing).
  bool shownOnThisDesktop();
  app::BadgeSize currentSize() const { return currentSize_; }
  int animationToken() const { return animationToken_; }
  bool hoverHidden() const { return hoverHidden_; }
  bool hoverMonitorRunning() const { return hoverListener_ != 0; }
  void updateHover();

 private:
  void layout(app::BadgeSize size, app::BadgePoint origin, bool animate);
  void setIcon(const QString& name, qreal pointSize, qreal box);
  void applyMicrophoneLook();
  void addPopIn();
  void startHoverMonitor();
  void stopHoverMonitor();
  void animateOpacity(qreal to, int ms, std::function<void()> done = {});
  void animateScale(qreal from, qreal to, QEasingCurve curve);
  void cancelCompletion();
  bool onOwnThread(std::function<void()> call);
  // The screens the badge is kept inside: on the overlay each from its own corner.
  std::vector<app::BadgeScreen> placementScreens() const;
  void present();
  void probeOverlay();
  void conceal();
  void renderOverlay();

  platform::IScheduler& scheduler_;
  platform::IInputMonitor* pointer_;
  std::function<std::vector<app::BadgeScreen>()> screens_;
  std::function<QPointF()> pointerPos_;

  app::BadgeSize currentSize_ = app::kCaretBadgeSize;
  QPointer<CaretMicBadgePanel> panel_;
  QPointer<QPropertyAnimation> scaleAnimation_;
  QPointer<QPropertyAnimation> opacityAnimation_;
  bool popOutRunning_ = false;
  platform::TimerId scaleDone_ = 0;
  platform::TimerId opacityDone_ = 0;
  platform::InputListenerId hoverListener_ = 0;
  bool hoverHidden_ = false;
  int animationToken_ = 0;
  bool microphoneOpen_ = true;
  bool overlayMode_ = false;
  bool overlayShown_ = false;
  bool overlayTried_ = false;
  std::unique_ptr<wayland::OverlaySurface> overlay_;
  QTimer overlayFrames_;
  QImage overlayLast_;
  QPoint overlayLastAt_;
};

}  // namespace parly::ui
