// The decode job of one commit and the small queue between a realtime session and its decode
// worker. The queue never grows past eight jobs: older partial work of the same segment is merged
// into newer jobs or dropped (and answered), and finals go ahead of waiting partial work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "serve/error.h"
#include "serve/knobs.h"
#include "serve/session/mailbox.h"

namespace serve::session {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kDecodeQueueCapacity = 8;
inline constexpr const char* kDecodeWorkerClosed = "realtime decode worker closed";
inline constexpr const char* kPauseQueueFull = "realtime decode queue full for input pause boundary";

// Milliseconds from the first append of a segment to three early moments of it.
struct FirstDeltaTrace {
  std::optional<std::uint64_t> first_audio_append_ms;
  std::optional<std::uint64_t> first_commit_received_ms;
  std::optional<std::uint64_t> first_decode_queued_ms;
};

struct RealtimeDecodeJob {
  std::optional<std::uint64_t> partial_decode_max_new_tokens;
  RealtimeDecodeCadence cadence;
  std::optional<std::uint64_t> commit_audio_ms;
  std::optional<std::uint64_t> wall_since_previous_commit_ms;
  std::optional<std::int64_t> commit_arrival_jitter_ms;
  FirstDeltaTrace first_delta_trace;
  std::vector<std::int16_t> decode_audio;
  std::vector<std::int16_t> ingest_audio;
  Instant enqueued_at{};
  Instant commit_received_at{};
  std::optional<Instant> segment_started_at;
  std::uint64_t pause_right_pad_samples = 0;
  std::uint64_t pause_boundary_dropped_jobs = 0;
  std::optional<std::string> pause_boundary_reset_reason;
  bool pause_boundary_reset_applied = false;
  std::string backend_name;
  std::uint64_t segment_epoch = 0;
  std::uint64_t queue_depth_at_enqueue = 0;
  std::uint64_t max_queue_depth = 0;
  std::uint64_t dropped_jobs_at_enqueue = 0;
  std::uint64_t left_pad_tokens = 0;
  std::uint64_t right_pad_tokens = 0;
  std::uint64_t partial_decode_index = 0;
  std::uint64_t every_n_commits = 1;
  std::uint64_t pause_tail_drained_samples = 0;
  std::uint64_t pause_mirror_discarded_samples = 0;
  std::uint64_t safe_total_tokens = 0;
  std::uint64_t audio_samples_total = 0;
  std::uint64_t raw_audio_buffered_samples = 0;
  std::uint64_t full_audio_buffered_samples = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t metrics_audio_samples_total = 0;
  bool live_metrics = false;
  bool final = false;
  bool batch = false;
  bool backend_wants_realtime_ingest = false;
  bool live_final_recompute = false;
  bool decode_requested = false;
  bool after_first_delta_cadence = false;
  bool pause = false;
  bool reset_after_pause = false;

  bool has_audio() const { return !decode_audio.empty() || !ingest_audio.empty(); }
  std::uint64_t audio_samples() const { return decode_audio.size() + ingest_audio.size(); }
  // A final that decodes the whole recording anew, as the upload route does: every batch final,
  // and a live one with PARLY_MLX_LIVE_FINAL_RECOMPUTE on. Its audio is already all of the
  // utterance, so the queued jobs it replaces add none to it.
  bool decodes_whole_recording() const { return final && (batch || live_final_recompute); }
  // Partial work of the given segment: the kind a newer job may absorb.
  bool matches_segment(std::uint64_t epoch) const { return !final && segment_epoch == epoch; }

  // Moves the older job's audio in front of this one's (the older job is left as it was).
  void coalesce_audio_from_older(const RealtimeDecodeJob& older);
};

struct RealtimeDecodeQueuePushResult {
  std::vector<RealtimeDecodeJob> dropped;
  std::vector<RealtimeDecodeJob> ignored_duplicate_finals;
  bool enqueued = false;
};

// Shared by one session (producer) and its worker (consumer), both on the I/O thread. The counters
// are atomics so readers need no lock; the job list changes only under `mutex`.
class RealtimeDecodeQueue {
 public:
  explicit RealtimeDecodeQueue(boost::asio::any_io_executor executor) : job_ready(std::move(executor)) {}

  std::atomic<std::uint64_t> pending_jobs{0};
  std::atomic<std::uint64_t> max_pending_jobs{0};
  std::atomic<std::uint64_t> max_queue_lag_ms{0};
  std::atomic<std::uint64_t> dropped_jobs{0};

  std::mutex mutex;
  std::deque<RealtimeDecodeJob> jobs;
  bool closed = false;
  WakeSignal job_ready;

  // Audio samples the queue's jobs hold, with those of the job the worker has in hand until it is
  // done with it: what the session has sent that the engine has not finished with. The session
  // counts it against its bound, so merging jobs never makes one larger than that bound.
  std::uint64_t held_samples();

  // The worker's side: the oldest job, if any (pending_jobs is lowered by the worker itself).
  // Its audio stays counted until job_done().
  std::optional<RealtimeDecodeJob> try_pop();
  void job_done();
  bool closed_and_empty();
  std::size_t size();
  // Lowers pending_jobs by one, not below 0; returns the count afterwards.
  std::uint64_t decrement_pending();
  void raise_max_queue_lag(std::uint64_t lag_ms);

  // The session's end: closed for good, waiting jobs dropped, the worker woken.
  void close();

  // Under `mutex`: the count kept up to date after every change of `jobs`.
  void recount_locked();
  std::uint64_t queued_samples_ = 0;
  std::uint64_t in_hand_samples_ = 0;
};

std::expected<RealtimeDecodeQueuePushResult, Error> enqueue_decode_job(RealtimeDecodeQueue& queue,
                                                                       RealtimeDecodeJob job);

// The drop reason of a job that a push took out or refused.
std::string_view dropped_job_reason(const RealtimeDecodeJob& job);

}  // namespace serve::session
