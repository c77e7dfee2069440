// POST /v1/audio/transcriptions: one uploaded file transcribed in one backend call. The form
// reading, the replies and the profile figures are pure functions; the handler strings them
// together and awaits the engine thread for the transcription itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "serve/routes.h"
#include "serve/state.h"

namespace serve::routes {

// Uploads are read whole; this is the largest body the route accepts (a minute of 16 kHz WAV is
// about 2 MiB, so the server-wide default would refuse most recordings).
inline constexpr std::size_t kTranscriptionBodyLimit = 64 * 1024 * 1024;

inline constexpr std::string_view kSupportedFormatsMessage = "Supported formats: json, text, verbose_json";

// The figures of one request, in whole milliseconds and counts.
struct TranscriptionTimings {
  std::uint64_t total_ms = 0;
  std::uint64_t multipart_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t transcribe_ms = 0;
  std::uint64_t audio_bytes = 0;
  std::uint64_t audio_samples = 0;
  std::uint64_t audio_ms = 0;
};

// What the form carried, after every part was read. The file's bytes are a view into the body.
struct TranscriptionForm {
  std::string response_format = "json";
  std::optional<std::string_view> file;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// x-parly-profile: visible ASCII that, trimmed, is exactly "true", "yes" or "1".
bool profile_requested(std::optional<std::string_view> value);

// Reads every part in order; a part the reader cannot get or read is the error reply.
std::expected<TranscriptionForm, Reply> read_transcription_form(std::string_view body, const std::string& boundary);

// The refusal of a request that is not multipart form data with a boundary: plain text, before
// any other check.
Reply invalid_boundary_response();

Reply transcription_error_response(unsigned status, std::string_view message, std::string_view type);

// Writes the value's decimal digits as the header, replacing any header of that name.
void insert_profile_header(Reply& reply, std::string_view name, std::uint64_t value);

std::string profile_line(const TranscriptionTimings& timings);

// The success reply for the format ("json", "verbose_json" or "text"); with profiling, the
// profile line goes to standard error and the seven figures into headers.
Reply transcription_profile_response(const std::string& transcript, std::string_view response_format, bool profiling,
                                     const TranscriptionTimings& timings);

boost::asio::awaitable<Reply> audio_transcriptions_handler(AppState state, RequestHeaders headers, std::string body);
// The same for a client that may hang up: once `client_gone` is set, its decode and engine call
// that have not started are dropped.
boost::asio::awaitable<Reply> audio_transcriptions_handler(AppState state, RequestHeaders headers, std::string body,
                                                           std::shared_ptr<const std::atomic<bool>> client_gone);

}  // namespace serve::routes
