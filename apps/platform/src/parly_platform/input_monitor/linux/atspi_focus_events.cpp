// The accessibility bus's focus events. The bus listener is registered while at least one
// subscription exists; the process of an event's element is read from the element itself.
#include "parly_platform/input_monitor/linux/atspi_focus_events.h"

#include <atspi/atspi.h>

#include <map>

namespace parly::platform {
namespace {
constexpr const char* kFocusEvent = "object:state-changed:focused";
}

// State shared by the bus listener and the subscriptions. Entries are keyed by a rising id rather
// than by process, so two subscriptions to process 4242 get separate entries and ending one leaves
// the other in place.
struct AtspiFocusEvents::Impl {
  AtspiEventListener* listener = nullptr;
  bool registered = false;
  std::uint64_t last = 0;
  struct Entry {
    std::int32_t pid;
    std::function<void()> callback;
  };
  std::map<std::uint64_t, Entry> entries;

  static void onEvent(AtspiEvent* event, void* data) {
    auto* self = static_cast<Impl*>(data);
    // detail1 is 1 when the element gained the state and 0 when it lost it, so a move of focus
    // between two elements is reported once, for the gaining one.
    if (event->detail1 == 1 && event->source) {
      GError* error = nullptr;
      const guint pid = atspi_accessible_get_process_id(event->source, &error);
      // Without a process id the event cannot be matched to an entry, so it is dropped.
      if (error) {
        g_error_free(error);
      } else {
        // A callback may end subscriptions: call copies.
        std::vector<std::function<void()>> calls;
        for (const auto& [_, e] : self->entries) {
          if (e.pid == static_cast<std::int32_t>(pid)) calls.push_back(e.callback);
        }
        for (auto& call : calls) call();
      }
    }
    // The callback owns the event, so it is freed on every path, whether or not an entry matched.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  // Safe to repeat: it returns at once when registered, and after a failed registration the
  // listener object is kept for the next attempt.
  bool ensureRegistered() {
    if (registered) return true;
    if (atspi_init() < 0) return false;
    // The bus listener gets a raw pointer to this Impl, which is why the destructor deregisters
    // before releasing it.
    if (!listener) listener = atspi_event_listener_new(&Impl::onEvent, this, nullptr);
    if (!listener) return false;
    GError* error = nullptr;
    registered = atspi_event_listener_register(listener, kFocusEvent, &error);
    if (error) g_error_free(error);
    return registered;
  }

  void unregisterIfIdle() {
    if (!registered || !entries.empty()) return;
    atspi_event_listener_deregister(listener, kFocusEvent, nullptr);
    registered = false;
  }

  ~Impl() {
    if (registered) atspi_event_listener_deregister(listener, kFocusEvent, nullptr);
    if (listener) g_object_unref(listener);
  }
};

namespace {

// Holds the Impl weakly, so a subscription may outlive the AtspiFocusEvents that made it; its
// destructor then does nothing.
class AtspiSubscription final : public FocusSubscription {
 public:
  AtspiSubscription(std::weak_ptr<AtspiFocusEvents::Impl> impl, std::uint64_t id) : impl_(std::move(impl)), id_(id) {}
  ~AtspiSubscription() override {
    if (auto impl = impl_.lock()) {
      impl->entries.erase(id_);
      // Runs after the erase, since it deregisters only once entries is empty.
      impl->unregisterIfIdle();
    }
  }

 private:
  std::weak_ptr<AtspiFocusEvents::Impl> impl_;
  std::uint64_t id_;
};

}  // namespace

AtspiFocusEvents::AtspiFocusEvents() : impl_(std::make_shared<Impl>()) {}
AtspiFocusEvents::~AtspiFocusEvents() = default;

std::unique_ptr<FocusSubscription> AtspiFocusEvents::observe(std::int32_t pid, std::function<void()> onFocusChanged) {
  if (pid <= 0 || !impl_->ensureRegistered()) return nullptr;
  const std::uint64_t id = ++impl_->last;
  impl_->entries.emplace(id, Impl::Entry{pid, std::move(onFocusChanged)});
  return std::make_unique<AtspiSubscription>(impl_, id);
}

}  // namespace parly::platform
