// Append, session update and the utterance bookkeeping of a realtime session.
#include "serve/session/realtime_session.h"

#include <algorithm>

#include <limits>

#include "common/ascii.h"
#include "common/saturating.h"
#include "common/try.h"

#include "serve/session/base64.h"
#include "serve/session/stabilise.h"
#include "serve/env.h"

namespace serve::session {
namespace {

using parly::common::saturating_add;

using parly::common::ascii_lower;

// The pointer refers into `object` and lasts only as long as that value stays unchanged. A key
// holding JSON null is still found, so callers check the type as well as the pointer.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

RealtimeSession RealtimeSession::from_environment() {
  RealtimeSession session;
  session.live_final_recompute = switch_on(server_switch("PARLY_MLX_LIVE_FINAL_RECOMPUTE"));
  session.live_metrics = switch_on(server_switch("PARLY_LIVE_METRICS"));
  return session;
}

FirstDeltaTrace RealtimeSession::first_delta_job_trace() const {
  FirstDeltaTrace trace;
  // Every figure counts from the first append, which is why that one is 0; without it there is
  // nothing to measure from and the trace stays empty.
  if (!live_metrics || !first_append_at) return trace;
  trace.first_audio_append_ms = 0;
  if (first_commit_at) trace.first_commit_received_ms = duration_ms(*first_commit_at - *first_append_at);
  if (first_decode_queued_at) trace.first_decode_queued_ms = duration_ms(*first_decode_queued_at - *first_append_at);
  return trace;
}

std::uint64_t duration_ms(Clock::duration duration) {
  // Has to come before the unsigned cast, which would turn a negative duration into a huge number.
  // The cast to milliseconds truncates: 1.9 ms gives 1.
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::uint64_t elapsed_ms(std::optional<Instant> start, Instant now) {
  return start ? duration_ms(now - *start) : 0;
}

std::uint64_t samples_to_ms_rounded(std::uint64_t samples) {
  // The product with 1000 may not fit 64 bits, hence the wider type. Half the rate is added before
  // dividing to round: 1288 samples are 80.5 ms and give 81.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(samples) * 1000 + kSampleRate / 2;
  const unsigned __int128 ms = scaled / kSampleRate;
  return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ms);
}

std::string_view event_type(const nlohmann::json& event) {
  const auto* type = member(event, "type");
  if (!type || !type->is_string()) return {};
  // The view points into the event's own string, so the event must outlive it.
  return type->get_ref<const std::string&>();
}

void start_new_utterance(RealtimeSession& session) {
  session.full_audio.clear();
  session.raw_commit = StreamingCommitState{};
  session.ingest_commit = StreamingCommitState{};
  session.mirror_released_samples = 0;
  session.segment_started_at.reset();
  session.previous_commit_at.reset();
  session.first_append_at.reset();
  session.first_commit_at.reset();
  session.first_decode_queued_at.reset();
  // Once this is empty, a delivery report for the old final no longer matches in the session loop,
  // so it cannot wipe an utterance that an append has already begun.
  session.final_pending_epoch.reset();
  session.recompute_given_up = false;
  session.samples_total = 0;
  session.samples_since_commit = 0;
  session.commits_seen = 0;
  session.partial_decodes = 0;
  // The epoch counts on instead of going back to 0, so queued jobs and pause boundaries of the old
  // utterance are not taken for the new one's. The mode override and the switches also survive.
  session.segment_epoch = saturating_add(session.segment_epoch, 1);
}

std::expected<std::vector<std::int16_t>, Error> decode_append_audio(const nlohmann::json& event) {
  const auto* audio = member(event, "audio");
  if (!audio || !audio->is_string()) {
    return std::unexpected(Error("input_audio_buffer.append missing string field 'audio'"));
  }
  auto bytes = decode_base64_strict(audio->get_ref<const std::string&>());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() % 2 != 0) return std::unexpected(Error("audio payload must contain whole i16 samples"));
  std::vector<std::int16_t> samples(bytes->size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Samples arrive low byte first and are put together by shifts, whatever the host's byte
    // order: bytes 34 12 (hex) give 0x1234, and FF FF gives -1.
    const auto lo = static_cast<std::uint16_t>((*bytes)[2 * i]);
    const auto hi = static_cast<std::uint16_t>((*bytes)[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

bool recomputes_final(const RealtimeSession& session) {
  return session.live_final_recompute && !session.recompute_given_up;
}

std::expected<void, Error> append_samples(RealtimeSession& session, IngestContext& context,
                                          std::vector<std::int16_t> samples, Instant now) {
  // Audio arriving while a final is pending belongs to the next utterance. The reset comes before
  // the limits below, so the old utterance's kept audio does not count against the new one; an
  // empty append leaves the pending final alone.
  if (!samples.empty() && session.final_pending_epoch) {
    start_new_utterance(session);
    context.live_delta_seen->store(false);
  }

  // What the session holds for the engine: the audio no commit has taken yet, and what its
  // commits queued that the engine has not finished with. A dictation that commits at the pace it
  // speaks runs as long as its speaker talks; one that sends faster than the engine takes it is
  // refused here rather than held.
  const std::uint64_t incoming = samples.size();
  const bool batch = session.effective_mode(context.state) == ServeMode::batch;
  const std::uint64_t waiting = audio_waiting_for_commit(session, context.state.backend_facts.wants_realtime_ingest) +
                                (context.queue ? context.queue->held_samples() : 0);
  // The larger figure, not the sum: in batch mode full_audio holds the same samples that wait for
  // a commit, and adding them would count them twice.
  const std::uint64_t held = std::max<std::uint64_t>(waiting, batch ? session.full_audio.size() : 0);
  // Checked before the pushes, so a refused append adds none of its samples. At 16 kHz the limit
  // is 9,600,000: with 9,599,000 held, 1,000 more fit and 1,001 do not.
  if (held + incoming > kMaxHeldAudioSamples) return std::unexpected(Error(kAudioBufferFull));
  // The final recompute decodes at most as much as an upload: past it the utterance is finished
  // from the live decode, and its kept copy is given back.
  if (!batch && recomputes_final(session) && session.full_audio.size() + incoming > kMaxHeldAudioSamples) {
    // Stays set until the next utterance and makes recomputes_final false, so the insert below
    // does not start a new copy lacking its beginning.
    session.recompute_given_up = true;
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<std::int16_t>().swap(session.full_audio);
  }

  if (!samples.empty()) {
    if (!session.segment_started_at) session.segment_started_at = now;
    if (session.live_metrics && !session.first_append_at) session.first_append_at = now;
  }
  // Both buffers get the same samples; which of them commits take from depends on the backend's
  // wants_realtime_ingest.
  session.raw_commit.push_audio(samples);
  session.ingest_commit.push_audio(samples);
  // Saturates because 0 means that no audio has come yet: a wrapped count would allow a mode
  // change in mid-utterance.
  session.samples_total = saturating_add(session.samples_total, samples.size());
  session.samples_since_commit = saturating_add(session.samples_since_commit, samples.size());
  if (batch || recomputes_final(session)) {
    session.full_audio.insert(session.full_audio.end(), samples.begin(), samples.end());
  }
  return {};
}

std::expected<void, Error> handle_append(RealtimeSession& session, IngestContext& context, const nlohmann::json& event,
                                         Instant now) {
  PARLY_TRY(samples, decode_append_audio(event));
  return append_samples(session, context, std::move(*samples), now);
}

std::expected<std::optional<ServeMode>, Error> requested_session_mode(const RealtimeSession& session,
                                                                      const AppState& state,
                                                                      const nlohmann::json& event) {
  const nlohmann::json* mode = nullptr;
  const auto* nested = member(event, "session");
  // A string mode inside `session` wins over one at the top level. If the nested one is missing or
  // not a string, the top level still counts: {"session":{"mode":5},"mode":"live"} asks for live.
  if (nested && nested->is_object() && !nested->empty()) {
    const auto* inner = member(*nested, "mode");
    if (inner && inner->is_string()) mode = inner;
  }
  if (!mode) {
    const auto* top = member(event, "mode");
    if (top && top->is_string()) mode = top;
  }
  // Naming no mode is a success: handle_session_update then keeps the current override and still
  // answers with the session's state.
  if (!mode) return std::optional<ServeMode>();

  const std::string& raw = mode->get_ref<const std::string&>();
  const std::string word = ascii_lower(trim_text(raw));
  ServeMode requested;
  if (word == "live") {
    requested = ServeMode::live;
  } else if (word == "batch") {
    requested = ServeMode::batch;
  } else {
    return std::unexpected(Error("mode must be 'live' or 'batch', got: " + raw));
  }
  // Naming the mode already in force is accepted at any time. A real switch needs an utterance
  // without audio, since a live session may not have kept the earlier samples that batch mode
  // collects in full_audio.
  if (session.samples_total != 0 && requested != session.effective_mode(state)) {
    return std::unexpected(Error("session mode can only be changed before audio capture starts"));
  }
  return std::optional<ServeMode>(requested);
}

}  // namespace serve::session
