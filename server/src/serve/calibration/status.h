// The live calibration job's status, shared by every copy of the server state and by the job: a
// record behind a mutex. A holder that fails while changing it poisons it for good, and readers
// then get a substitute "failed" record instead of a half-written one.
#pragma once

#include <functional>
#include <mutex>

#include "serve/calibration/records.h"

namespace serve::calibration {

inline constexpr const char* kCalibrationStatusPoisoned = "calibration status lock poisoned";

class LiveCalibrationState {
 public:
  // A copy of the record now; the substitute record when the mutex is poisoned.
  LiveCalibrationStatus status() const;

  // Runs `change` on the record under the mutex. An exception escaping `change` poisons the
  // mutex and is passed on. Returns false (and does nothing) when the mutex is already poisoned.
  bool update(const std::function<void(LiveCalibrationStatus&)>& change);

  bool poisoned() const;

 private:
  mutable std::mutex mutex_;
  LiveCalibrationStatus status_;
  bool poisoned_ = false;
};

}  // namespace serve::calibration
