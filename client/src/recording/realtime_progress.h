// The shared live state of one realtime recording: transcript texts, the telemetry record and a
// few clocks behind one lock, used at once by the daemon's request thread, the capture callback,
// the realtime worker and the timers. Also the audio barrier and pause-flush waits of an input
// pause, and the commit interval read from the configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <toml++/toml.h>

#include "common/error.h"
#include "common/records/realtime_debug.h"
#include "common/server_defaults.h"
#include "common/time_scale.h"
#include "recording/chunk_channel.h"

namespace parly::recording {

using parly::common::Error;
using Instant = std::chrono::steady_clock::time_point;

// Telemetry counters saturate instead of wrapping; differences stop at 0.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}
// Whole milliseconds of a duration, truncated; 0 for a negative one.
std::uint64_t whole_ms(std::chrono::nanoseconds duration);
// Whole milliseconds from `earlier` to `later`; 0 when `later` is the earlier reading.
std::uint64_t elapsed_ms(Instant later, Instant earlier);

// The two clocks of the progress, injectable so the time-based fields are tested without waiting.
struct ProgressClocks {
  std::function<Instant()> steady;
  std::function<std::chrono::system_clock::time_point()> wall;
};
ProgressClocks system_progress_clocks();

// A value behind a lock. An exception that leaves an update while the lock is held marks the
// value broken; from then on updates are skipped and queries answer nothing (the exception goes
// on to the caller).
template <typename T>
class GuardedState {
 public:
  explicit GuardedState(T value) : value_(std::move(value)) {}

  // Runs `f` on the value under the lock; false (nothing run) when the value is broken.
  template <typename F>
  bool update(F&& f) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    BreakOnUnwind guard{broken_};
    std::forward<F>(f)(value_);
    return true;
  }

  // The result of `f` under the lock; nothing when the value is broken.
  template <typename F>
  auto query(F&& f) -> std::optional<std::invoke_result_t<F, T&>> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    BreakOnUnwind guard{broken_};
    return std::forward<F>(f)(value_);
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  struct BreakOnUnwind {
    bool& broken;
    int exceptions = std::uncaught_exceptions();
    ~BreakOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) broken = true;
    }
  };

  mutable std::mutex mutex_;
  T value_;
  bool broken_ = false;
};

struct RealtimeProgress {
  std::optional<std::uint64_t> transcript_updated_at_ms;
  records::RealtimeDebugInfo debug;
  std::string latest_text;
  std::string latest_raw_text;
  std::optional<std::string> latest_raw_snapshot;
  std::optional<std::string> inactivity_stop_mode;
  std::optional<Instant> capture_started_at;
  std::optional<Instant> last_client_metrics_at;
  std::optional<Instant> startup_started_at;
  std::optional<Instant> last_activity_at;
  bool live_metrics = false;
};

// What the daemon knows when it starts a realtime recording.
struct RealtimeProgressStart {
  std::optional<std::string> hook_mode;                // of the transcribe_start request
  bool live_metrics = false;                           // the live-metrics switch as read at this start
  Instant startup_started_at{};                        // when handling of the start began; kept with live metrics only
  std::optional<std::uint64_t> daemon_config_load_ms;  // kept with live metrics only
  std::uint32_t sample_rate_hz = parly::common::kSampleRateHz;
};

// The progress as created at `now`.
RealtimeProgress new_realtime_progress(const RealtimeProgressStart& start, Instant now);

// The lock-guarded progress and its clocks; every holder shares one through a shared_ptr.
class SharedProgress : public GuardedState<RealtimeProgress> {
 public:
  explicit SharedProgress(RealtimeProgress state, ProgressClocks clocks = system_progress_clocks())
      : GuardedState(std::move(state)), clocks_(std::move(clocks)) {}

  Instant steady_now() const { return clocks_.steady(); }
  // Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
  std::uint64_t wall_ms() const;

 private:
  ProgressClocks clocks_;
};
using ProgressHandle = std::shared_ptr<SharedProgress>;

// A new shared progress created at the steady clock's current reading.
ProgressHandle make_shared_progress(const RealtimeProgressStart& start,
                                    ProgressClocks clocks = system_progress_clocks());

struct ProgressSnapshot {
  std::optional<std::uint64_t> transcript_updated_at_ms;
  std::optional<std::string> latest_text;  // none when empty
  records::RealtimeDebugInfo debug;
};

// A copy of the texts' time, the processed transcript and the record; none when broken.
std::optional<ProgressSnapshot> progress_snapshot(SharedProgress& progress);

// Reserves the next commit index (the first is 1); 0 when broken.
std::uint64_t progress_reserve_commit(SharedProgress& progress, bool pause_flush);

// One chunk that the capture handed to the worker's audio channel.
void progress_note_captured_chunk(SharedProgress& progress, std::size_t samples);

void progress_note_websocket_send_ms(SharedProgress& progress, std::chrono::nanoseconds duration);

enum class StartupStep { WsRequestBuild, WsConnect, WsSessionUpdate, RecorderStart };
// Stored only with live metrics on.
void progress_note_startup_duration_ms(SharedProgress& progress, StartupStep step, std::chrono::nanoseconds duration);
// The worker-ready time since the start, only with live metrics on.
void progress_note_startup_elapsed_ms(SharedProgress& progress, Instant now);

// "paused" or "active"; a resume restarts the inactivity clock.
void progress_note_input_state(SharedProgress& progress, bool paused);

void progress_note_input_pause_metrics(SharedProgress& progress, std::optional<std::uint64_t> barrier_ms,
                                       std::uint64_t flush_ack_ms, std::uint64_t total_ms,
                                       std::uint64_t requested_commit_index);

// Clears the server's per-pause figures before a pause flush.
void progress_reset_input_pause_sample_metrics(SharedProgress& progress);

enum class FinalEventOrder { ResponseThenTranscription, TranscriptionOnly, TranscriptionThenResponse, None };
std::string_view final_event_order_name(FinalEventOrder order);

// How the final wait of the reader went.
struct FinalCollectStats {
  std::optional<std::uint64_t> post_done_idle_ms;
  std::optional<std::uint64_t> stop_to_final_ms;
  bool response_done_seen = false;
  bool transcription_done_seen = false;
  bool waited_for_transcription_done = false;
  FinalEventOrder order = FinalEventOrder::None;
};
void progress_note_final_collect_stats(SharedProgress& progress, const FinalCollectStats& stats);

// Stores the raw transcript and the same after the dictation rules (both trimmed); a blank one
// changes nothing. Only a changed transcript counts as activity.
void set_progress_snapshot_with_raw(SharedProgress& progress, std::string_view raw, std::string_view processed);

// The latest raw transcript, none when there is none yet.
std::optional<std::string> best_raw_progress_transcript(SharedProgress& progress);

// Time since the last activity; none while paused.
std::optional<std::chrono::nanoseconds> progress_inactivity_elapsed(SharedProgress& progress, Instant now);

std::optional<std::string> progress_inactivity_stop_mode(SharedProgress& progress);

// --- Audio barriers ---------------------------------------------------------------------------

// The acknowledgement of one audio barrier, answered once every earlier chunk has been written.
using BarrierAck = std::promise<void>;
// Pending acknowledgements in the order their marker chunks were queued.
using AudioBarriers = GuardedState<std::deque<BarrierAck>>;
using AudioBarriersHandle = std::shared_ptr<AudioBarriers>;
AudioBarriersHandle make_audio_barriers();

inline constexpr std::chrono::milliseconds kAudioBarrierTimeout = common::scaled(std::chrono::milliseconds(500));
inline constexpr std::chrono::milliseconds kInputPauseFlushTimeout = common::scaled(std::chrono::milliseconds(750));

// The oldest pending acknowledgement; none when the queue is empty or broken.
std::optional<BarrierAck> take_realtime_audio_barrier(AudioBarriers& barriers);

// Queues an acknowledgement, sends the empty marker chunk behind the audio already queued and
// waits until the worker has written everything before it.
std::expected<void, Error> wait_for_realtime_audio_barrier(const ChunkSender& audio, AudioBarriers& barriers,
                                                           std::chrono::milliseconds timeout = kAudioBarrierTimeout);

// --- Pause flush ------------------------------------------------------------------------------

// The writer's answer to a pause flush: the commit index, or the failed send's error (its outer
// text only).
using PauseFlushReply = std::expected<std::uint64_t, Error>;
using PauseFlushReplySender = std::promise<PauseFlushReply>;
// Posts a pause-flush message carrying the reply sender into the writer's control channel; false
// when that channel is closed (the message is then dropped).
using PostPauseFlush = std::function<bool(PauseFlushReplySender)>;

std::expected<std::uint64_t, Error> wait_for_realtime_input_pause_flush(
    const PostPauseFlush& post, std::chrono::milliseconds timeout = kInputPauseFlushTimeout);

// --- Commit interval --------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kDefaultCommitInterval{200};
// "realtime.commit_ms": a positive integer, else the default; 0 or less is refused.
std::expected<std::chrono::milliseconds, Error> realtime_commit_interval_from_config(const toml::table& config);

}  // namespace parly::recording
