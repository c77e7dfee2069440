// The user-input monitor of one dictation: turns the desktop's raw input into the kinds the
// controller reacts to, and hands each one over on a later turn of the main loop. It is passive:
// input reaches its application unchanged. Key presses of modifier keys alone, the application's
// own typed keys and the configured dictation shortcuts never count.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "parly_app/live_insert/badge/suppressed_hotkeys.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/clock.h"
#include "parly_platform/input_monitor/input_monitor.h"

namespace parly::app {

class LiveInsertInputMonitor {
 public:
  using ShouldSuppressKeyEvent = std::function<bool(const platform::InputEvent&)>;
  using OnUserInput = std::function<void(LiveInsertInputKind)>;

  // Nothing (and one log line) when the desktop offers no input events; the dictation then runs
  // without a monitor.
  static std::unique_ptr<LiveInsertInputMonitor> create(FileLogWriter& log, const std::string& sessionID,
                                                        platform::IInputMonitor* monitor,
                                                        platform::IScheduler& scheduler,
                                                        ShouldSuppressKeyEvent shouldSuppressKeyEvent,
                                                        OnUserInput onUserInput);
  ~LiveInsertInputMonitor();
  LiveInsertInputMonitor(const LiveInsertInputMonitor&) = delete;
  LiveInsertInputMonitor& operator=(const LiveInsertInputMonitor&) = delete;

  // The reaction to one event: its kind, or nothing when it does not count.
  std::optional<LiveInsertInputKind> classify(const platform::InputEvent& event) const;
  void handle(const platform::InputEvent& event);

 private:
  LiveInsertInputMonitor(platform::IInputMonitor& monitor, platform::IScheduler& scheduler,
                         ShouldSuppressKeyEvent shouldSuppressKeyEvent, OnUserInput onUserInput);

  platform::IInputMonitor& monitor_;
  platform::IScheduler& scheduler_;
  ShouldSuppressKeyEvent shouldSuppressKeyEvent_;
  // Shared with the queued hand-overs, which do nothing once the monitor is gone.
  std::shared_ptr<OnUserInput> onUserInput_;
  platform::InputListenerId listener_ = 0;
};

}  // namespace parly::app
