// The backend mutex with its poisoning rule.
#include "serve/state.h"

namespace serve {

std::expected<void, Error> BackendMutex::with_backend(const std::function<void(RealtimeBackend&)>& call) {
  std::lock_guard lock(mutex_);
  if (poisoned_ || !backend_) return std::unexpected(Error(kBackendLockPoisoned));
  try {
    call(*backend_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return {};
}

bool BackendMutex::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace serve
