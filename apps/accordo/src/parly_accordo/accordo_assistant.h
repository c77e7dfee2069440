// The permission assistant: opens the privacy pane the user is to grant the application in, then
// keeps a small drag guide docked below the system settings window while that window is in front.
// One shared instance for the process; its desktop services are handed in when it is set up.
#pragma once

#include <QObject>
#include <QRectF>

#include <memory>
#include <optional>

#include "parly_accordo/accordo_host_app.h"
#include "parly_accordo/accordo_panel.h"
#include "parly_accordo/accordo_platform.h"

namespace parly::accordo {

class OverlayWindowController;

class AccordoAssistant final : public QObject {
  Q_OBJECT
 public:
  // Idle: nothing presented. Waiting: the guide exists but no settings window was found yet.
  // Shown: the guide follows the settings window. Away: the settings window left the front.
  enum class State { idle, waiting, shown, away };

  // The shared instance, created on first use with the services last set up (Linux defaults
  // until then) and kept for the life of the process.
  static AccordoAssistant& shared();
  // Sets the services of the shared instance; a presentation still running is dismissed first.
  static void setUpShared(AccordoServices services);

  explicit AccordoAssistant(AccordoServices services = {});
  ~AccordoAssistant() override;

  // Opens the pane and starts tracking; the guide shows on the first pass that finds the settings
  // window, flying in from `sourceFrameInScreen` (bottom-left origin, y up) when one is given.
  // A presentation already running is replaced.
  void present(AccordoPanel panel, const AccordoHostApp& hostApp, std::optional<QRectF> sourceFrameInScreen = {});
  // Stops tracking, closes the guide and forgets the presentation; harmless when idle.
  void dismiss();

  State state() const;
  std::optional<AccordoPanel> activePanel() const { return activePanel_; }
  // The guide of the current presentation; internal to the module.
  OverlayWindowController* overlayController() const { return overlayController_.get(); }

  // One tracking pass now; the timer and the activation notices queue these.
  void refreshPosition();

 private:
  void startTracking();
  void setServices(AccordoServices services);
  void queueRefresh();
  void releaseOverlay();

  AccordoServices services_;
  std::unique_ptr<OverlayWindowController> overlayController_;
  AccordoClock::TimerId trackingTimer_ = 0;
  std::optional<ActivationNotices::ObserverId> activationObserver_;
  std::optional<AccordoPanel> activePanel_;
  std::optional<QRectF> pendingSourceFrameInScreen_;
  bool didPresentCurrentOverlay_ = false;
};

}  // namespace parly::accordo
