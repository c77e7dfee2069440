// One decode job from the queue to the client: the engine work under the backend mutex (on the
// engine thread), the transcript rules, the held tail, the metrics and the replies. The worker's
// state is created with its first input and lives as long as the session's worker task.
#include "common/saturating.h"
#include "common/utf8.h"
#include "serve/session/worker.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/try.h"
#include "serve/engine_thread.h"
#include "serve/env.h"
#include "serve/knobs.h"
#include "serve/audio_decode/batch.h"
#include "serve/session/stabilise.h"

namespace serve::session {

using parly::common::is_whitespace_only;

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using parly::common::saturating_add;

// Turns decode jobs and held-tail events into messages for the client. handle_job gathers what the
// engine needs in a shared EngineWork, awaits run_engine_work on the engine thread, applies the
// transcript rules to the text, and ends with the metrics and response.done. The snapshot,
// previous candidate, held tail and partial budget in the worker state link one job to the next; a
// final job that succeeds or a reset after a pause clears them. The hooks made at the end bind
// both handlers to a context with the clock and the log sink.
struct WorkerContext {
  DecodeWorkerOptions options;
  Instant now() const { return options.now(); }
};

// Audio goes to the engine in pieces of at most this much (10 s): what one engine step holds
// stays small however much a job carries, and a client that has gone stops the feed between
// pieces. The stream hears the same audio either way.
constexpr std::size_t kEngineFeedSamples = 10 * kSampleRate;

// 25 s of audio goes in as pieces of 10, 10 and 5 s. After a failure or a cancellation the pieces
// already appended stay in the stream.
std::expected<void, Error> append_in_pieces(RealtimeBackend& backend, StreamId stream,
                                            std::span<const std::int16_t> pcm, const std::atomic<bool>* cancel) {
  // The loop below would make no call for empty audio, so the backend is asked once here and its
  // own answer is passed on.
  if (pcm.empty()) return backend.append_audio(stream, pcm);
  for (std::size_t at = 0; at < pcm.size(); at += kEngineFeedSamples) {
    // The first piece goes in without a look at the flag, and a null pointer means the feed cannot
    // be cancelled.
    if (at > 0 && cancel && cancel->load()) return std::unexpected(engine_cancelled());
    PARLY_TRY_VOID(backend.append_audio(stream, pcm.subspan(at, std::min(kEngineFeedSamples, pcm.size() - at))));
  }
  return {};
}

// Both handlers come through here, so whichever runs first creates the state. The shared pointer
// stays in args, where later jobs and events find the same object.
RealtimeDecodeWorkerState& worker_state(RealtimeDecodeWorkerArgs& args) {
  if (!args.worker_state) args.worker_state = std::make_shared<RealtimeDecodeWorkerState>();
  return *args.worker_state;
}

// Everything the engine thread reads and writes for one job (shared, so a call still running when
// the session goes away touches nothing that was freed).
struct EngineWork {
  // The fields down to line_due are inputs that handle_job sets before the engine call. The ones
  // after them start empty and hold the outcome, to be read once the call has returned.
  RealtimeDecodeJob job;
  std::function<Instant()> now;
  StreamId stream = 0;
  std::shared_ptr<const std::atomic<bool>> cancel;  // the session's client has gone
  std::optional<std::uint64_t> decoder_window;
  // A copy of the stored budget, so that the engine thread has no need to touch the worker state.
  std::uint64_t previous_partial_budget = 0;
  bool want_debug = false;
  bool line_due = false;

  // Set by the very first engine step. If it is still false after a failed call, nothing ran, and
  // handle_job answers that differently from an exception raised midway.
  bool started = false;
  std::uint64_t prefix_len = 0;
  std::uint64_t n_decodable = 0;
  std::uint64_t budget = 0;
  // Filled when this job chose a new partial budget; left empty, the stored one stays as it is.
  std::optional<std::uint64_t> new_partial_budget;
  std::optional<std::string> candidate;
  std::optional<Error> error;
  bool partial_decode_ran = false;
  bool ended_between_words = false;  // the partial decode's last token was the model's pad
  std::optional<Instant> partial_start, partial_end;
  std::uint64_t decode_wall_ms = 0;
  std::optional<json> backend_debug;
  std::optional<std::uint64_t> engine_us;
};

// Runs one engine step, timing it when the job keeps live metrics.
template <typename Step>
auto timed_call(EngineWork& work, Step&& step, std::optional<Instant>* start_out = nullptr,
                std::optional<Instant>* end_out = nullptr) {
  // A job without live metrics does not read the clock at all, and its decode_wall_ms stays 0.
  const bool timed = work.job.live_metrics;
  const Instant start = timed ? work.now() : Instant{};
  auto result = step();
  if (timed) {
    const Instant end = work.now();
    // Added up rather than set, because one job may time an ingest and a decode: 120 ms and 300 ms
    // give 420.
    work.decode_wall_ms = saturating_add(work.decode_wall_ms, duration_ms(end - start));
    if (start_out) *start_out = start;
    if (end_out) *end_out = end;
  }
  return result;
}

void take_candidate(EngineWork& work, TranscribeResult result) {
  if (!result) {
    work.error = std::move(result.error());
    return;
  }
  // No text and a whitespace-only text both leave the candidate empty, so the steps that follow
  // need to know just one form of "nothing heard".
  if (*result && !is_whitespace_only(**result)) work.candidate = std::move(**result);
}

// Steps under the backend mutex, all on the session's own stream: budget, ingest, decode, debug
// figures.
void run_engine_work(EngineWork& work, RealtimeBackend& backend) {
  work.started = true;
  const RealtimeDecodeJob& job = work.job;
  const StreamId stream = work.stream;
  // A backend that reports no prefix length counts as 0, and the budget is then 0 for every kind
  // of job.
  work.prefix_len = backend.prompt_prefix_len().value_or(0);
  // With 50 safe tokens and a prefix of 39, 11 are decodable. The comparison keeps the unsigned
  // subtraction from wrapping round when the prefix is the longer one.
  work.n_decodable = job.safe_total_tokens > work.prefix_len ? job.safe_total_tokens - work.prefix_len : 0;
  // The order of these branches matters: a final job that decodes the whole recording must take
  // the upload budget before the general final branch can claim it, and a padded flush must come
  // before the ordinary partial.
  if (work.prefix_len == 0) {
    work.budget = 0;
  } else if (job.decodes_whole_recording()) {
    // The budget the upload route gives the same audio.
    work.budget = audio_decode::batch_max_new_tokens(backend.left_pad_tokens(), backend.right_pad_tokens(),
                                                     backend.prompt_prefix_len(), job.decode_audio.size());
  } else if (job.final || right_pad_flush(job)) {
    // The flush carries the right pad: the model's delay reaches past the last word only there.
    work.budget = flush_decode_budget(job.safe_total_tokens, job.right_pad_tokens, work.prefix_len);
    // The utterance may go on after a flush, so its budget becomes the base for the next partial
    // one. A final job leaves the stored value alone here.
    if (!job.final) work.new_partial_budget = work.budget;
  } else if (job.decode_requested) {
    work.budget = partial_decode_budget(work.n_decodable, work.previous_partial_budget,
                                        job.partial_decode_max_new_tokens, job.safe_total_tokens <= work.prefix_len);
    work.new_partial_budget = work.budget;
  }
  const auto budget = static_cast<std::size_t>(work.budget);

  bool ingest_ok = true;
  // Ingest audio goes in before the decode audio. When it fails, the decode is skipped, so no text
  // is made from a stream that lacks part of its audio.
  if (!job.ingest_audio.empty()) {
    auto ingest =
        timed_call(work, [&] { return append_in_pieces(backend, stream, job.ingest_audio, work.cancel.get()); });
    if (!ingest) {
      work.error = std::move(ingest.error());
      ingest_ok = false;
    }
  }
  if (ingest_ok) {
    // The sliding window applies to live jobs; a batch job, or a live one with no window
    // configured, decodes without it.
    const auto window =
        job.batch || !work.decoder_window ? std::nullopt : std::optional<std::size_t>(*work.decoder_window);
    // A requested partial decode without audio makes no engine call: the candidate stays empty and
    // the job does not count as a decode that ran.
    if (!job.final && job.decode_requested) {
      if (!job.decode_audio.empty()) {
        // Set before the call, so a decode that fails is still counted as one that ran.
        work.partial_decode_ran = true;
        take_candidate(work,
                       timed_call(
                           work,
                           [&]() -> TranscribeResult {
                             // Feeding and decoding are timed as one step. A failed append returns
                             // its error as the decode's result, and take_candidate stores it.
                             PARLY_TRY_VOID(append_in_pieces(backend, stream, job.decode_audio, work.cancel.get()));
                             return backend.decode_partial(stream, budget, window);
                           },
                           &work.partial_start, &work.partial_end));
        // Asked straight after the decode, while no other call on this stream has come between.
        // handle_job passes it on as last_word_complete, which can show the last word without
        // waiting for another decode.
        work.ended_between_words = backend.last_decode_ended_between_words(stream);
      }
    } else if (job.decodes_whole_recording()) {
      // A batch job goes through even with no audio, while a live recompute with none makes no
      // call and leaves the candidate empty.
      if (job.batch || !job.decode_audio.empty()) {
        // As the upload route decodes a recording: on a stream of its own, so nothing the
        // session's partial decodes left behind can change the words.
        take_candidate(work, timed_call(work, [&]() -> TranscribeResult {
                         PARLY_TRY(text,
                                   audio_decode::transcribe_batch_pcm16(backend, job.decode_audio, work.cancel.get()));
                         return std::optional<std::string>(std::move(*text));
                       }));
      }
    } else if (job.final) {
      // The last audio and the right pad go on from the stream's state: only what is new is
      // encoded and decoded.
      if (!job.decode_audio.empty()) {
        take_candidate(work, timed_call(work, [&]() -> TranscribeResult {
                         PARLY_TRY_VOID(append_in_pieces(backend, stream, job.decode_audio, work.cancel.get()));
                         return backend.decode_final(stream, budget, window);
                       }));
      }
    } else {
      // Neither final nor asked to decode: the audio is just added to the stream for later decodes
      // to go on from, and no text comes of it.
      auto ingest =
          timed_call(work, [&] { return append_in_pieces(backend, stream, job.decode_audio, work.cancel.get()); });
      if (!ingest) work.error = std::move(ingest.error());
    }
  }

  // Collected even when a step above failed, so the reply can carry the engine's figures for that
  // case too.
  if (work.want_debug) work.backend_debug = backend.debug_stats(stream);
  if (work.line_due) {
    // The total is taken from the debug figures when they hold it. The separate backend call is
    // made only if a metrics line is due and those figures have none.
    work.engine_us = backend_realtime_engine_total_us(work.backend_debug);
    if (!work.engine_us) work.engine_us = backend.realtime_engine_total_us(stream);
  } else {
    work.engine_us = backend_realtime_engine_total_us(work.backend_debug);
  }
}

void emit_lines(const WorkerContext& context, const std::vector<std::string>& lines) {
  for (const auto& line : lines) context.options.log_line(line);
}

json cadence_debug(const RealtimeDecodeJob& job) {
  // hasLiveDelta is the flag the job was made with, which may differ by now from the
  // live_delta_seen shared through args.
  return json{{"partialDecodeEnabled", job.cadence.partial_decode_enabled},
              {"baseEveryNCommits", job.cadence.base_every_n_commits},
              {"configuredAfterFirstDeltaEveryNCommits", RealtimeDecodeCadence::effective_after_first_delta_log_value(
                                                             job.cadence.configured_after_first_delta_every_n_commits)},
              {"effectiveAfterFirstDeltaEveryNCommits", RealtimeDecodeCadence::effective_after_first_delta_log_value(
                                                            job.cadence.effective_after_first_delta_every_n_commits)},
              {"currentEveryNCommits", job.every_n_commits},
              {"hasLiveDelta", job.after_first_delta_cadence}};
}

void add_job_session_debug(json& debug, const RealtimeDecodeJob& job, const HeldTailState& held) {
  if (job.final) debug["liveFinalRecompute"] = job.live_final_recompute;
  debug["mode"] = job.batch ? "batch" : "live";
  debug["rawAudioBufferedSamples"] = job.raw_audio_buffered_samples;
  debug["fullAudioBufferedSamples"] = job.full_audio_buffered_samples;
  debug["audioSamplesTotal"] = job.audio_samples_total;
  debug["partialDecodes"] = job.partial_decode_index;
  debug["realtimeDecodeCadence"] = cadence_debug(job);
  // These keys are present for pause jobs alone, so whoever reads the reply must treat them as
  // optional. An unset release delay is written as null, whereas an unset reset reason leaves its
  // key out.
  if (job.pause) {
    debug["pauseFlush"] = true;
    debug["pauseFlushCommitIndex"] = job.commit_index;
    debug["pauseTailDrainedSamples"] = job.pause_tail_drained_samples;
    debug["pauseMirrorDiscardedSamples"] = job.pause_mirror_discarded_samples;
    debug["pauseBoundaryResetApplied"] = job.pause_boundary_reset_applied;
    debug["pauseRightPadSamples"] = job.pause_right_pad_samples;
    debug["pauseBoundaryDroppedJobs"] = job.pause_boundary_dropped_jobs;
    if (job.pause_boundary_reset_reason) debug["pauseBoundaryResetReason"] = *job.pause_boundary_reset_reason;
    debug["pauseHeldTailPendingCount"] = held.held_tail_pending_count;
    debug["pauseHeldTailTimedReleaseCount"] = held.held_tail_timed_release_count;
    debug["pauseHeldTailReleaseDelayMs"] =
        held.held_tail_release_delay_ms ? json(*held.held_tail_release_delay_ms) : json(nullptr);
    debug["pauseHeldTailMetricSource"] = "worker";
  }
}

// Builds the closing message of a job. The status is "completed" after a backend error as well;
// the error itself goes out earlier as a message of its own. The partial budget is passed in from
// the worker state, so it shows the value at the time of the call, after any clearing.
json response_done(const RealtimeDecodeWorkerArgs& args, const EngineWork& work, std::uint64_t partial_budget,
                   json session_debug) {
  // For a final job n_decodable_tokens repeats the budget, which can include the right pad: 50
  // safe tokens, 10 of pad and a prefix of 39 give 21, where n_decodable alone would be 11.
  const RealtimeDecodeJob& job = work.job;
  json response{
      {"audio_samples_total", job.audio_samples_total},
      {"backend_debug", work.backend_debug ? *work.backend_debug : json(nullptr)},
      {"backend_wants_realtime_ingest", job.backend_wants_realtime_ingest},
      {"chunk_samples", job.decode_audio.size()},
      {"commit_index", job.commit_index},
      {"decode_budget_tokens", work.budget},
      {"final", job.final},
      {"left_pad_tokens", job.left_pad_tokens},
      {"model", args.model_id},
      {"n_decodable_tokens", job.final ? work.budget : work.n_decodable},
      {"partial_decode_budget_tokens", partial_budget},
      {"partial_decode_max_new_tokens",
       job.partial_decode_max_new_tokens ? json(*job.partial_decode_max_new_tokens) : json(nullptr)},
      {"prefix_len", work.prefix_len},
      {"right_pad_tokens", job.right_pad_tokens},
      {"safe_total_tokens", job.safe_total_tokens},
      {"session_debug", std::move(session_debug)},
      {"status", "completed"},
  };
  return json{{"type", "response.done"}, {"response", std::move(response)}};
}

// A final reply goes through its own sender together with the job's segment epoch. A failed send
// is ignored in both cases.
void send_response_done(RealtimeDecodeWorkerArgs& args, const RealtimeDecodeJob& job, json value) {
  if (job.final) {
    (void)send_final_outbound_json(*args.outbound, std::move(value), job.segment_epoch);
  } else {
    (void)send_outbound_json(*args.outbound, std::move(value));
  }
}

// Makes the next utterance start from an empty snapshot and lets its partial budget grow from 0
// again. Of the held state only the released base goes; callers clear the rest, and the metrics,
// themselves.
void clear_utterance_text(RealtimeDecodeWorkerState& state, std::atomic<bool>& live_delta_seen) {
  state.stable_snapshot.clear();
  state.previous_candidate.clear();
  state.held.released_tail_base.reset();
  state.partial_decode_budget_tokens = 0;
  live_delta_seen.store(false);
}

asio::awaitable<void> handle_job(const WorkerContext* context, RealtimeDecodeWorkerArgs& args, RealtimeDecodeJob job,
                                 std::uint64_t remaining_depth) {
  RealtimeDecodeWorkerState& state = worker_state(args);

  const Instant taken_at = context->now();
  // Taken before the engine is awaited, so the figure is the time in the queue without any engine
  // time.
  const std::uint64_t queue_lag = duration_ms(taken_at - job.enqueued_at);
  args.queue->raise_max_queue_lag(queue_lag);
  // Has to come before the job is moved into the work below.
  const bool line_due = note_job_taken(state.metrics, job);

  auto work = std::make_shared<EngineWork>();
  work->now = context->options.now;
  work->stream = args.stream;
  work->cancel = args.client_gone;
  work->decoder_window = job.batch ? std::nullopt : live_decoder_sliding_window_tokens();
  work->previous_partial_budget = state.partial_decode_budget_tokens;
  // A final job gets debug figures in any case, other jobs only when the switch asks for them.
  work->want_debug = job.final || switch_on(server_switch("PARLY_MLX_RESPONSE_DEBUG_EVERY_COMMIT"));
  work->line_due = line_due;
  // From here on `job` is empty of its content; the code below reads it through `current`.
  work->job = std::move(job);

  // A named function object: GCC 12 may destroy a temporary argument of a coroutine call inside
  // co_await twice, which would release the shared work early.
  std::move_only_function<bool(RealtimeBackend&)> engine_steps = [work](RealtimeBackend& backend) {
    // The outcome is left in the shared work. The returned true carries nothing, and an exception
    // comes back as the error of `ran`.
    run_engine_work(*work, backend);
    return true;
  };
  auto ran = co_await engine_call<bool>(args.state, std::move(engine_steps));
  const RealtimeDecodeJob& current = work->job;
  if (!ran) {
    if (!work->started) {
      // The mutex was poisoned before anything ran.
      (void)send_outbound_error(*args.outbound, kBackendLockPoisoned, "backend_error");
      // A job that is not final ends here with the error alone, without a response.done.
      if (current.final) {
        // The client must still learn that the utterance is over, or it waits for ever.
        json debug = json::object();
        add_job_session_debug(debug, current, state.held);
        send_response_done(args, current, response_done(args, *work, state.partial_decode_budget_tokens, debug));
        state.metrics.clear();
        state.held.clear_after_segment();
      }
      co_return;
    }
    // An exception escaped the engine (the mutex is poisoned now): the job's backend error.
    if (!work->error) work->error = std::move(ran.error());
  }
  // Stopped because the client has gone: nobody is left to tell.
  if (work->error && is_engine_cancelled(*work->error)) co_return;
  // Stored before the error and pause checks below, so the budget moves on even when this job's
  // text is lost.
  if (work->new_partial_budget) state.partial_decode_budget_tokens = *work->new_partial_budget;
  if (work->partial_decode_ran) {
    if (current.live_metrics && !current.batch && work->partial_start && work->partial_end) {
      note_partial_decode_call(state.metrics, current, *work->partial_start, *work->partial_end);
    }
    note_partial_decode_done(state.metrics, current.commit_index, context->now());
  }

  // Asked after the await, so a pause boundary noted while the engine was running still counts. Up
  // to this point the text has reached neither the snapshot nor the client.
  if (args.pause_boundaries->should_drop_pre_boundary_output(current)) {
    (void)send_dropped_decode_response(*args.outbound, args.model_id, current, "pause_boundary", false);
    co_return;
  }

  json session_debug = json::object();
  // Stays true for an error and for a final job; the partial branch alone works it out from its
  // delta.
  bool delta_blank = true;
  // This branch leaves the snapshot and previous candidate untouched, so the next decode builds on
  // what the client still shows. The job goes on to the metrics and response.done.
  if (work->error) {
    (void)send_outbound_error(*args.outbound, backend_transcription_error_message(*work->error), "backend_error");
  } else if (current.final) {
    // The final transcript covers the whole utterance. A held word released by its timer
    // afterwards would be appended to a text that is already closed.
    if (state.held.pending_held_tail) state.held.cancel(HeldTailCancelCause::final_job);
    const std::string candidate = work->candidate.value_or(std::string());
    // This view points into the held state, so both final steps must be done with it before
    // clear_utterance_text resets the base.
    const std::optional<std::string_view> released =
        state.held.released_tail_base ? std::optional<std::string_view>(*state.held.released_tail_base) : std::nullopt;
    const FinalStepInput input{.candidate = candidate,
                               .stable_snapshot = state.stable_snapshot,
                               .previous_candidate = state.previous_candidate,
                               .released_tail_base = released,
                               .batch = current.batch,
                               .live_final_recompute = current.live_final_recompute};
    const std::string transcript = final_transcript(input);
    session_debug = final_step_debug(input, transcript,
                                     FinalDebugFacts{.raw_audio_buffered_samples = current.raw_audio_buffered_samples,
                                                     .full_audio_buffered_samples = current.full_audio_buffered_samples,
                                                     .audio_samples_total = current.audio_samples_total});
    (void)send_outbound_json(*args.outbound, json{{"commit_index", current.commit_index},
                                                  {"final", true},
                                                  {"transcript", transcript},
                                                  {"type", "transcription.done"}});
    // Comes after the transcript is sent, so the client does not wait for it. Stream and text are
    // cleared together; otherwise the next utterance would be compared with words of this one.
    co_await reset_backend_stream(args.state, args.stream);
    clear_utterance_text(state, *args.live_delta_seen);
  } else {
    const std::string candidate = work->candidate.value_or(std::string());
    // A live flush with right pad has decoded past the last word, so flush_step may add every new
    // word at once. Everything else, a pause without pad included, goes through the agreement
    // rules of partial_step.
    const PartialStepResult step =
        !current.batch && right_pad_flush(current)
            ? flush_step(candidate, state.stable_snapshot, state.previous_candidate)
            : partial_step(PartialStepInput{
                  .candidate = candidate,
                  .stable_snapshot = state.stable_snapshot,
                  .previous_candidate = state.previous_candidate,
                  .batch = current.batch,
                  .relaxed = relaxed_initial_live_partial(current.batch, current.after_first_delta_cadence,
                                                          state.stable_snapshot),
                  .last_word_complete = work->ended_between_words && !current.batch && pad_ends_word()});
    const Instant held_now = context->now();
    const HeldTailDecision decision =
        held_tail_step(state.held, HeldTailStepInput{.proposal = step.proposal,
                                                     .candidate = candidate,
                                                     .delta = step.delta,
                                                     .commit_index = current.commit_index,
                                                     .n_decodable_tokens = work->n_decodable,
                                                     .batch = current.batch,
                                                     .now = held_now});
    // The dereference relies on held_tail_step leaving a pending tail whenever it asks for a
    // schedule. Base, commit index and generation are handed over as they are now, since later
    // jobs may change the held state before the timer fires.
    if (decision.schedule) {
      const auto& pending = *state.held.pending_held_tail;
      schedule_held_tail_release(co_await asio::this_coro::executor, pending.base,
                                 std::chrono::milliseconds(held_tail_release_ms()), state.held.held_tail_generation,
                                 pending.commit_index, pending.n_decodable_tokens, args.held_tail);
    }
    // Built before the assignments below, because it reports the previous candidate as it was
    // before this step.
    session_debug = partial_step_debug(candidate, state.previous_candidate, step.snapshot_after);
    state.stable_snapshot = step.snapshot_after;
    state.previous_candidate = step.previous_candidate_after;
    // A step can raise this flag but not lower it; that is left to clear_utterance_text.
    if (step.sets_live_delta_seen) args.live_delta_seen->store(true);
    // Only the metrics use this: the delta message is sent even when its text is empty.
    delta_blank = is_whitespace_only(step.delta);
    (void)send_outbound_json(*args.outbound, json{{"commit_index", current.commit_index},
                                                  {"delta", step.delta},
                                                  {"final", false},
                                                  {"n_decodable_tokens", work->n_decodable},
                                                  {"type", "transcription.delta"}});
  }

  // The input points at the job inside the shared work, which this coroutine keeps alive.
  // decode_queue_lag_ms is this job's own wait, while max_queue_lag_ms is the highest the queue
  // has recorded.
  JobMetricsInput metrics_input{
      .job = &current,
      .now = context->now(),
      .decode_wall_ms = work->decode_wall_ms,
      .engine_us = work->engine_us,
      .queue = QueueFigures{.remaining_depth = remaining_depth,
                            .max_pending_jobs = args.queue->max_pending_jobs.load(),
                            .max_queue_lag_ms = args.queue->max_queue_lag_ms.load(),
                            .decode_queue_lag_ms = queue_lag},
      .partial_decode_ran = work->partial_decode_ran,
      .delta_blank = delta_blank,
      .line_due = line_due,
      .n_decodable = work->n_decodable,
      .decode_budget = work->budget,
  };
  emit_lines(*context, finish_job_metrics(state.metrics, state.held, metrics_input, session_debug));
  // Runs before the reset below clears the held state it reports, and before session_debug is
  // moved into the reply.
  add_job_session_debug(session_debug, current, state.held);

  // A pause marked for reset ends the utterance without a final job, so it clears the same things
  // one would. response.done follows and therefore reports a partial budget of 0, while
  // decode_budget_tokens still shows what this job used.
  if (current.reset_after_pause) {
    co_await reset_backend_stream(args.state, args.stream);
    clear_utterance_text(state, *args.live_delta_seen);
    state.metrics.clear();
    state.held.clear_after_segment();
  }

  send_response_done(args, current,
                     response_done(args, *work, state.partial_decode_budget_tokens, std::move(session_debug)));

  // The reply is already sent at this point. Failed final jobs come through here too, so figures
  // and held words do not run over into the next segment.
  if (current.final) {
    state.metrics.clear();
    state.held.clear_after_segment();
  }
}

// Shows a held word once its timer has fired. The event is checked against the current held state
// and snapshot first, and without a candidate the handler ends with nothing sent or changed.
asio::awaitable<void> handle_held_tail(const WorkerContext* context, RealtimeDecodeWorkerArgs& args,
                                       HeldTailReleaseEvent event) {
  RealtimeDecodeWorkerState& state = worker_state(args);
  auto release = held_tail_release_candidate(state.held, event, state.stable_snapshot);
  if (!release) co_return;
  auto sent = send_outbound_json(*args.outbound, json{{"commit_index", release->commit_index},
                                                      {"delta", release->tail},
                                                      {"final", false},
                                                      {"n_decodable_tokens", release->n_decodable_tokens},
                                                      {"type", "transcription.delta"}});
  // The snapshot stands for what has been sent, so it grows only after the send succeeded.
  // Otherwise later deltas would build on a word the client does not have.
  if (!sent) co_return;
  state.stable_snapshot = commit_held_tail_release(state.held, context->now());
  args.live_delta_seen->store(true);
}

}  // namespace

// run_engine_work uses this for the budget and handle_job for the text step, so both agree on what
// a flush is. A pause without pad samples is not one.
bool right_pad_flush(const RealtimeDecodeJob& job) {
  return !job.final && job.pause && job.pause_right_pad_samples > 0;
}

// 50 safe tokens, 10 of right pad and a prefix of 39 give 21. A prefix of 0 gives no budget, and
// the sum is capped rather than wrapped when it would overflow.
std::uint64_t flush_decode_budget(std::uint64_t safe_total_tokens, std::uint64_t right_pad_tokens,
                                  std::uint64_t prefix_len) {
  if (prefix_len == 0) return 0;
  const std::uint64_t total = saturating_add(safe_total_tokens, right_pad_tokens);
  return total > prefix_len ? total - prefix_len : 0;
}

// Lets the budget grow by at most max_new_tokens per decode and not beyond what is decodable. With
// a previous budget of 30 and a limit of 8, 100 decodable tokens give 38 and 35 give 35. Without a
// limit it is all that is decodable.
std::uint64_t partial_decode_budget(std::uint64_t n_decodable, std::uint64_t previous_budget,
                                    std::optional<std::uint64_t> max_new_tokens, bool nothing_decodable) {
  if (!max_new_tokens) return n_decodable;
  if (nothing_decodable) return 0;
  return std::min(n_decodable, saturating_add(std::min(n_decodable, previous_budget), *max_new_tokens));
}

std::string backend_transcription_error_message(const Error& error) {
  return "backend transcription error: " + error.chain();
}

namespace {

// Worker contexts live for the whole program and the hooks hold plain pointers to them: hook
// objects are copied into coroutine frames, and with GCC 12 a defaulted coroutine argument can be
// destroyed twice, which is harmless only for trivially copyable function objects.
const WorkerContext* keep_context(DecodeWorkerOptions options) {
  static std::mutex mutex;
  // Entries are added but not removed, so each call with options of its own keeps one more context
  // until the program ends.
  static std::deque<std::unique_ptr<WorkerContext>> kept;
  // Both functions are filled in before the context is stored, which is why the handlers call them
  // without a check.
  if (!options.now) options.now = [] { return Clock::now(); };
  if (!options.log_line) {
    options.log_line = [](const std::string& line) {
      std::fputs(line.c_str(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    };
  }
  // Hooks may be made from several threads. The returned pointer stays valid after the lock is
  // gone, since each context has its own heap object that does not move when the deque grows.
  std::lock_guard lock(mutex);
  kept.push_back(std::make_unique<WorkerContext>(WorkerContext{std::move(options)}));
  return kept.back().get();
}

DecodeWorkerHooks hooks_over(const WorkerContext* context) {
  DecodeWorkerHooks hooks;
  // The lambda is no coroutine itself: it returns the one handle_job starts, which holds the
  // context pointer in its own frame. `args` goes by reference and must outlive the awaited job.
  hooks.on_job = [context](RealtimeDecodeWorkerArgs& args, RealtimeDecodeJob job, std::uint64_t remaining) {
    return handle_job(context, args, std::move(job), remaining);
  };
  hooks.on_held_tail = [context](RealtimeDecodeWorkerArgs& args, HeldTailReleaseEvent event) {
    return handle_held_tail(context, args, std::move(event));
  };
  return hooks;
}

}  // namespace

// With neither option set the shared default context is used, so such calls add nothing to the
// kept list.
DecodeWorkerHooks decode_worker_hooks(DecodeWorkerOptions options) {
  if (!options.now && !options.log_line) return default_decode_worker_hooks();
  return hooks_over(keep_context(std::move(options)));
}

DecodeWorkerHooks default_decode_worker_hooks() {
  // Made on the first call and shared by all later ones; the language guarantees a single
  // initialisation even across threads.
  static const WorkerContext* const context = keep_context({});
  return hooks_over(context);
}

}  // namespace serve::session
