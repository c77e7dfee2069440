// The backend mutex with its poisoning rule.
#include "serve/state.h"

#include <exception>

namespace serve {

std::expected<void, Error> BackendMutex::with_backend(const std::function<void(RealtimeBackend&)>& call) {
  std::lock_guard lock(mutex_);
  // A null backend gets the same refusal as a poisoned one, but leaves broken_reason() empty.
  if (poisoned_ || !backend_)
    return std::unexpected(Error(kBackendLockPoisoned, parly::common::ErrorKind::unavailable));
  try {
    call(*backend_);
  } catch (const std::exception& e) {
    poisoned_ = true;
    std::lock_guard reason(reason_mutex_);
    broken_reason_ = std::string("backend call failed: ") + e.what();
    // The failing call's own caller gets the exception; later callers get the Error above.
    throw;
  } catch (...) {
    poisoned_ = true;
    std::lock_guard reason(reason_mutex_);
    broken_reason_ = "backend call failed: unknown failure";
    throw;
  }
  return {};
}

// Waits for a running call to end; the poisoned flag and the reason stay as they were.
void BackendMutex::replace(std::unique_ptr<RealtimeBackend> backend) {
  std::lock_guard lock(mutex_);
  backend_ = std::move(backend);
}

// Blocks for as long as an engine call runs, unlike broken_reason(), which takes only the reason's
// mutex.
bool BackendMutex::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

std::optional<std::string> BackendMutex::broken_reason() const {
  std::lock_guard lock(reason_mutex_);
  return broken_reason_;
}

}  // namespace serve
