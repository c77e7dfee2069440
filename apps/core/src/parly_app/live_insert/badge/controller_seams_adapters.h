// The badge and input side as the live-insert controller's seams: its caret badge places through
// the coordinator's placement decision, and its input-monitor factory builds the desktop's monitor.
#pragma once

#include "parly_app/live_insert/badge/badge_coordinator.h"
#include "parly_app/live_insert/controller/controller_seams.h"

namespace parly::app {

class CoordinatedCaretBadge final : public CaretBadge {
 public:
  explicit CoordinatedCaretBadge(LiveInsertBadgeCoordinator& coordinator) : coordinator_(coordinator) {}
  void showAtCurrentCaret() override { coordinator_.showCaretMicBadgeAtCurrentCaret(true); }
  void dismiss() override {
    coordinator_.cancelCaretMicBadgeReappear();
    coordinator_.badge().dismiss();
  }

 private:
  LiveInsertBadgeCoordinator& coordinator_;
};

// Monitors over the desktop's input events; nothing (logged) where it has none. A mouse-up has no
// kind of the controller's and is not handed over; `log`, `monitor` and `scheduler` outlive the
// factory's monitors.
LiveInsertInputMonitorFactory makeLiveInsertInputMonitorFactory(FileLogWriter& log, platform::IInputMonitor* monitor,
                                                                platform::IScheduler& scheduler,
                                                                std::function<std::string()> sessionID);

}  // namespace parly::app
