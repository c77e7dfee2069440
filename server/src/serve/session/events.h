// What a realtime session sends: the outbound event record that the writer task drains, the send
// operations every task uses, and the JSON of the session's own replies (session.updated,
// warnings, errors, the pause-flush reply and the reply for dropped decode jobs).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "serve/error.h"
#include "serve/session/mailbox.h"
#include "serve/state.h"

namespace serve::session {

struct RealtimeDecodeJob;

inline constexpr const char* kWriterClosed = "websocket writer closed";

// One item for the writer: a text message, or (final) a text message whose delivery the writer
// reports back with the epoch of the utterance it ends.
struct RealtimeOutboundEvent {
  enum class Kind { message, final_message };
  Kind kind = Kind::message;
  std::string text;
  std::uint64_t epoch = 0;
};

using OutboundChannel = Mailbox<RealtimeOutboundEvent>;

// Compact JSON; keys come out in byte order because nlohmann::json keeps objects sorted. Text
// that is not UTF-8 is replaced rather than refused.
std::string event_text(const nlohmann::json& value);

std::expected<void, Error> send_outbound_json(OutboundChannel& outbound, nlohmann::json value);
std::expected<void, Error> send_final_outbound_json(OutboundChannel& outbound, nlohmann::json value,
                                                    std::uint64_t epoch);
std::expected<void, Error> send_outbound_error(OutboundChannel& outbound, std::string message, std::string_view code);

nlohmann::json warning_event(std::string_view message);
nlohmann::json error_event(std::string_view message, std::string_view code);

nlohmann::json session_updated_event(const AppState& state, std::string_view backend_name, ServeMode mode,
                                     std::string_view model_id);

struct PauseFlushFacts {
  std::uint64_t commit_index = 0;
  std::uint64_t samples_total = 0;
  std::uint64_t safe_total_tokens = 0;
  std::uint64_t pause_tail_drained = 0;
  std::uint64_t mirror_discarded = 0;
  bool batch = false;
};

nlohmann::json pause_flush_response(std::string_view model_id, const PauseFlushFacts& facts);
std::expected<void, Error> send_pause_flush_debug_response(OutboundChannel& outbound, std::string_view model_id,
                                                           const PauseFlushFacts& facts);

nlohmann::json dropped_decode_response(std::string_view model_id, const RealtimeDecodeJob& job, std::string_view reason,
                                       bool final);
// Final drops are queued as the utterance's last event, so their delivery starts the next one.
std::expected<void, Error> send_dropped_decode_response(OutboundChannel& outbound, std::string_view model_id,
                                                        const RealtimeDecodeJob& job, std::string_view reason,
                                                        bool final);

}  // namespace serve::session
