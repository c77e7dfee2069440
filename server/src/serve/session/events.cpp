// JSON of the session's replies and the send operations over the outbound channel.
#include "serve/session/events.h"

#include "serve/session/decode_queue.h"

namespace serve::session {
namespace {

std::string_view mode_name(bool batch) {
  return batch ? "batch" : "live";
}

}  // namespace

std::string event_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Ordinary events carry epoch 0. Only final messages need a real one, because only their delivery
// is reported back.
std::expected<void, Error> send_outbound_json(OutboundChannel& outbound, nlohmann::json value) {
  RealtimeOutboundEvent event{.kind = RealtimeOutboundEvent::Kind::message, .text = event_text(value), .epoch = 0};
  // The mailbox returns false both when it is closed and when it is full, and both become
  // kWriterClosed here. A caller cannot tell the two apart and has to treat the event as lost.
  if (!outbound.send(std::move(event))) return std::unexpected(Error(kWriterClosed));
  return {};
}

// Same path as send_outbound_json, but the kind and the epoch tell the writer to report this
// delivery. The epoch must be that of the utterance the message ends.
std::expected<void, Error> send_final_outbound_json(OutboundChannel& outbound, nlohmann::json value,
                                                    std::uint64_t epoch) {
  RealtimeOutboundEvent event{
      .kind = RealtimeOutboundEvent::Kind::final_message, .text = event_text(value), .epoch = epoch};
  if (!outbound.send(std::move(event))) return std::unexpected(Error(kWriterClosed));
  return {};
}

std::expected<void, Error> send_outbound_error(OutboundChannel& outbound, std::string message, std::string_view code) {
  return send_outbound_json(outbound, error_event(message, code));
}

nlohmann::json warning_event(std::string_view message) {
  return nlohmann::json{{"type", "warning"}, {"message", message}};
}

// Code and message sit in a nested object, unlike the flat warning: error_event("bad", "x") gives
// {"error":{"code":"x","message":"bad"},"type":"error"}.
nlohmann::json error_event(std::string_view message, std::string_view code) {
  return nlohmann::json{{"type", "error"}, {"error", {{"code", code}, {"message", message}}}};
}

nlohmann::json session_updated_event(const AppState& state, std::string_view backend_name, ServeMode mode,
                                     std::string_view model_id) {
  const ModelArtifacts& artifacts = state.artifacts;
  // Read once so that artifacts_ready and status in the same reply cannot disagree: the flag is
  // true exactly when the status text is "artifacts_ready".
  const std::string_view status = artifacts.inference_readiness();
  nlohmann::json session{
      {"artifacts_ready", status == "artifacts_ready"},
      {"backend", backend_name},
      {"expected_weight_format_hint", hint_name(artifacts.expected_format_hint())},
      {"mode", to_string(mode)},
      {"model", model_id},
      {"setup_issues", artifacts.setup_issues()},
      {"status", status},
      {"transcription_delay_ms", state.transcription_delay_ms},
      {"weight_format_hint", hint_name(artifacts.actual_format_hint())},
      {"weights_source", artifacts.weights_source()},
  };
  return nlohmann::json{{"type", "session.updated"}, {"session", std::move(session)}};
}

// Builds the reply from the facts alone. The queue and drop figures are fixed zeros, not
// measurements, and commit_index fills three keys: commitsSeen, pauseFlushCommitIndex and the
// outer commit_index.
nlohmann::json pause_flush_response(std::string_view model_id, const PauseFlushFacts& facts) {
  nlohmann::json debug{
      {"audioSamplesTotal", facts.samples_total},
      {"commitsSeen", facts.commit_index},
      {"decodeQueueDepth", 0},
      {"droppedDecodeJobs", 0},
      {"maxDecodeQueueDepth", 0},
      {"mode", mode_name(facts.batch)},
      {"pauseBoundaryDroppedJobs", 0},
      {"pauseBoundaryResetApplied", false},
      {"pauseFlush", true},
      {"pauseFlushCommitIndex", facts.commit_index},
      {"pauseHeldTailMetricSource", "unavailable"},
      {"pauseMirrorDiscardedSamples", facts.mirror_discarded},
      {"pauseRightPadSamples", 0},
      {"pauseTailDrainedSamples", facts.pause_tail_drained},
  };
  nlohmann::json response{
      {"audio_samples_total", facts.samples_total},
      {"chunk_samples", 0},
      {"commit_index", facts.commit_index},
      {"final", false},
      {"model", model_id},
      {"safe_total_tokens", facts.safe_total_tokens},
      {"session_debug", std::move(debug)},
      {"status", "completed"},
  };
  return nlohmann::json{{"type", "response.done"}, {"response", std::move(response)}};
}

std::expected<void, Error> send_pause_flush_debug_response(OutboundChannel& outbound, std::string_view model_id,
                                                           const PauseFlushFacts& facts) {
  // Sent as an ordinary message, matching the "final": false in the reply, so its delivery is not
  // reported as the end of an utterance.
  return send_outbound_json(outbound, pause_flush_response(model_id, facts));
}

// The final flag sets both the "final" field and the status: a dropped final job reads
// "cancelled", a dropped partial one "completed". The drop itself shows in session_debug as
// commitDropped and dropReason.
nlohmann::json dropped_decode_response(std::string_view model_id, const RealtimeDecodeJob& job, std::string_view reason,
                                       bool final) {
  nlohmann::json debug{
      {"commitDropped", true}, {"commit_index", job.commit_index}, {"decodeQueueCapacity", kDecodeQueueCapacity},
      {"dropReason", reason},  {"mode", mode_name(job.batch)},
  };
  nlohmann::json response{
      {"audio_samples_total", job.audio_samples_total},
      {"chunk_samples", 0},
      {"commit_index", job.commit_index},
      {"final", final},
      {"model", model_id},
      {"session_debug", std::move(debug)},
      {"status", final ? "cancelled" : "completed"},
  };
  return nlohmann::json{{"type", "response.done"}, {"response", std::move(response)}};
}

std::expected<void, Error> send_dropped_decode_response(OutboundChannel& outbound, std::string_view model_id,
                                                        const RealtimeDecodeJob& job, std::string_view reason,
                                                        bool final) {
  auto value = dropped_decode_response(model_id, job, reason, final);
  // A final drop carries the job's segment_epoch, so the writer's report names the utterance that
  // ended. Sent as an ordinary message, it would produce no such report.
  if (final) return send_final_outbound_json(outbound, std::move(value), job.segment_epoch);
  return send_outbound_json(outbound, std::move(value));
}

}  // namespace serve::session
