/*
 * Runs one calibration as a chain of callbacks: each step sends a request or sets a timer and
 * hands the shared RunState to the next. begin leads to follow when the server answers, to recover
 * when the start timed out, and to finish on other errors. Only the callbacks that hold the state
 * keep it alive, so every path must either pass it on or end in finish.
 */
#include "parly_app/supervisor/live_optimization_run.h"

#include <utility>

#include "parly_app/supervisor/live_optimization_error.h"

namespace parly::app {

namespace {

// One run's progress; every step holds it until the run ends.
struct RunState : std::enable_shared_from_this<RunState> {
  std::shared_ptr<const LiveCalibrationClient> client;
  platform::IScheduler* scheduler = nullptr;
  std::function<void(LiveOptimizationOutcome)> done;

  // Takes the callback out before calling it, so a second finish does nothing and a callback that
  // re-enters finds it already gone.
  void finish(LiveOptimizationOutcome outcome) {
    auto callback = std::move(done);
    done = nullptr;
    if (callback) callback(std::move(outcome));
  }

  void begin() {
    auto self = shared_from_this();
    client->startLiveCalibration([self](std::expected<StartCalibrationResponse, common::Error> started) {
      if (started) {
        self->follow(started->calibration, 0);
      } else if (ServeClient::isTimeout(started.error())) {
        self->recover(1);
      } else {
        self->finish(std::unexpected(started.error()));
      }
    });
  }

  // The start ran out of time, but the job may have started: read its status up to three times.
  void recover(int read) {
    auto self = shared_from_this();
    client->fetchLiveCalibrationStatus([self, read](std::expected<ServeCalibrationStatus, common::Error> status) {
      if (!status) return self->finish(std::unexpected(status.error()));
      if (status->state == "running") return self->follow(*status, 0);
      if (status->state == "succeeded" || status->state == "failed") return self->finish(*status);
      // Reads are numbered from 1: the first is immediate, the others wait a second each, and the
      // third answer that is neither running nor ended gives the timeout error.
      if (read >= LiveOptimizationRun::kRecoveryReads) {
        return self->finish(std::unexpected(makeError(LiveOptimizationError::startTimedOutWithoutRunningStatus)));
      }
      self->scheduler->schedule(LiveOptimizationRun::kPollInterval, [self, read] { self->recover(read + 1); });
    });
  }

  // Polls while the job runs; after the last poll one more read is final whatever it says.
  void follow(const ServeCalibrationStatus& status, int polls) {
    // Any state but running ends the run, an absent one included.
    if (status.state != "running") return finish(status);
    auto self = shared_from_this();
    // Counts from 0, so the answer to poll 70 leads here and a 71st read follows at once.
    if (polls >= LiveOptimizationRun::kMaximumPolls) {
      client->fetchLiveCalibrationStatus([self](std::expected<ServeCalibrationStatus, common::Error> last) {
        if (!last) return self->finish(std::unexpected(last.error()));
        self->finish(*last);
      });
      return;
    }
    scheduler->schedule(LiveOptimizationRun::kPollInterval, [self, polls] {
      self->client->fetchLiveCalibrationStatus(
          [self, polls](std::expected<ServeCalibrationStatus, common::Error> next) {
            if (!next) return self->finish(std::unexpected(next.error()));
            self->follow(*next, polls + 1);
          });
    });
  }
};

}  // namespace

void LiveOptimizationRun::start(std::shared_ptr<const LiveCalibrationClient> client, platform::IScheduler& scheduler,
                                std::function<void(LiveOptimizationOutcome)> done) {
  auto state = std::make_shared<RunState>();
  state->client = std::move(client);
  state->scheduler = &scheduler;
  state->done = std::move(done);
  state->begin();
}

}  // namespace parly::app
