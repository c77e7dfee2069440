// The steps that follow a live calibration on the server once it has been asked for: the start,
// the recovery reads after a start that ran out of time, up to 70 polls a second apart and one
// last read. It returns the final calibration status, or the error that ended it, to its caller,
// which decides what to store and what to show. Every wait goes through the injected scheduler.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "common/error.h"
#include "parly_app/serve/serve_client.h"
#include "parly_platform/clock.h"

namespace parly::app {

using LiveOptimizationOutcome = std::expected<ServeCalibrationStatus, common::Error>;

struct LiveOptimizationRun {
  static constexpr int kRecoveryReads = 3;
  static constexpr int kMaximumPolls = 70;
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  // `done` runs exactly once, on the scheduler's thread. The client must stay alive until then
  // (the run holds it).
  static void start(std::shared_ptr<const LiveCalibrationClient> client, platform::IScheduler& scheduler,
                    std::function<void(LiveOptimizationOutcome)> done);
};

}  // namespace parly::app
