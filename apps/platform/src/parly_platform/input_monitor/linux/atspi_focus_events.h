// Focus events over AT-SPI: one listener for "object:state-changed:focused" on the accessibility
// bus, shared by every subscription, hands each gained focus to the subscription of the process
// that owns the element. libatspi delivers on GLib's default main context, which Qt's event
// dispatcher drives on the main thread.
#pragma once

#include "parly_platform/input_monitor/focus_events.h"

namespace parly::platform {

class AtspiFocusEvents final : public IFocusEvents {
 public:
  AtspiFocusEvents();
  ~AtspiFocusEvents() override;

  std::unique_ptr<FocusSubscription> observe(std::int32_t pid, std::function<void()> onFocusChanged) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parly::platform
