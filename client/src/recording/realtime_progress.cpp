// The operations on a recording's shared progress. Each takes the lock once for its whole body and
// waits on nothing while it holds it; the two waits hold no lock at all while they wait.
#include "recording/realtime_progress.h"

#include <algorithm>
#include <utility>

#include "common/utf8.h"
#include "ipc/runtime.h"

namespace parly::recording {

namespace {

using parly::common::trim_whitespace;

void set_queue_depth(records::RealtimeDebugInfo& debug) {
  debug.audio_queue_depth = saturating_sub(debug.chunks_captured, debug.chunks_sent);
}

}  // namespace

std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::uint64_t elapsed_ms(Instant later, Instant earlier) {
  return later <= earlier ? 0 : whole_ms(later - earlier);
}

ProgressClocks system_progress_clocks() {
  return ProgressClocks{[] { return std::chrono::steady_clock::now(); },
                        [] { return std::chrono::system_clock::now(); }};
}

std::uint64_t SharedProgress::wall_ms() const {
  const auto since_epoch = clocks_.wall().time_since_epoch();
  return whole_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch));
}

RealtimeProgress new_realtime_progress(const RealtimeProgressStart& start, Instant now) {
  RealtimeProgress progress;
  progress.inactivity_stop_mode = start.hook_mode;
  progress.live_metrics = start.live_metrics;
  if (start.live_metrics) {
    progress.startup_started_at = start.startup_started_at;
    progress.debug.daemon_config_load_ms = start.daemon_config_load_ms;
  }
  progress.last_activity_at = now;
  progress.debug.input_state = "active";
  progress.debug.audio_sample_rate_hz = start.sample_rate_hz;
  return progress;
}

ProgressHandle make_shared_progress(const RealtimeProgressStart& start, ProgressClocks clocks) {
  const Instant now = clocks.steady();
  return std::make_shared<SharedProgress>(new_realtime_progress(start, now), std::move(clocks));
}

std::optional<ProgressSnapshot> progress_snapshot(SharedProgress& progress) {
  return progress.query([](RealtimeProgress& p) {
    ProgressSnapshot snapshot;
    snapshot.transcript_updated_at_ms = p.transcript_updated_at_ms;
    if (!p.latest_text.empty()) snapshot.latest_text = p.latest_text;
    snapshot.debug = p.debug;
    return snapshot;
  });
}

std::uint64_t progress_reserve_commit(SharedProgress& progress, bool pause_flush) {
  return progress
      .query([pause_flush](RealtimeProgress& p) {
        auto& d = p.debug;
        d.commits_sent = saturating_add(d.commits_sent, 1);
        d.pending_commits = saturating_add(d.pending_commits, 1);
        d.max_pending_commits = std::max(d.max_pending_commits, d.pending_commits);
        if (pause_flush) d.input_pause_requested_commit_index = d.commits_sent;
        return d.commits_sent;
      })
      .value_or(0);
}

void progress_note_captured_chunk(SharedProgress& progress, std::size_t samples) {
  if (samples == 0) return;
  // The clock is read before the lock so the audio thread holds it only for the counters.
  const Instant now = progress.steady_now();
  progress.update([&](RealtimeProgress& p) {
    auto& d = p.debug;
    if (!p.capture_started_at) p.capture_started_at = now;
    if (p.live_metrics && !d.first_audio_callback_ms && p.startup_started_at) {
      d.first_audio_callback_ms = elapsed_ms(now, *p.startup_started_at);
    }
    d.chunks_captured = saturating_add(d.chunks_captured, 1);
    d.samples_captured = saturating_add(d.samples_captured, samples);
    d.capture_elapsed_ms = elapsed_ms(now, *p.capture_started_at);
    set_queue_depth(d);
    d.max_audio_queue_depth = std::max(d.max_audio_queue_depth, d.audio_queue_depth);
    if (*d.capture_elapsed_ms != 0) {
      d.capture_audio_realtime_ratio =
          static_cast<double>(d.sent_audio_ms) / static_cast<double>(*d.capture_elapsed_ms);
    } else {
      d.capture_audio_realtime_ratio.reset();
    }
  });
}

void progress_note_websocket_send_ms(SharedProgress& progress, std::chrono::nanoseconds duration) {
  const std::uint64_t ms = whole_ms(duration);
  progress.update([ms](RealtimeProgress& p) {
    p.debug.websocket_send_ms = ms;
    p.debug.max_websocket_send_ms = std::max(p.debug.max_websocket_send_ms, ms);
  });
}

void progress_note_startup_duration_ms(SharedProgress& progress, StartupStep step, std::chrono::nanoseconds duration) {
  const std::uint64_t ms = whole_ms(duration);
  progress.update([&](RealtimeProgress& p) {
    if (!p.live_metrics) return;
    auto& d = p.debug;
    switch (step) {
      case StartupStep::WsRequestBuild:
        d.ws_request_build_ms = ms;
        break;
      case StartupStep::WsConnect:
        d.ws_connect_ms = ms;
        break;
      case StartupStep::WsSessionUpdate:
        d.ws_session_update_ms = ms;
        break;
      case StartupStep::RecorderStart:
        d.recorder_start_ms = ms;
        break;
    }
  });
}

void progress_note_startup_elapsed_ms(SharedProgress& progress, Instant now) {
  progress.update([now](RealtimeProgress& p) {
    if (p.live_metrics && p.startup_started_at) {
      p.debug.realtime_worker_ready_ms = elapsed_ms(now, *p.startup_started_at);
    }
  });
}

void progress_note_input_state(SharedProgress& progress, bool paused) {
  const Instant now = progress.steady_now();
  progress.update([&](RealtimeProgress& p) {
    p.debug.input_state = paused ? "paused" : "active";
    if (!paused) p.last_activity_at = now;
  });
}

void progress_note_input_pause_metrics(SharedProgress& progress, std::optional<std::uint64_t> barrier_ms,
                                       std::uint64_t flush_ack_ms, std::uint64_t total_ms,
                                       std::uint64_t requested_commit_index) {
  progress.update([&](RealtimeProgress& p) {
    auto& d = p.debug;
    d.input_pause_audio_barrier_ms = barrier_ms;
    d.input_pause_flush_ack_ms = flush_ack_ms;
    d.input_pause_total_ms = total_ms;
    d.input_pause_requested_commit_index = requested_commit_index;
  });
}

void progress_reset_input_pause_sample_metrics(SharedProgress& progress) {
  progress.update([](RealtimeProgress& p) {
    auto& d = p.debug;
    d.input_pause_flush_seen = false;
    d.input_pause_boundary_reset_applied = false;
    d.input_pause_flush_done_seq.reset();
    d.input_pause_flush_commit_index.reset();
    d.input_pause_requested_commit_index.reset();
    d.input_pause_boundary_reset_reason.reset();
    d.input_pause_held_tail_release_delay_ms.reset();
    d.input_pause_tail_drained_samples = 0;
    d.input_pause_mirror_discarded_samples = 0;
    d.input_pause_right_pad_samples = 0;
    d.input_pause_boundary_dropped_jobs = 0;
    d.input_pause_held_tail_pending_count = 0;
    d.input_pause_held_tail_timed_release_count = 0;
    d.decode_queue_depth = 0;
    d.max_decode_queue_depth = 0;
    d.dropped_decode_jobs = 0;
    d.input_pause_held_tail_metric_source = "unavailable";
  });
}

std::string_view final_event_order_name(FinalEventOrder order) {
  switch (order) {
    case FinalEventOrder::ResponseThenTranscription:
      return "response_then_transcription";
    case FinalEventOrder::TranscriptionOnly:
      return "transcription_only";
    case FinalEventOrder::TranscriptionThenResponse:
      return "transcription_then_response";
    case FinalEventOrder::None:
      break;
  }
  return "none";
}

void progress_note_final_collect_stats(SharedProgress& progress, const FinalCollectStats& stats) {
  progress.update([&](RealtimeProgress& p) {
    auto& d = p.debug;
    d.post_done_idle_ms = stats.post_done_idle_ms;
    d.stop_to_final_ms = stats.stop_to_final_ms;
    d.final_response_done_seen = stats.response_done_seen;
    d.final_transcription_done_seen = stats.transcription_done_seen;
    d.final_waited_for_transcription_done = stats.waited_for_transcription_done;
    d.final_event_order = std::string(final_event_order_name(stats.order));
  });
}

void set_progress_snapshot_with_raw(SharedProgress& progress, std::string_view raw, std::string_view processed) {
  const std::string_view raw_trimmed = trim_whitespace(raw);
  const std::string_view processed_trimmed = trim_whitespace(processed);
  if (raw_trimmed.empty() || processed_trimmed.empty()) return;
  const Instant now = progress.steady_now();
  const std::uint64_t wall = progress.wall_ms();
  progress.update([&](RealtimeProgress& p) {
    const bool changed = raw_trimmed != p.latest_raw_text || processed_trimmed != p.latest_text;
    p.latest_raw_text = std::string(raw_trimmed);
    p.latest_raw_snapshot = p.latest_raw_text;
    p.latest_text = std::string(processed_trimmed);
    p.transcript_updated_at_ms = wall;
    if (changed) p.last_activity_at = now;
  });
}

std::optional<std::string> best_raw_progress_transcript(SharedProgress& progress) {
  return progress
      .query([](RealtimeProgress& p) -> std::optional<std::string> {
        if (p.latest_raw_snapshot && !p.latest_raw_snapshot->empty()) return p.latest_raw_snapshot;
        if (!p.latest_raw_text.empty()) return p.latest_raw_text;
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

std::optional<std::chrono::nanoseconds> progress_inactivity_elapsed(SharedProgress& progress, Instant now) {
  return progress
      .query([now](RealtimeProgress& p) -> std::optional<std::chrono::nanoseconds> {
        if (p.debug.input_state == "paused" || !p.last_activity_at) return std::nullopt;
        if (now <= *p.last_activity_at) return std::chrono::nanoseconds::zero();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *p.last_activity_at);
      })
      .value_or(std::nullopt);
}

std::optional<std::string> progress_inactivity_stop_mode(SharedProgress& progress) {
  return progress.query([](RealtimeProgress& p) { return p.inactivity_stop_mode; }).value_or(std::nullopt);
}

// --- Audio barriers ---------------------------------------------------------------------------

AudioBarriersHandle make_audio_barriers() {
  return std::make_shared<AudioBarriers>(std::deque<BarrierAck>{});
}

std::optional<BarrierAck> take_realtime_audio_barrier(AudioBarriers& barriers) {
  return barriers
      .query([](std::deque<BarrierAck>& queue) -> std::optional<BarrierAck> {
        if (queue.empty()) return std::nullopt;
        BarrierAck oldest = std::move(queue.front());
        queue.pop_front();
        return oldest;
      })
      .value_or(std::nullopt);
}

std::expected<void, Error> wait_for_realtime_audio_barrier(const ChunkSender& audio, AudioBarriers& barriers,
                                                           std::chrono::milliseconds timeout) {
  BarrierAck ack;
  std::future<void> answered = ack.get_future();
  if (!barriers.update([&](std::deque<BarrierAck>& queue) { queue.push_back(std::move(ack)); })) {
    return std::unexpected(Error("realtime audio barrier lock poisoned"));
  }
  if (!audio.send(AudioChunk{})) {
    // Withdraw the entry just queued, so the queue is as it was before the call.
    barriers.update([](std::deque<BarrierAck>& queue) {
      if (!queue.empty()) queue.pop_back();
    });
    return std::unexpected(Error("realtime audio channel is unavailable for input pause"));
  }
  if (answered.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(Error("realtime audio barrier timed out before input pause"));
  }
  try {
    answered.get();
  } catch (const std::future_error&) {
    return std::unexpected(Error("realtime audio barrier was dropped before input pause"));
  }
  return {};
}

// --- Pause flush ------------------------------------------------------------------------------

std::expected<std::uint64_t, Error> wait_for_realtime_input_pause_flush(const PostPauseFlush& post,
                                                                        std::chrono::milliseconds timeout) {
  PauseFlushReplySender reply;
  std::future<PauseFlushReply> answered = reply.get_future();
  if (!post || !post(std::move(reply))) {
    return std::unexpected(Error("realtime writer control channel closed before input pause flush"));
  }
  if (answered.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(Error("timed out waiting for realtime input pause flush"));
  }
  try {
    PauseFlushReply result = answered.get();
    if (!result) return std::unexpected(std::move(result.error()));
    return *result;
  } catch (const std::future_error&) {
    return std::unexpected(Error("realtime writer exited before input pause flush"));
  }
}

// --- Commit interval --------------------------------------------------------------------------

std::expected<std::chrono::milliseconds, Error> realtime_commit_interval_from_config(const toml::table& config) {
  const auto node = config["realtime"]["commit_ms"];
  const toml::value<std::int64_t>* value = node.as_integer();
  if (value == nullptr) return kDefaultCommitInterval;
  const std::int64_t ms = value->get();
  if (ms <= 0) return std::unexpected(Error("realtime.commit_ms must be > 0"));
  return std::chrono::milliseconds(ms);
}

}  // namespace parly::recording
