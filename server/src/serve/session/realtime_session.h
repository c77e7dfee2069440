// The per-connection record of a realtime session and the decisions taken on each client event:
// appending audio, changing the mode, and cutting a commit into at most one decode job. Engine
// facts arrive as plain values, so everything here runs without a socket or an engine thread;
// session.h glues these steps to the I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server_defaults.h"
#include "host/voxparly/streaming/commit_state.h"
#include "serve/error.h"
#include "serve/session/decode_queue.h"
#include "serve/session/events.h"
#include "serve/session/pause_boundary.h"
#include "serve/state.h"

namespace serve::session {

using voxparly::streaming::StreamingCommitState;

inline constexpr std::uint64_t kSamplesPerToken = 1280;
inline constexpr std::uint64_t kSampleRate = parly::common::kSampleRateHz;
// The most audio a session holds, the upload route's ten minutes: what no commit has taken yet
// together with what its commits handed to the decode queue and the engine has not finished with
// (whatever the pace of the client, no engine call and no session holds more), and in batch mode
// the utterance so far. A live session with the final recompute keeps its utterance for that
// decode up to the same length; a longer utterance is finished from the live decode instead.
inline constexpr std::uint64_t kMaxHeldAudioSamples = 10 * 60 * kSampleRate;
inline constexpr const char* kAudioBufferFull =
    "input audio buffer is full: a session holds at most 10 minutes of audio";

struct RealtimeSession {
  std::optional<Instant> segment_started_at;
  std::optional<Instant> previous_commit_at;
  std::optional<std::uint64_t> final_pending_epoch;
  std::vector<std::int16_t> full_audio;
  StreamingCommitState raw_commit;
  StreamingCommitState ingest_commit;
  // Samples dropped from the mirror (the buffer commits do not take from) once the used buffer
  // had handed them out: the mirror's count is its samples plus these, its memory stays bounded.
  std::uint64_t mirror_released_samples = 0;
  std::optional<Instant> first_append_at;
  std::optional<Instant> first_commit_at;
  std::optional<Instant> first_decode_queued_at;
  std::uint64_t samples_total = 0;
  std::uint64_t samples_since_commit = 0;
  std::uint64_t commits_seen = 0;
  std::uint64_t partial_decodes = 0;
  std::uint64_t segment_epoch = 0;
  bool live_final_recompute = false;
  // The utterance outgrew what the final recompute may decode: its audio is no longer kept and its
  // final comes from the live decode.
  bool recompute_given_up = false;
  bool live_metrics = false;
  std::optional<ServeMode> mode_override;

  // Reads the two switches that are fixed for the session's life.
  static RealtimeSession from_environment();

  ServeMode effective_mode(const AppState& state) const { return mode_override.value_or(state.mode); }
  FirstDeltaTrace first_delta_job_trace() const;
};

// What a client event may touch besides the session record.
struct IngestContext {
  std::shared_ptr<OutboundChannel> outbound;
  std::shared_ptr<RealtimeDecodeQueue> queue;
  std::shared_ptr<RealtimePauseBoundaryState> pause_boundaries;
  std::shared_ptr<std::atomic<bool>> live_delta_seen;
  AppState state;
  std::string model_id;
};

// Whole milliseconds of a duration, negative as 0.
std::uint64_t duration_ms(Clock::duration duration);
// RollingLiveMetricsState::elapsed_ms: 0 without a start.
std::uint64_t elapsed_ms(std::optional<Instant> start, Instant now);
// n samples of 16 kHz audio in ms, rounded half away from zero.
std::uint64_t samples_to_ms_rounded(std::uint64_t samples);

// The event type a message names ("" when the root is not an object or `type` not a string).
std::string_view event_type(const nlohmann::json& event);

// Starts the next utterance after a final (a fresh segment with the next epoch).
void start_new_utterance(RealtimeSession& session);

std::expected<void, Error> handle_append(RealtimeSession& session, IngestContext& context, const nlohmann::json& event,
                                         Instant now);

// The two halves of an append: the samples of its base64 `audio` (pure, may run off the I/O
// thread), and what the session does with them.
std::expected<std::vector<std::int16_t>, Error> decode_append_audio(const nlohmann::json& event);
std::expected<void, Error> append_samples(RealtimeSession& session, IngestContext& context,
                                          std::vector<std::int16_t> samples, Instant now);

// Whether the final of the current utterance decodes the kept utterance anew.
bool recomputes_final(const RealtimeSession& session);

// The mode a session.update asks for (nothing when it names none), or the failure of the request.
std::expected<std::optional<ServeMode>, Error> requested_session_mode(const RealtimeSession& session,
                                                                      const AppState& state,
                                                                      const nlohmann::json& event);

// ---- commits ----

struct CommitFlags {
  bool final = false;
  bool force = false;
  bool pause = false;  // force and pause
  bool right_pad_flush = false;
  bool reset_after_pause = false;
};

CommitFlags read_commit_flags(const nlohmann::json& event);

struct CommitTiming {
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> commit_audio_ms;
  std::optional<std::uint64_t> wall_since_previous_commit_ms;
  std::optional<std::int64_t> commit_arrival_jitter_ms;
};

// The part of a commit taken before the backend is asked anything.
struct CommitStart {
  CommitFlags flags;
  Instant received_at{};
  std::uint64_t commit_index = 0;
  bool live_metrics = false;
  std::vector<RealtimeDecodeJob> boundary_dropped;
  CommitTiming timing;
};

std::expected<CommitStart, Error> begin_commit(RealtimeSession& session, IngestContext& context,
                                               const nlohmann::json& event, Instant now);
// Cuts the chunks, builds and queues the job and sends the replies the session owes.
std::expected<void, Error> finish_commit(RealtimeSession& session, IngestContext& context, CommitStart start,
                                         const BackendFacts& facts, Instant enqueue_now);

struct NonFinalAudioRequest {
  std::uint64_t left_pad_tokens = 0;
  std::uint64_t right_pad_tokens = 0;
  std::uint64_t min_feed_tokens = 0;
  bool wants_realtime_ingest = false;
  bool decode_due = false;
  bool pause = false;
  bool right_pad_flush = false;
};

struct NonFinalAudio {
  std::vector<std::int16_t> decode_chunk;
  std::uint64_t pause_tail_drained = 0;
  std::uint64_t mirror_discarded = 0;
  std::uint64_t right_pad_samples = 0;
};

NonFinalAudio take_non_final_audio_for_commit(RealtimeSession& session, const NonFinalAudioRequest& request);

// The samples a session holds waiting for a commit: those of the buffer commits take from.
std::uint64_t audio_waiting_for_commit(const RealtimeSession& session, bool wants_realtime_ingest);

// Lets the mirror hold no more samples than the used buffer still does (its oldest go first).
void release_mirror_behind_used(RealtimeSession& session, bool wants_realtime_ingest);

// Puts the audio of jobs a boundary reset took away in front of the flush; returns how much.
std::uint64_t prepend_pre_boundary_audio_to_pause_flush(std::vector<std::int16_t>& chunk,
                                                        const std::vector<RealtimeDecodeJob>& dropped);

void reset_live_segment_after_pause_boundary(RealtimeSession& session, std::atomic<bool>& live_delta_seen);

}  // namespace serve::session
