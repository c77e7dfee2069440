// A commit cut into at most one decode job: flags, the pause room check and boundary reset, the
// timing of the commit, the chunks taken from the two commit buffers, the job and the replies the
// session owes for jobs the queue dropped. One lock at a time, never two.
#include "serve/session/realtime_session.h"

#include <limits>
#include <set>

#include "common/saturating.h"

#include "common/try.h"
#include "serve/env.h"
#include "serve/knobs.h"

namespace serve::session {
namespace {

bool flag_true(const nlohmann::json& event, std::string_view key) {
  if (!event.is_object()) return false;
  const auto it = event.find(key);
  return it != event.end() && it->is_boolean() && it->get<bool>();
}

using parly::common::saturating_add;

using parly::common::saturating_mul;

std::int64_t signed_difference(std::uint64_t a, std::uint64_t b) {
  const __int128 diff = static_cast<__int128>(a) - static_cast<__int128>(b);
  if (diff > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (diff < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(diff);
}

bool pause_has_room(RealtimeDecodeQueue& queue, std::uint64_t epoch, std::uint64_t commit_index, bool reset) {
  std::lock_guard lock(queue.mutex);
  if (queue.closed) return false;
  if (queue.jobs.size() < kDecodeQueueCapacity) return true;
  for (const auto& job : queue.jobs) {
    if (job.matches_segment(epoch) && (!reset || job.commit_index <= commit_index)) return true;
  }
  return false;
}

std::vector<RealtimeDecodeJob> drain_pre_boundary_jobs(RealtimeDecodeQueue& queue, std::uint64_t epoch,
                                                       std::uint64_t commit_index) {
  std::vector<RealtimeDecodeJob> taken;
  std::lock_guard lock(queue.mutex);
  for (auto it = queue.jobs.begin(); it != queue.jobs.end();) {
    if (it->matches_segment(epoch) && it->commit_index <= commit_index) {
      taken.push_back(std::move(*it));
      it = queue.jobs.erase(it);
      queue.decrement_pending();
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<std::int16_t> chunk_or_empty(std::optional<std::vector<std::int16_t>> chunk) {
  return chunk ? std::move(*chunk) : std::vector<std::int16_t>{};
}

CommitTiming commit_timing(RealtimeSession& session, bool live_metrics, Instant now) {
  CommitTiming timing;
  const std::uint64_t n = session.samples_since_commit;
  session.samples_since_commit = 0;
  if (session.samples_total == 0 && n == 0) {
    timing.elapsed_ms = elapsed_ms(session.segment_started_at, now);
    return timing;
  }
  if (live_metrics && !session.first_commit_at) session.first_commit_at = now;
  if (n == 0) {
    timing.elapsed_ms = elapsed_ms(session.segment_started_at, now);
    return timing;
  }
  if (!session.segment_started_at) session.segment_started_at = now;
  if (!session.previous_commit_at) {
    session.previous_commit_at = now;
  } else {
    timing.wall_since_previous_commit_ms = duration_ms(now - *session.previous_commit_at);
    session.previous_commit_at = now;
  }
  timing.elapsed_ms = duration_ms(now - *session.segment_started_at);
  timing.commit_audio_ms = samples_to_ms_rounded(n);
  if (timing.wall_since_previous_commit_ms) {
    timing.commit_arrival_jitter_ms = signed_difference(*timing.wall_since_previous_commit_ms, *timing.commit_audio_ms);
  }
  return timing;
}

}  // namespace

CommitFlags read_commit_flags(const nlohmann::json& event) {
  CommitFlags flags;
  flags.final = flag_true(event, "final");
  if (flags.final) return flags;
  flags.force = flag_true(event, "force");
  if (!flags.force) return flags;
  flags.pause = flag_true(event, "pause");
  if (!flags.pause) return flags;
  flags.right_pad_flush = flag_true(event, "right_pad_flush");
  flags.reset_after_pause = flag_true(event, "reset_after_pause");
  return flags;
}

std::expected<CommitStart, Error> begin_commit(RealtimeSession& session, IngestContext& context,
                                               const nlohmann::json& event, Instant now) {
  CommitStart start;
  start.live_metrics = session.live_metrics;
  start.received_at = now;
  start.flags = read_commit_flags(event);
  session.commits_seen = saturating_add(session.commits_seen, 1);
  start.commit_index = session.commits_seen;

  const std::uint64_t epoch = session.segment_epoch;
  if (start.flags.pause && !pause_has_room(*context.queue, epoch, start.commit_index, start.flags.reset_after_pause)) {
    return std::unexpected(Error(kPauseQueueFull));
  }

  if (start.flags.reset_after_pause) {
    start.boundary_dropped = drain_pre_boundary_jobs(*context.queue, epoch, start.commit_index);
    if (!start.boundary_dropped.empty()) {
      std::set<std::uint64_t> indexes;
      for (const auto& job : start.boundary_dropped) indexes.insert(job.commit_index);
      context.pause_boundaries->record_dropped(epoch, indexes);
    }
    context.pause_boundaries->record_boundary(epoch, start.commit_index);
  }

  start.timing = commit_timing(session, start.live_metrics, now);
  return start;
}

NonFinalAudio take_non_final_audio_for_commit(RealtimeSession& session, const NonFinalAudioRequest& request) {
  NonFinalAudio out;
  StreamingCommitState& used = request.wants_realtime_ingest ? session.ingest_commit : session.raw_commit;
  StreamingCommitState& mirror = request.wants_realtime_ingest ? session.raw_commit : session.ingest_commit;
  if (request.pause) {
    out.pause_tail_drained = used.pending_samples.size();
    out.decode_chunk = chunk_or_empty(
        request.right_pad_flush
            ? used.take_final_flush_chunk_with_left_pad_if_needed(request.left_pad_tokens, request.right_pad_tokens)
            : used.take_pause_flush_chunk_with_left_pad_if_needed(request.left_pad_tokens));
    // The mirror's samples went out with the flush of the used buffer; its pad state stays.
    out.mirror_discarded = saturating_add(mirror.pending_samples.size(), session.mirror_released_samples);
    mirror.pending_samples.clear();
    session.mirror_released_samples = 0;
    if (request.right_pad_flush && !out.decode_chunk.empty()) {
      out.right_pad_samples = saturating_mul(request.right_pad_tokens, kSamplesPerToken);
    }
    return out;
  }
  if (request.decode_due) {
    out.decode_chunk = chunk_or_empty(
        request.wants_realtime_ingest
            ? session.ingest_commit.take_next_token_aligned_chunk_with_min_tokens(request.left_pad_tokens, 1)
            : session.raw_commit.take_next_token_aligned_chunk_with_min_tokens(request.left_pad_tokens,
                                                                               request.min_feed_tokens));
  }
  return out;
}

std::uint64_t audio_waiting_for_commit(const RealtimeSession& session, bool wants_realtime_ingest) {
  return (wants_realtime_ingest ? session.ingest_commit : session.raw_commit).pending_samples.size();
}

void release_mirror_behind_used(RealtimeSession& session, bool wants_realtime_ingest) {
  const StreamingCommitState& used = wants_realtime_ingest ? session.ingest_commit : session.raw_commit;
  std::vector<std::int16_t>& mirror =
      (wants_realtime_ingest ? session.raw_commit : session.ingest_commit).pending_samples;
  if (mirror.size() <= used.pending_samples.size()) return;
  const std::size_t released = mirror.size() - used.pending_samples.size();
  mirror.erase(mirror.begin(), mirror.begin() + static_cast<std::ptrdiff_t>(released));
  session.mirror_released_samples = saturating_add(session.mirror_released_samples, released);
}

std::uint64_t prepend_pre_boundary_audio_to_pause_flush(std::vector<std::int16_t>& chunk,
                                                        const std::vector<RealtimeDecodeJob>& dropped) {
  std::uint64_t total = 0;
  for (const auto& job : dropped) total += job.ingest_audio.size() + job.decode_audio.size();
  if (total == 0) return 0;
  std::vector<std::int16_t> merged;
  merged.reserve(total + chunk.size());
  for (const auto& job : dropped) {
    merged.insert(merged.end(), job.ingest_audio.begin(), job.ingest_audio.end());
    merged.insert(merged.end(), job.decode_audio.begin(), job.decode_audio.end());
  }
  merged.insert(merged.end(), chunk.begin(), chunk.end());
  chunk = std::move(merged);
  return total;
}

void reset_live_segment_after_pause_boundary(RealtimeSession& session, std::atomic<bool>& live_delta_seen) {
  session.full_audio.clear();
  session.recompute_given_up = false;
  session.raw_commit = StreamingCommitState{};
  session.ingest_commit = StreamingCommitState{};
  session.mirror_released_samples = 0;
  session.samples_total = 0;
  session.samples_since_commit = 0;
  session.partial_decodes = 0;
  session.segment_started_at.reset();
  session.previous_commit_at.reset();
  session.first_append_at.reset();
  session.first_commit_at.reset();
  session.first_decode_queued_at.reset();
  live_delta_seen.store(false);
}

std::expected<void, Error> finish_commit(RealtimeSession& session, IngestContext& context, CommitStart start,
                                         const BackendFacts& facts, Instant enqueue_now) {
  const CommitFlags& flags = start.flags;
  const ServeMode mode = session.effective_mode(context.state);
  const bool batch = mode == ServeMode::batch;

  const auto partial_max_new_tokens = streaming_partial_decode_max_new_tokens();
  const RealtimeDecodeCadence cadence = realtime_decode_cadence(mode, facts.name);

  bool after_first_delta = false;
  std::uint64_t every_n = cadence.base_every_n_commits;
  if (!batch) {
    if (context.live_delta_seen->load()) {
      after_first_delta = true;
      every_n = cadence.effective_after_first_delta_every_n_commits.value_or(cadence.base_every_n_commits);
    } else if (switch_on(server_switch("PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT"))) {
      every_n = 1;
    }
  }
  if (every_n == 0) every_n = 1;

  bool decode_due = false;
  if (flags.final) {
    decode_due = false;
  } else if (flags.force) {
    decode_due = true;
  } else if (cadence.partial_decode_enabled) {
    decode_due = start.commit_index == 1 || start.commit_index % every_n == 0;
  }

  const bool recompute = flags.final && !batch && recomputes_final(session);
  StreamingCommitState& used = facts.wants_realtime_ingest ? session.ingest_commit : session.raw_commit;

  NonFinalAudio audio;
  if (flags.final) {
    if (batch || recompute) {
      audio.decode_chunk = session.full_audio;
    } else {
      audio.decode_chunk = chunk_or_empty(
          used.take_final_flush_chunk_with_left_pad_if_needed(facts.left_pad_tokens, facts.right_pad_tokens));
    }
  } else {
    audio = take_non_final_audio_for_commit(session,
                                            NonFinalAudioRequest{.left_pad_tokens = facts.left_pad_tokens,
                                                                 .right_pad_tokens = facts.right_pad_tokens,
                                                                 .min_feed_tokens = streaming_min_feed_tokens(),
                                                                 .wants_realtime_ingest = facts.wants_realtime_ingest,
                                                                 .decode_due = decode_due,
                                                                 .pause = flags.pause,
                                                                 .right_pad_flush = flags.right_pad_flush});
  }
  if (flags.pause && !start.boundary_dropped.empty()) {
    audio.pause_tail_drained =
        saturating_add(audio.pause_tail_drained,
                       prepend_pre_boundary_audio_to_pause_flush(audio.decode_chunk, start.boundary_dropped));
  }

  const std::uint64_t safe_total_tokens =
      flags.final ? saturating_add(facts.left_pad_tokens, session.samples_total / kSamplesPerToken)
                  : saturating_add(facts.left_pad_tokens, used.committed_samples / kSamplesPerToken);
  const bool decode_requested = flags.final ? (!batch && !recompute && !audio.decode_chunk.empty())
                                            : ((flags.pause || decode_due) && !audio.decode_chunk.empty());
  const std::uint64_t partial_decode_index =
      (!flags.final && decode_requested) ? saturating_add(session.partial_decodes, 1) : session.partial_decodes;

  bool take_ingest = false;
  if (!batch && facts.name == "voxparly") {
    take_ingest = !flags.final && !decode_due && !flags.pause && facts.wants_realtime_ingest &&
                  !switch_on(server_switch("PARLY_VOXPARLY_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE"));
  } else {
    take_ingest = !flags.final && !batch && !flags.pause && !decode_due && facts.wants_realtime_ingest;
  }
  std::vector<std::int16_t> ingest_chunk;
  if (take_ingest) {
    ingest_chunk =
        chunk_or_empty(session.ingest_commit.take_next_token_aligned_chunk_with_min_tokens(facts.left_pad_tokens, 1));
  }

  // The mirror is never read for its samples, only counted: what the used buffer handed out
  // need not be kept twice.
  release_mirror_behind_used(session, facts.wants_realtime_ingest);

  if (flags.pause && !flags.reset_after_pause && audio.decode_chunk.empty()) {
    return send_pause_flush_debug_response(*context.outbound, context.model_id,
                                           PauseFlushFacts{.commit_index = start.commit_index,
                                                           .samples_total = session.samples_total,
                                                           .safe_total_tokens = safe_total_tokens,
                                                           .pause_tail_drained = audio.pause_tail_drained,
                                                           .mirror_discarded = audio.mirror_discarded,
                                                           .batch = batch});
  }

  if (!flags.final && decode_requested && session.live_metrics && !session.first_decode_queued_at) {
    session.first_decode_queued_at = enqueue_now;
  }

  RealtimeDecodeJob job;
  job.partial_decode_max_new_tokens = partial_max_new_tokens;
  job.cadence = cadence;
  job.commit_audio_ms = start.timing.commit_audio_ms;
  job.wall_since_previous_commit_ms = start.timing.wall_since_previous_commit_ms;
  job.commit_arrival_jitter_ms = start.timing.commit_arrival_jitter_ms;
  job.first_delta_trace = session.first_delta_job_trace();
  job.decode_audio = std::move(audio.decode_chunk);
  job.ingest_audio = std::move(ingest_chunk);
  job.enqueued_at = enqueue_now;
  job.commit_received_at = start.received_at;
  job.segment_started_at = session.segment_started_at;
  job.pause_right_pad_samples = audio.right_pad_samples;
  job.pause_boundary_dropped_jobs = start.boundary_dropped.size();
  if (flags.reset_after_pause) job.pause_boundary_reset_reason = "pause_boundary";
  job.pause_boundary_reset_applied = flags.reset_after_pause;
  job.backend_name = facts.name;
  job.segment_epoch = session.segment_epoch;
  job.left_pad_tokens = facts.left_pad_tokens;
  job.right_pad_tokens = facts.right_pad_tokens;
  job.partial_decode_index = partial_decode_index;
  job.every_n_commits = every_n;
  job.pause_tail_drained_samples = audio.pause_tail_drained;
  job.pause_mirror_discarded_samples = audio.mirror_discarded;
  job.safe_total_tokens = safe_total_tokens;
  job.audio_samples_total = session.samples_total;
  job.raw_audio_buffered_samples =
      batch ? session.full_audio.size()
            : saturating_add(session.raw_commit.pending_samples.size(),
                             facts.wants_realtime_ingest ? session.mirror_released_samples : 0);
  job.full_audio_buffered_samples = session.full_audio.size();
  job.commit_index = start.commit_index;
  job.elapsed_ms = start.timing.elapsed_ms;
  job.metrics_audio_samples_total = session.samples_total;
  job.live_metrics = start.live_metrics;
  job.final = flags.final;
  job.batch = batch;
  job.backend_wants_realtime_ingest = facts.wants_realtime_ingest;
  job.live_final_recompute = recompute;
  job.decode_requested = decode_requested;
  job.after_first_delta_cadence = after_first_delta;
  job.pause = flags.pause;
  job.reset_after_pause = flags.reset_after_pause;

  PARLY_TRY(pushed, enqueue_decode_job(*context.queue, std::move(job)));

  if (flags.reset_after_pause) reset_live_segment_after_pause_boundary(session, *context.live_delta_seen);
  if (flags.final) session.final_pending_epoch = session.segment_epoch;

  for (const auto& ignored : pushed->ignored_duplicate_finals) {
    if (auto sent = send_dropped_decode_response(*context.outbound, context.model_id, ignored,
                                                 "duplicate_final_ignored", false);
        !sent) {
      return sent;
    }
  }
  for (const auto& dropped : pushed->dropped) {
    if (auto sent = send_dropped_decode_response(*context.outbound, context.model_id, dropped,
                                                 dropped_job_reason(dropped), dropped.final);
        !sent) {
      return sent;
    }
  }
  if (!flags.final && decode_requested && pushed->enqueued) session.partial_decodes = partial_decode_index;
  return {};
}

}  // namespace serve::session
