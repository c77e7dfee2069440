// Focus changes inside one application: called whenever an element of the observed process gains
// the keyboard focus. The Linux implementation listens to the accessibility bus's
// "object:state-changed:focused" events. Callbacks run on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace parly::platform {

// Observing lasts as long as the subscription.
class FocusSubscription {
 public:
  virtual ~FocusSubscription() = default;
};

class IFocusEvents {
 public:
  virtual ~IFocusEvents() = default;
  // Nothing when the process cannot be observed (no accessibility bus, a process id not above 0).
  virtual std::unique_ptr<FocusSubscription> observe(std::int32_t pid, std::function<void()> onFocusChanged) = 0;
};

}  // namespace parly::platform
