// The input-monitor factory of the controller's seam.
#include "parly_app/live_insert/badge/controller_seams_adapters.h"

namespace parly::app {
namespace {

// Wraps the desktop input monitor as the controller's monitor type and translates its callbacks.
// The factory returns a closure that builds a new monitor per call, passing suppression queries to
// `ignoreKey` and key, press and drag kinds to `onInput`. The wrapper only owns the inner monitor,
// so destroying it ends the listening.
class SeamInputMonitor final : public ILiveInsertInputMonitor {
 public:
  explicit SeamInputMonitor(std::unique_ptr<LiveInsertInputMonitor> monitor) : monitor_(std::move(monitor)) {}

 private:
  std::unique_ptr<LiveInsertInputMonitor> monitor_;
};

}  // namespace

LiveInsertInputMonitorFactory makeLiveInsertInputMonitorFactory(FileLogWriter& log, platform::IInputMonitor* monitor,
                                                                platform::IScheduler& scheduler,
                                                                std::function<std::string()> sessionID) {
  return [&log, monitor, &scheduler,
          sessionID](LiveInsertInputMonitorCallbacks callbacks) -> std::unique_ptr<ILiveInsertInputMonitor> {
    auto inner = LiveInsertInputMonitor::create(
        log, sessionID ? sessionID() : std::string(), monitor, scheduler,
        [ignore = callbacks.ignoreKey](const platform::InputEvent& e) {
          // A key event without a key code is never ignored, and the callback sees only the masked
          // modifiers.
          return ignore && e.carbonKeyCode && ignore(*e.carbonKeyCode, e.modifierWord & kSuppressedModifierMask);
        },
        [onInput = callbacks.onInput](LiveInsertInputKind kind) {
          if (!onInput) return;
          switch (kind) {
            case LiveInsertInputKind::key:
              onInput(LiveInsertUserInput::keyDown);
              break;
            case LiveInsertInputKind::mouseDown:
              onInput(LiveInsertUserInput::mouseDown);
              break;
            case LiveInsertInputKind::mouseDrag:
              onInput(LiveInsertUserInput::mouseDragged);
              break;
            case LiveInsertInputKind::mouseUp:
              break;
          }
        });
    // Null is passed on so the caller can tell that no monitor exists, instead of getting an empty
    // wrapper.
    if (!inner) return nullptr;
    return std::make_unique<SeamInputMonitor>(std::move(inner));
  };
}

}  // namespace parly::app
