// The client's view of the transcription server: five settings read once from the configuration,
// the realtime WebSocket request and its first message, and the one-shot upload of a whole audio
// file to the batch route. Nothing here holds a connection between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "common/error.h"
#include "common/http_client.h"

namespace parly::server_client {

using parly::common::Error;
using u128 = unsigned __int128;

// "live" or "batch" after trimming and ASCII lower-casing; the error quotes the text as given.
std::expected<std::string, Error> normalize_realtime_mode(std::string_view mode);

// The realtime handshake target: a checked ws or wss URL and the headers to send with it.
struct RealtimeWsRequest {
  std::string url;
  common::HttpHeaders headers;
};

struct TranscriptionRequestProfile {
  std::optional<u128> server_total_ms;
  std::optional<u128> server_multipart_ms;
  std::optional<u128> server_decode_ms;
  std::optional<u128> server_transcribe_ms;
  std::optional<std::uint64_t> server_audio_bytes;
  std::optional<std::uint64_t> server_audio_samples;
  std::optional<std::uint64_t> server_audio_ms;
  u128 client_http_ms = 0;
};

struct TranscriptionReply {
  nlohmann::ordered_json json;
  std::optional<TranscriptionRequestProfile> profile;  // set when profiling was asked for
};

// The largest reply body an upload keeps, and how deep its JSON may nest.
inline constexpr std::size_t kMaxReplyBodyBytes = 64u << 20;
inline constexpr std::size_t kMaxReplyNesting = 512;

// The longest an upload may take (connect, send, reply); connecting alone is bounded at 10 s.
inline constexpr std::chrono::milliseconds kUploadTimeout{600'000};

class OpenAiRealtimeBackend {
 public:
  static std::expected<OpenAiRealtimeBackend, Error> from_config(const toml::table& config);

  OpenAiRealtimeBackend clone() const { return *this; }

  std::expected<RealtimeWsRequest, Error> realtime_ws_request() const;
  nlohmann::ordered_json realtime_session_update_payload(std::optional<std::string_view> mode) const;

  std::expected<TranscriptionReply, Error> transcribe_audio_bytes_json_with_profile(
      std::vector<std::uint8_t> audio, std::optional<std::string> file_name, std::optional<std::string> content_type,
      std::optional<std::string> language, bool profile, std::chrono::milliseconds timeout = kUploadTimeout) const;

  // The batch fall-back of a recording: "recording.wav" as audio/wav, the text as sent, within the
  // stop's own bound.
  std::expected<std::string, Error> transcribe_wav_bytes(std::vector<std::uint8_t> wav,
                                                         std::chrono::milliseconds timeout = kUploadTimeout) const;

  const std::string& llm_api() const { return llm_api_; }
  const std::string& base_url() const { return base_url_; }
  // The key read by the shared key rule (common/api_key.h); empty for no key.
  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }
  const std::string& mode() const { return mode_; }

  // The upload target: the base URL without trailing "/" plus "/audio/transcriptions".
  std::string transcriptions_url() const;

 private:
  OpenAiRealtimeBackend() = default;
  std::string llm_api_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::string mode_;
};

// The first string among "text", "transcript" and "result"."text".
std::expected<std::string, Error> extract_transcription_text(const nlohmann::ordered_json& reply);

// An unsigned decimal header value ("+" allowed), none when absent, malformed or too large.
std::optional<u128> header_u128(const common::HttpHeaders& headers, std::string_view name);
std::optional<std::uint64_t> header_usize(const common::HttpHeaders& headers, std::string_view name);

// The text with every control character but tab and line feed (C0, DEL, C1) written as \u00XX,
// so that a reply cannot drive the terminal it is printed on. Pure.
std::string terminal_safe_text(std::string_view text);

// Decimal text of a 128-bit value.
std::string u128_text(u128 value);

}  // namespace parly::server_client
