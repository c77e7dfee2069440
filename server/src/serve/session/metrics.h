// How far live transcription lags behind the speaker, measured by the decode worker per segment:
// the values every response.done carries, and (with PARLY_LIVE_METRICS) the first delta line, the
// periodic live metrics line and the session summary line on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/session/decode_queue.h"
#include "serve/session/held_tail.h"

namespace serve::session {

inline constexpr std::uint64_t kLiveMetricsLineIntervalMs = 5000;

struct RollingLiveMetricsState {
  std::optional<Instant> segment_started_at;
  std::optional<Instant> last_metrics_log_at;
  std::optional<Instant> last_partial_decode_at;
  std::uint64_t last_decoded_commit = 0;
  std::uint64_t max_pending_commits = 0;
  std::uint64_t max_input_lag_ms = 0;
  std::optional<double> min_audio_realtime_ratio;
  std::uint64_t max_decode_wall_ms = 0;
  std::uint64_t decode_wall_total_ms = 0;
  std::uint64_t decode_wall_count = 0;
  std::uint64_t max_commit_process_wall_ms = 0;
  std::optional<std::uint64_t> first_decode_start_ms;
  std::optional<std::uint64_t> first_decode_end_ms;
  std::optional<std::uint64_t> first_non_empty_delta_ms;
  std::uint64_t empty_decode_skips = 0;
  bool first_delta_logged = false;

  void clear() { *this = RollingLiveMetricsState{}; }
};

// Engine microseconds from a backend debug object (under "realtime", else "runtime"."realtime").
std::optional<std::uint64_t> backend_realtime_engine_total_us(const std::optional<nlohmann::json>& debug);
std::string optional_u64_log_value(std::optional<std::uint64_t> value);

// When a job is taken: the segment start, the pending commits; whether the live line is due.
bool note_job_taken(RollingLiveMetricsState& state, const RealtimeDecodeJob& job);

// Around the partial decode call, for the first-delta trace.
void note_partial_decode_call(RollingLiveMetricsState& state, const RealtimeDecodeJob& job, Instant start, Instant end);
void note_partial_decode_done(RollingLiveMetricsState& state, std::uint64_t commit_index, Instant now);

// Queue figures shared with the session.
struct QueueFigures {
  std::uint64_t remaining_depth = 0;
  std::uint64_t max_pending_jobs = 0;
  std::uint64_t max_queue_lag_ms = 0;
  std::uint64_t decode_queue_lag_ms = 0;
};

struct JobMetricsInput {
  const RealtimeDecodeJob* job = nullptr;
  Instant now{};  // taken after the text step
  std::uint64_t decode_wall_ms = 0;
  std::optional<std::uint64_t> engine_us;
  QueueFigures queue;
  bool partial_decode_ran = false;
  bool delta_blank = true;  // non-final jobs: the delta sent
  bool line_due = false;
  std::uint64_t n_decodable = 0;
  std::uint64_t decode_budget = 0;
};

// Applies a job's values to the rolling state, adds them to `session_debug` and returns the lines
// to print (none without live metrics).
std::vector<std::string> finish_job_metrics(RollingLiveMetricsState& state, const HeldTailState& held,
                                            const JobMetricsInput& input, nlohmann::json& session_debug);

}  // namespace serve::session
