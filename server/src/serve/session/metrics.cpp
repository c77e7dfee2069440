// The live metric values of one decode job and the text of the three metric lines. Durations are
// whole milliseconds of monotonic time, negative differences count as 0.
#include "serve/session/metrics.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/saturating.h"

#include "serve/session/realtime_session.h"

namespace serve::session {
namespace {

using nlohmann::json;

using parly::common::saturating_add;

std::uint64_t round_non_negative(double value) {
  // Written as a negated test so that NaN gives 0 as well as zero and negative values.
  if (!(value > 0)) return 0;
  // Converting a double beyond the 64-bit range is undefined, so large values are cut off a little
  // below 2^64, which is about 1.845e19.
  if (value >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::round(value));
}

// Missing, infinite and NaN values all become null, since JSON has no way to write the last two.
json float_json(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

json u64_json(std::optional<std::uint64_t> value) {
  return value ? json(*value) : json(nullptr);
}

// The log counterpart of float_json, with "none" in place of null. The precision is passed as an
// argument: 0.98765 with 3 decimals gives "0.988".
std::string float_log(std::optional<double> value, int decimals) {
  if (!value || !std::isfinite(*value)) return "none";
  return fmt::format("{:.{}f}", *value, decimals);
}

std::string signed_log(std::optional<std::int64_t> value) {
  return value ? std::to_string(*value) : "none";
}

std::string bool_log(bool value) {
  return value ? "true" : "false";
}

std::string cadence_log(std::optional<std::uint64_t> value) {
  return RealtimeDecodeCadence::effective_after_first_delta_log_value(value);
}

}  // namespace

// Adds the encoder and decoder times the backend put into its debug object. The "realtime" object
// is looked for at the top level first, then inside "runtime". Once a top-level object is found
// the nested one is ignored, even if the first holds neither time. For example, 1200 and 800 give
// 2000.
std::optional<std::uint64_t> backend_realtime_engine_total_us(const std::optional<json>& debug) {
  if (!debug || !debug->is_object()) return std::nullopt;
  const json* realtime = nullptr;
  if (auto it = debug->find("realtime"); it != debug->end() && it->is_object()) {
    realtime = &*it;
  } else if (auto runtime = debug->find("runtime"); runtime != debug->end() && runtime->is_object()) {
    if (auto inner = runtime->find("realtime"); inner != runtime->end() && inner->is_object()) realtime = &*inner;
  }
  if (realtime == nullptr) return std::nullopt;
  std::uint64_t total = 0;
  for (const char* key : {"encoderTotalUs", "decoderTotalUs"}) {
    auto it = realtime->find(key);
    if (it == realtime->end()) continue;
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
    // above the signed range would be misread by the second branch. Negative numbers, fractions
    // and other types add nothing.
    if (it->is_number_unsigned()) {
      total = saturating_add(total, it->get<std::uint64_t>());
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      total = saturating_add(total, static_cast<std::uint64_t>(it->get<std::int64_t>()));
    }
  }
  // A total of 0 is reported as no measurement, so engineMs and liveRtf become null instead of a
  // misleading 0.
  if (total == 0) return std::nullopt;
  return total;
}

std::string optional_u64_log_value(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : "none";
}

// Updates the state for a job just taken from the queue and returns whether a live metrics line is
// due for it.
bool note_job_taken(RollingLiveMetricsState& state, const RealtimeDecodeJob& job) {
  // The start is set once per state and then kept. Without a start in the job, the arrival of a
  // commit with a known audio length stands in; a job with neither leaves it empty for a later
  // one.
  if (!state.segment_started_at) {
    if (job.segment_started_at) {
      state.segment_started_at = job.segment_started_at;
    } else if (job.commit_audio_ms) {
      state.segment_started_at = job.commit_received_at;
    }
  }
  // Commits received but not yet decoded: index 7 after last decoded 4 gives 3. The comparison
  // keeps the unsigned subtraction from wrapping when the index is not ahead.
  const std::uint64_t pending =
      job.commit_index > state.last_decoded_commit ? job.commit_index - state.last_decoded_commit : 0;
  state.max_pending_commits = std::max(state.max_pending_commits, pending);
  // The check for a segment start also protects the dereference in value_or below, whose argument
  // is evaluated even when an earlier line was logged.
  if (!job.live_metrics || job.batch || job.final || job.audio_samples_total == 0 || !state.segment_started_at) {
    return false;
  }
  // Before the first line the interval runs from the segment start, so a short utterance may get
  // no live line at all. The time compared is the arrival of the commit, not the moment the job is
  // taken.
  const Instant since = state.last_metrics_log_at.value_or(*state.segment_started_at);
  return job.commit_received_at - since >= std::chrono::milliseconds(kLiveMetricsLineIntervalMs);
}

// Keeps only the first start and the first end, measured from the segment start in the job, not
// the one in the state. Without that start nothing is recorded, and a later job can still fill the
// values.
void note_partial_decode_call(RollingLiveMetricsState& state, const RealtimeDecodeJob& job, Instant start,
                              Instant end) {
  if (!job.segment_started_at) return;
  if (!state.first_decode_start_ms) state.first_decode_start_ms = duration_ms(start - *job.segment_started_at);
  if (!state.first_decode_end_ms) state.first_decode_end_ms = duration_ms(end - *job.segment_started_at);
}

// Affects finish_job_metrics: if this runs first for the same commit, pendingCommits there is 0
// and msSinceLastPartial counts from this decode. Otherwise both still describe the decode before
// it.
void note_partial_decode_done(RollingLiveMetricsState& state, std::uint64_t commit_index, Instant now) {
  state.last_decoded_commit = commit_index;
  state.last_partial_decode_at = now;
}

// Works in three stages: derive the values, fold them into the running state and session_debug,
// then format the lines from the same numbers so that JSON and log agree. input.job must not be
// null. The returned list is empty when no line is due.
std::vector<std::string> finish_job_metrics(RollingLiveMetricsState& state, const HeldTailState& held,
                                            const JobMetricsInput& input, json& session_debug) {
  const RealtimeDecodeJob& job = *input.job;
  const Instant now = input.now;
  std::vector<std::string> lines;

  bool first_delta = false;
  // Looks for the first partial decode that produced text. Blank results before it are counted as
  // empty skips; once first_non_empty_delta_ms is set, neither is touched again.
  if (job.live_metrics && !job.batch && !job.final && input.partial_decode_ran && !state.first_non_empty_delta_ms) {
    if (!input.delta_blank) {
      // Without a segment start the time stays empty, so first_delta can come up again for a later
      // job. That is why first_delta_logged separately guards the log line.
      if (job.segment_started_at) state.first_non_empty_delta_ms = duration_ms(now - *job.segment_started_at);
      first_delta = true;
    } else {
      state.empty_decode_skips = saturating_add(state.empty_decode_skips, 1);
    }
  }

  const std::uint64_t elapsed = elapsed_ms(state.segment_started_at, now);
  // Runs from the arrival of the commit to now, so it includes waiting in the queue as well as
  // decoding.
  const std::uint64_t commit_process_wall = duration_ms(now - job.commit_received_at);
  // The part of that time spent outside the decode: 120 ms in total with 90 ms of decoding leaves
  // 30. The two are measured separately, so a decode time that comes out larger gives 0 instead of
  // wrapping.
  const std::uint64_t non_decode_wall =
      commit_process_wall > input.decode_wall_ms ? commit_process_wall - input.decode_wall_ms : 0;
  const std::uint64_t pending =
      job.commit_index > state.last_decoded_commit ? job.commit_index - state.last_decoded_commit : 0;
  const std::optional<std::uint64_t> ms_since_partial =
      state.last_partial_decode_at ? std::optional(duration_ms(now - *state.last_partial_decode_at)) : std::nullopt;
  const double audio_ms = static_cast<double>(job.audio_samples_total) * 1000.0 / static_cast<double>(kSampleRate);
  const std::optional<double> engine_ms =
      input.engine_us ? std::optional(static_cast<double>(*input.engine_us) / 1000.0) : std::nullopt;
  // Engine seconds divided by audio seconds, so values below 1 are faster than real time: 500000
  // us for 2 s of audio gives 0.25. With no samples the value is absent, which avoids a division
  // by zero.
  const std::optional<double> live_rtf =
      input.engine_us && job.audio_samples_total > 0
          ? std::optional((static_cast<double>(*input.engine_us) / 1e6) /
                          (static_cast<double>(job.audio_samples_total) / static_cast<double>(kSampleRate)))
          : std::nullopt;
  // How far the audio trails the clock: 5000 ms elapsed with 4200 ms of audio is a lag of 800, and
  // audio ahead of the clock counts as 0.
  const std::uint64_t input_lag = round_non_negative(static_cast<double>(elapsed) - audio_ms);
  // The same two numbers as a quotient, 4200 / 5000 = 0.84 in that case. Below 1 means audio
  // arrives slower than real time; there is no value while elapsed is still 0.
  const std::optional<double> audio_ratio =
      elapsed == 0 ? std::nullopt : std::optional(audio_ms / static_cast<double>(elapsed));
  // The ingest values repeat lag and ratio up to the arrival of the commit instead of up to now.
  // Queueing and decoding are left out, so comparing both pairs shows whether the delay comes from
  // the input or from the server.
  const std::uint64_t ingest_wall =
      job.segment_started_at ? duration_ms(job.commit_received_at - *job.segment_started_at) : 0;
  const double ingest_audio =
      static_cast<double>(job.metrics_audio_samples_total) * 1000.0 / static_cast<double>(kSampleRate);
  const std::uint64_t ingest_input_lag = round_non_negative(static_cast<double>(ingest_wall) - ingest_audio);
  const std::optional<double> ingest_ratio =
      ingest_wall == 0 ? std::nullopt : std::optional(ingest_audio / static_cast<double>(ingest_wall));
  // The job carries the maximum as it was when queued, while the queue facts come with this call;
  // the larger of the two is reported.
  const std::uint64_t max_queue_depth = std::max(job.max_queue_depth, input.queue.max_pending_jobs);

  // These ten fields are written for every job, with or without live metrics. Assignment replaces
  // a key already present in session_debug, so the values here win over earlier ones.
  session_debug["elapsedMs"] = elapsed;
  session_debug["observedCommitMs"] = u64_json(job.commit_audio_ms);
  session_debug["commitsSeen"] = job.commit_index;
  session_debug["lastDecodedCommit"] = state.last_decoded_commit;
  session_debug["pendingCommits"] = pending;
  session_debug["maxPendingCommits"] = state.max_pending_commits;
  session_debug["msSinceLastPartial"] = u64_json(ms_since_partial);
  session_debug["audioMs"] = float_json(audio_ms);
  session_debug["engineMs"] = float_json(engine_ms);
  session_debug["liveRtf"] = float_json(live_rtf);

  // Without live metrics the job ends here: the running maxima stay as they are and no line is
  // written, not even the summary of a final job.
  if (!job.live_metrics) return lines;

  // The running extremes take in this job before they are written below, so a maximum in the reply
  // is never smaller than the current value beside it.
  state.max_input_lag_ms = std::max(state.max_input_lag_ms, input_lag);
  if (audio_ratio && std::isfinite(*audio_ratio)) {
    state.min_audio_realtime_ratio =
        state.min_audio_realtime_ratio ? std::min(*state.min_audio_realtime_ratio, *audio_ratio) : *audio_ratio;
  }
  // Jobs with no measured decode time are left out of the average instead of pulling it down: 80,
  // 0 and 120 give a total of 200 over 2 jobs, so 100.
  if (input.decode_wall_ms != 0) {
    state.max_decode_wall_ms = std::max(state.max_decode_wall_ms, input.decode_wall_ms);
    state.decode_wall_total_ms = saturating_add(state.decode_wall_total_ms, input.decode_wall_ms);
    state.decode_wall_count = saturating_add(state.decode_wall_count, 1);
  }
  state.max_commit_process_wall_ms = std::max(state.max_commit_process_wall_ms, commit_process_wall);
  const std::optional<double> avg_decode_wall = state.decode_wall_count == 0
                                                    ? std::nullopt
                                                    : std::optional(static_cast<double>(state.decode_wall_total_ms) /
                                                                    static_cast<double>(state.decode_wall_count));

  session_debug["commitReceivedWallMs"] = job.elapsed_ms;
  session_debug["commitAudioMs"] = u64_json(job.commit_audio_ms);
  session_debug["wallSincePreviousCommitMs"] = u64_json(job.wall_since_previous_commit_ms);
  // The jitter is signed, because a commit can come early as well as late, so u64_json does not
  // fit here.
  session_debug["commitArrivalJitterMs"] =
      job.commit_arrival_jitter_ms ? json(*job.commit_arrival_jitter_ms) : json(nullptr);
  session_debug["commitProcessWallMs"] = commit_process_wall;
  session_debug["decodeWallMs"] = input.decode_wall_ms;
  session_debug["nonDecodeWallMs"] = non_decode_wall;
  session_debug["inputLagMs"] = input_lag;
  session_debug["audioRealtimeRatio"] = float_json(audio_ratio);
  session_debug["maxInputLagMs"] = state.max_input_lag_ms;
  session_debug["minAudioRealtimeRatio"] = float_json(state.min_audio_realtime_ratio);
  session_debug["maxDecodeWallMs"] = state.max_decode_wall_ms;
  session_debug["avgDecodeWallMs"] = float_json(avg_decode_wall);
  session_debug["maxCommitProcessWallMs"] = state.max_commit_process_wall_ms;
  // This depth was recorded when the job was queued, while remainingDecodeQueueDepth comes from
  // the queue facts of this call. They describe different moments and need not match.
  session_debug["decodeQueueDepth"] = job.queue_depth_at_enqueue;
  session_debug["remainingDecodeQueueDepth"] = input.queue.remaining_depth;
  session_debug["maxDecodeQueueDepth"] = max_queue_depth;
  session_debug["decodeQueueLagMs"] = input.queue.decode_queue_lag_ms;
  session_debug["maxDecodeQueueLagMs"] = input.queue.max_queue_lag_ms;
  session_debug["decodeQueueCapacity"] = kDecodeQueueCapacity;
  session_debug["droppedDecodeJobs"] = job.dropped_jobs_at_enqueue;
  session_debug["ingestInputLagMs"] = ingest_input_lag;
  session_debug["ingestAudioRealtimeRatio"] = float_json(ingest_ratio);
  // The same number as pendingCommits above, under a second key.
  session_debug["decodedCommitLag"] = pending;
  // The first three times travel with the job, the other values come from the state, so the object
  // fills up over several jobs and shows null for steps not reached yet.
  session_debug["firstDelta"] =
      json{{"firstAudioAppendMs", u64_json(job.first_delta_trace.first_audio_append_ms)},
           {"firstCommitReceivedMs", u64_json(job.first_delta_trace.first_commit_received_ms)},
           {"firstDecodeQueuedMs", u64_json(job.first_delta_trace.first_decode_queued_ms)},
           {"firstDecodeStartMs", u64_json(state.first_decode_start_ms)},
           {"firstDecodeEndMs", u64_json(state.first_decode_end_ms)},
           {"firstNonEmptyDeltaMs", u64_json(state.first_non_empty_delta_ms)},
           {"emptyDecodeSkips", state.empty_decode_skips}};
  session_debug["heldTailPendingCount"] = held.held_tail_pending_count;
  session_debug["heldTailTimedReleaseCount"] = held.held_tail_timed_release_count;
  session_debug["heldTailCanceledRawChangedCount"] = held.held_tail_canceled_raw_changed_count;
  session_debug["heldTailCanceledBaseChangedCount"] = held.held_tail_canceled_base_changed_count;
  session_debug["heldTailCanceledNormalDeltaCount"] = held.held_tail_canceled_normal_delta_count;
  session_debug["heldTailCanceledFinalCount"] = held.held_tail_canceled_final_count;
  session_debug["heldTailUpdatedCount"] = held.held_tail_updated_count;
  session_debug["heldTailReleaseDelayMs"] = u64_json(held.held_tail_release_delay_ms);

  const std::string mode = job.batch ? "batch" : "live";
  // Formatted once for the live line and the summary, which both end with these fields. fmt fills
  // the placeholders by position, so a new field needs its argument at the same place; two swapped
  // counters would go unnoticed.
  const std::string held_fields = fmt::format(
      "heldTailPendingCount={} heldTailTimedReleaseCount={} heldTailCanceledRawChangedCount={} "
      "heldTailCanceledBaseChangedCount={} heldTailCanceledNormalDeltaCount={} heldTailCanceledFinalCount={} "
      "heldTailUpdatedCount={} heldTailReleaseDelayMs={}",
      held.held_tail_pending_count, held.held_tail_timed_release_count, held.held_tail_canceled_raw_changed_count,
      held.held_tail_canceled_base_changed_count, held.held_tail_canceled_normal_delta_count,
      held.held_tail_canceled_final_count, held.held_tail_updated_count,
      optional_u64_log_value(held.held_tail_release_delay_ms));
  // The fields the live line and the summary share, from elapsedMs to decodedCommitLag.
  const std::string head = fmt::format(
      "mode={} backend={} elapsedMs={} audioMs={:.0f} inputLagMs={} maxInputLagMs={} "
      "audioRealtimeRatio={} minAudioRealtimeRatio={} engineMs={} liveRtf={}",
      mode, job.backend_name, elapsed, audio_ms, input_lag, state.max_input_lag_ms, float_log(audio_ratio, 3),
      float_log(state.min_audio_realtime_ratio, 3), float_log(engine_ms, 0), float_log(live_rtf, 3));
  // commit_audio_ms is passed twice on purpose of the two keys commitAudioMs and observedCommitMs,
  // and pending both opens and closes the list, the second time as decodedCommitLag.
  const std::string timing = fmt::format(
      "pendingCommits={} maxPendingCommits={} msSinceLastPartial={} commitReceivedWallMs={} commitAudioMs={} "
      "observedCommitMs={} wallSincePreviousCommitMs={} commitArrivalJitterMs={} commitProcessWallMs={} "
      "decodeWallMs={} nonDecodeWallMs={} maxDecodeWallMs={} avgDecodeWallMs={} maxCommitProcessWallMs={} "
      "decodeQueueDepth={} maxDecodeQueueDepth={} decodeQueueLagMs={} maxDecodeQueueLagMs={} droppedDecodeJobs={} "
      "ingestInputLagMs={} ingestAudioRealtimeRatio={} decodedCommitLag={}",
      pending, state.max_pending_commits, optional_u64_log_value(ms_since_partial), job.elapsed_ms,
      optional_u64_log_value(job.commit_audio_ms), optional_u64_log_value(job.commit_audio_ms),
      optional_u64_log_value(job.wall_since_previous_commit_ms), signed_log(job.commit_arrival_jitter_ms),
      commit_process_wall, input.decode_wall_ms, non_decode_wall, state.max_decode_wall_ms,
      float_log(avg_decode_wall, 0), state.max_commit_process_wall_ms, job.queue_depth_at_enqueue, max_queue_depth,
      input.queue.decode_queue_lag_ms, input.queue.max_queue_lag_ms, job.dropped_jobs_at_enqueue, ingest_input_lag,
      float_log(ingest_ratio, 3), pending);

  // At most one such line for each state. It can share a call with a live line, which then follows
  // it, but not with the summary, since first_delta needs a job that is not final.
  if (first_delta && !state.first_delta_logged) {
    lines.push_back(fmt::format(
        "parly-serve first delta metrics mode={} backend={} firstAudioAppendMs={} firstCommitReceivedMs={} "
        "firstDecodeQueuedMs={} firstDecodeStartMs={} firstDecodeEndMs={} firstNonEmptyDeltaMs={} emptyDecodeSkips={} "
        "audioMs={:.0f} commitIndex={} partialDecodes={} decodeQueueLagMs={} decodeWallMs={} commitProcessWallMs={} "
        "nDecodableTokens={} currentPartialDecodeEveryNCommits={}",
        mode, job.backend_name, optional_u64_log_value(job.first_delta_trace.first_audio_append_ms),
        optional_u64_log_value(job.first_delta_trace.first_commit_received_ms),
        optional_u64_log_value(job.first_delta_trace.first_decode_queued_ms),
        optional_u64_log_value(state.first_decode_start_ms), optional_u64_log_value(state.first_decode_end_ms),
        optional_u64_log_value(state.first_non_empty_delta_ms), state.empty_decode_skips, audio_ms, job.commit_index,
        job.partial_decode_index, input.queue.decode_queue_lag_ms, input.decode_wall_ms, commit_process_wall,
        input.n_decodable, job.every_n_commits));
    state.first_delta_logged = true;
  }
  if (input.line_due) {
    lines.push_back(fmt::format(
        "parly-serve live metrics {} commits={} partialDecodes={} {} partialDecodeEveryNCommits={} "
        "configuredPartialDecodeAfterFirstDeltaEveryNCommits={} effectivePartialDecodeAfterFirstDeltaEveryNCommits={} "
        "currentPartialDecodeEveryNCommits={} {}",
        head, job.commit_index, job.partial_decode_index, timing, job.cadence.base_every_n_commits,
        cadence_log(job.cadence.configured_after_first_delta_every_n_commits),
        cadence_log(job.cadence.effective_after_first_delta_every_n_commits), job.every_n_commits, held_fields));
    // The next interval counts from the moment this line was made. Without this update each later
    // job past the first interval would be due for a line.
    state.last_metrics_log_at = now;
  }
  // The summary depends only on the job being final and on live metrics, not on line_due, so an
  // utterance too short for a live line still gets one. Its maxima and averages cover what the
  // state has gathered so far, this job included.
  if (job.final) {
    lines.push_back(fmt::format(
        "parly-serve realtime session summary {} partialDecodes={} commits={} {} partialDecodeEnabled={} "
        "partialDecodeEveryNCommits={} configuredPartialDecodeAfterFirstDeltaEveryNCommits={} "
        "effectivePartialDecodeAfterFirstDeltaEveryNCommits={} liveFinalRecompute={} rawAudioBufferedSamples={} "
        "fullAudioBufferedSamples={} audioSamplesTotal={} chunkSamples={} nDecodableTokens={} {}",
        head, job.partial_decode_index, job.commit_index, timing, bool_log(job.cadence.partial_decode_enabled),
        job.cadence.base_every_n_commits, cadence_log(job.cadence.configured_after_first_delta_every_n_commits),
        cadence_log(job.cadence.effective_after_first_delta_every_n_commits), bool_log(job.live_final_recompute),
        job.raw_audio_buffered_samples, job.full_audio_buffered_samples, job.audio_samples_total,
        job.decode_audio.size(), input.decode_budget, held_fields));
  }
  return lines;
}

}  // namespace serve::session
