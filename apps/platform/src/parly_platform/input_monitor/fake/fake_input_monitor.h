// In-memory stand-ins for the input monitor, the workspace watcher and the focus events: tests send
// events by hand and read back what was asked of them.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "parly_platform/input_monitor/focus_events.h"
#include "parly_platform/input_monitor/input_monitor.h"
#include "parly_platform/input_monitor/workspace_events.h"

namespace parly::platform {

// Listeners are kept by id and called synchronously from send, so a test sees their effects as
// soon as key, button or motion returns.
class FakeInputMonitor final : public IInputMonitor {
 public:
  std::expected<InputListenerId, InputMonitorUnavailable> addListener(
      std::function<void(const InputEvent&)> listener) override {
    // Setting unavailable makes later calls fail with that reason; listeners already added stay
    // and still receive events.
    if (unavailable) return std::unexpected(*unavailable);
    const InputListenerId id = ++last_;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void removeListener(InputListenerId id) override { listeners_.erase(id); }
  // A running balance of the calls: true, true, false leaves 1, and 0 means every request has been
  // withdrawn.
  void setMotionWanted(bool wanted) override { motionWanted += wanted ? 1 : -1; }
  bool anyButtonPressed() const override { return buttonHeld; }
  void noteOwnKeyEvent(unsigned keycode, bool pressed) override { ownKeys.push_back({keycode, pressed}); }

  // Sends one event to every listener.
  void send(const InputEvent& event) {
    // Iterating over a copy lets a listener add or remove listeners during the call. One removed
    // midway still gets this event, and one added midway first gets the next.
    const auto copy = listeners_;
    for (const auto& [_, l] : copy) l(event);
  }
  void key(std::optional<std::int64_t> carbonKeyCode, std::uint32_t modifierWord = 0, bool modifierKey = false) {
    InputEvent e;
    e.type = InputEventType::keyPress;
    e.carbonKeyCode = carbonKeyCode;
    e.modifierWord = modifierWord;
    e.modifierKey = modifierKey;
    send(e);
  }
  void button(InputEventType type, int button = 1) {
    InputEvent e;
    e.type = type;
    e.button = button;
    // Updated before the event is sent, so a listener that asks anyButtonPressed gets the same
    // answer as the event's own buttonHeld.
    buttonHeld = type == InputEventType::buttonPress;
    e.buttonHeld = buttonHeld;
    send(e);
  }
  // Carries over the state left by the last button call, so motion after a press reads as a drag.
  void motion() {
    InputEvent e;
    e.type = InputEventType::motion;
    e.buttonHeld = buttonHeld;
    send(e);
  }
  std::size_t listenerCount() const { return listeners_.size(); }

  std::optional<InputMonitorUnavailable> unavailable;
  bool buttonHeld = false;
  int motionWanted = 0;
  std::vector<std::pair<unsigned, bool>> ownKeys;

 private:
  InputListenerId last_ = 0;
  std::map<InputListenerId, std::function<void(const InputEvent&)>> listeners_;
};

class FakeWorkspaceEvents final : public IWorkspaceEvents {
 public:
  bool available() const override { return true; }
  WorkspaceListenerId addListener(std::function<void(WorkspaceChange)> listener) override {
    const WorkspaceListenerId id = ++last_;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void removeListener(WorkspaceListenerId id) override { listeners_.erase(id); }

  void send(WorkspaceChange change) {
    const auto copy = listeners_;
    for (const auto& [_, l] : copy) l(change);
  }
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  WorkspaceListenerId last_ = 0;
  std::map<WorkspaceListenerId, std::function<void(WorkspaceChange)>> listeners_;
};

class FakeFocusEvents final : public IFocusEvents {
 public:
  // Ends the observation when destroyed. It holds a plain reference to its owner, so the
  // FakeFocusEvents must outlive every subscription it hands out.
  class Subscription final : public FocusSubscription {
   public:
    Subscription(FakeFocusEvents& owner, std::int32_t pid) : owner_(owner), pid_(pid) {}
    ~Subscription() override { owner_.callbacks_.erase(pid_); }

   private:
    FakeFocusEvents& owner_;
    std::int32_t pid_;
  };

  std::unique_ptr<FocusSubscription> observe(std::int32_t pid, std::function<void()> onFocusChanged) override {
    // Recorded before the refusal check, so a test can also count attempts that returned nothing.
    observed.push_back(pid);
    if (pid <= 0 || refused.contains(pid)) return nullptr;
    // There is one callback per process id: observing the same id again replaces the earlier
    // callback.
    callbacks_[pid] = std::move(onFocusChanged);
    return std::make_unique<Subscription>(*this, pid);
  }

  // An element of the process gained the focus.
  void focusChanged(std::int32_t pid) {
    auto it = callbacks_.find(pid);
    if (it == callbacks_.end()) return;
    // The callback may drop its own subscription, which erases the map entry; the copy keeps the
    // function alive while it runs.
    auto call = it->second;
    call();
  }
  bool observing(std::int32_t pid) const { return callbacks_.contains(pid); }

  std::vector<std::int32_t> observed;  // every observe call, in order
  std::set<std::int32_t> refused;

 private:
  std::map<std::int32_t, std::function<void()>> callbacks_;
};

}  // namespace parly::platform
