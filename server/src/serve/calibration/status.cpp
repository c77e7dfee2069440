// Status record access for the calibration job and its readers.
#include "serve/calibration/status.h"

namespace serve::calibration {

LiveCalibrationStatus LiveCalibrationState::status() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    LiveCalibrationStatus failed;
    failed.state = "failed";
    // Stamped at each read, so two reads of a poisoned state can report different finish times.
    failed.finished_unix_ms = unix_ms_now();
    failed.error = kCalibrationStatusPoisoned;
    return failed;
  }
  return status_;
}

bool LiveCalibrationState::update(const std::function<void(LiveCalibrationStatus&)>& change) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  try {
    // The mutex is held here and is not recursive, so `change` must not call status(), update() or
    // poisoned() on this same object.
    change(status_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return true;
}

bool LiveCalibrationState::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace serve::calibration
