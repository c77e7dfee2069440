// Raw input to input kinds.
#include "parly_app/live_insert/badge/live_insert_input_monitor.h"

namespace parly::app {

// Listens to raw platform events, reduces each to a kind or drops it, and passes the kind to the
// callback through the scheduler. `create` registers the listener, which calls `handle`; `handle`
// asks `classify` and queues the hand-over. The destructor unregisters the listener and releases
// the callback, which turns hand-overs still queued into no-ops.
std::unique_ptr<LiveInsertInputMonitor> LiveInsertInputMonitor::create(FileLogWriter& log, const std::string& sessionID,
                                                                       platform::IInputMonitor* monitor,
                                                                       platform::IScheduler& scheduler,
                                                                       ShouldSuppressKeyEvent shouldSuppressKeyEvent,
                                                                       OnUserInput onUserInput) {
  const auto unavailable = [&] {
    log.writeLine("session=" + sessionID + " live insert input monitor unavailable: failed to create event tap");
    return nullptr;
  };
  if (monitor == nullptr) return unavailable();
  std::unique_ptr<LiveInsertInputMonitor> out(
      new LiveInsertInputMonitor(*monitor, scheduler, std::move(shouldSuppressKeyEvent), std::move(onUserInput)));
  LiveInsertInputMonitor* self = out.get();
  // The listener holds a raw pointer, so the destructor must remove it before the members go away.
  auto id = monitor->addListener([self](const platform::InputEvent& e) { self->handle(e); });
  // On failure `listener_` is still 0, so destroying `out` removes nothing.
  if (!id) return unavailable();
  out->listener_ = *id;
  return out;
}

LiveInsertInputMonitor::LiveInsertInputMonitor(platform::IInputMonitor& monitor, platform::IScheduler& scheduler,
                                               ShouldSuppressKeyEvent shouldSuppressKeyEvent, OnUserInput onUserInput)
    : monitor_(monitor),
      scheduler_(scheduler),
      shouldSuppressKeyEvent_(std::move(shouldSuppressKeyEvent)),
      onUserInput_(std::make_shared<OnUserInput>(std::move(onUserInput))) {}

LiveInsertInputMonitor::~LiveInsertInputMonitor() {
  if (listener_ != 0) monitor_.removeListener(listener_);
}

std::optional<LiveInsertInputKind> LiveInsertInputMonitor::classify(const platform::InputEvent& event) const {
  using platform::InputEventType;
  if (event.ownEvent) return std::nullopt;
  switch (event.type) {
    case InputEventType::keyPress:
      // Modifier changes are not key presses of their own: a double tap of Control resumes a pause.
      if (event.modifierKey) return std::nullopt;
      // The filter comes last, so it is asked only about presses of non-modifier keys; an empty
      // one suppresses nothing.
      if (shouldSuppressKeyEvent_ && shouldSuppressKeyEvent_(event)) return std::nullopt;
      return LiveInsertInputKind::key;
    case InputEventType::keyRelease:
      return std::nullopt;
    case InputEventType::buttonPress:
      // Button 3 counts when pressed, but its release gives no `mouseUp` below; other buttons are
      // dropped both ways.
      if (event.button == 1 || event.button == 3) return LiveInsertInputKind::mouseDown;
      return std::nullopt;
    case InputEventType::buttonRelease:
      if (event.button == 1) return LiveInsertInputKind::mouseUp;
      return std::nullopt;
    case InputEventType::motion:
      if (event.buttonHeld) return LiveInsertInputKind::mouseDrag;
      return std::nullopt;
  }
  return std::nullopt;
}

void LiveInsertInputMonitor::handle(const platform::InputEvent& event) {
  const auto kind = classify(event);
  if (!kind) return;
  std::weak_ptr<OnUserInput> weak = onUserInput_;
  // Classification happens now, but the callback runs from the scheduler, so it can destroy this
  // monitor without pulling it from under `handle`.
  scheduler_.schedule(std::chrono::milliseconds(0), [weak, k = *kind] {
    // The locked pointer keeps the function alive even if the call destroys the monitor.
    if (auto call = weak.lock(); call && *call) (*call)(k);
  });
}

}  // namespace parly::app
