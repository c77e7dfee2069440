// The input monitor on an X11 desktop: XInput 2 raw events (keys, buttons, and motion while a
// button is held or the hover wants it) selected on the root window over an Xlib connection of its
// own, read on the main thread through a socket notifier. Raw events are copies: nothing is taken
// from or changed for the application that receives the input.
#pragma once

#include <QObject>

#include <memory>

#include "parly_platform/clock.h"
#include "parly_platform/input_monitor/input_monitor.h"

namespace parly::platform {

class X11InputMonitor final : public QObject, public IInputMonitor {
  Q_OBJECT

 public:
  // Opens the display named by DISPLAY (none in a Wayland session). The clock ages the echo queue
  // and must outlive the monitor.
  explicit X11InputMonitor(const IClock& clock = systemClock());
  ~X11InputMonitor() override;

  std::expected<InputListenerId, InputMonitorUnavailable> addListener(
      std::function<void(const InputEvent&)> listener) override;
  void removeListener(InputListenerId id) override;
  void setMotionWanted(bool wanted) override;
  bool anyButtonPressed() const override;
  void noteOwnKeyEvent(unsigned keycode, bool pressed) override;
  // An X11 display with XInput 2.
  bool watchesUserInput() const override;

  // Reads and handles every event the connection holds; the notifier calls it.
  void processEvents();
  // Tests only: waits until the server has answered every request so far, then handles the events.
  void syncForTesting();
  // Whether raw motion is selected now.
  bool motionSelected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parly::platform
