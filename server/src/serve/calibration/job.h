// The server's background calibration job, in pieces the HTTP route strings together: the request
// body, the test-and-set that admits one job at a time, the job's own steps, and the recording of
// its end. A job that cannot run to its end still records one, so the status never stays
// "running" with nothing behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serve/artifacts.h"
#include "serve/backend.h"
#include "serve/calibration/fixture.h"
#include "serve/calibration/options.h"
#include "serve/calibration/run.h"
#include "serve/calibration/status.h"
#include "serve/error.h"

namespace serve::calibration {

inline constexpr const char* kMissingBundledFixture = "missing bundled calibration fixture";
inline constexpr const char* kAlreadyRunning = "live calibration is already running";
inline constexpr const char* kJobDidNotRun = "live calibration job ended before it could run";

// The body of POST /v1/calibrate/live, each member absent when not given (or given as null).
struct CalibrateLiveRequest {
  std::optional<double> fast_live_rtf;
  std::optional<double> steady_live_rtf;
  std::optional<double> stable_live_rtf;
  std::optional<double> safe_live_rtf;
  std::optional<std::uint64_t> max_duration_ms;
  std::optional<bool> redact_text;

  std::expected<LiveCalibrationOptions, Error> options() const;
};

// Zero bytes mean every member absent. Otherwise one JSON object (members under their camelCase or
// snake_case name, unknown ones ignored, none given twice under either name) or an array of exactly
// six values in member order. The error (of kind `invalid_input`) is the reader's description,
// without the route's prefix.
std::expected<CalibrateLiveRequest, Error> parse_calibrate_live_request(std::string_view body);

// Under one hold of the status lock: admits the job (state "running", started now, nothing else)
// unless one is running or the lock is poisoned. True when admitted.
bool try_mark_running(LiveCalibrationState& state, std::uint64_t now_unix_ms);

// Records how a job ended: a result gives "succeeded" or "failed" by its `ok` and keeps it; an
// error gives "failed" with its whole chain and no result. The start time stays as set.
void record_job_outcome(LiveCalibrationState& state, const std::expected<LiveCalibrationResult, Error>& outcome,
                        std::uint64_t now_unix_ms);

// The job's first steps, before the engine is needed: locate the fixture and load it.
std::expected<CalibrationFixture, Error> load_job_fixture(
    const std::function<std::optional<std::filesystem::path>()>& locate = default_calibration_fixture_path);

// The job's engine step, run while the backend is held: identity from the backend's own name,
// then the run.
LiveCalibrationResult calibrate_on_backend(RealtimeBackend& backend, const CalibrationFixture& fixture,
                                           const LiveCalibrationOptions& options, std::string_view model_id,
                                           const ModelArtifacts& artifacts,
                                           const RunEnvironment& env = RunEnvironment::process());

// The end of one admitted job, written exactly once: by finish(), or on destruction when the job
// was dropped before it finished (a queue shut down, a task that never ran).
class JobCompletion {
 public:
  explicit JobCompletion(std::shared_ptr<LiveCalibrationState> state) : state_(std::move(state)) {}
  ~JobCompletion();
  JobCompletion(JobCompletion&& other) noexcept : state_(std::move(other.state_)) {}
  JobCompletion& operator=(JobCompletion&&) = delete;
  JobCompletion(const JobCompletion&) = delete;
  JobCompletion& operator=(const JobCompletion&) = delete;

  void finish(const std::expected<LiveCalibrationResult, Error>& outcome);

 private:
  std::shared_ptr<LiveCalibrationState> state_;  // empty once written
};

}  // namespace serve::calibration
