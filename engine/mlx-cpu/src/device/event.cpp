// Shared events: a 64-bit value guarded by a mutex, with a condition variable for the command
// buffers and host threads that wait for it to reach a value.
#include "device/internal.h"

namespace device {

SharedEvent Device::new_shared_event() const {
  return SharedEvent(std::make_shared<detail::EventState>());
}

std::uint64_t SharedEvent::signaled_value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

void SharedEvent::set_signaled_value(std::uint64_t value) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
  }
  state_->changed.notify_all();
}

void SharedEvent::wait_until_signaled_value(std::uint64_t value) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->value >= value; });
}

bool SharedEvent::wait_until_signaled_value(std::uint64_t value, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->value >= value; });
}

}  // namespace device
