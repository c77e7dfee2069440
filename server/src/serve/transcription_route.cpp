// The batch transcription route: multipart form, upload decoding, one final backend call on the
// engine thread, and the reply in the asked format with optional timing figures.
#include "serve/transcription_route.h"

#include <chrono>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.h"

#include "serve/audio_decode/audio_decode.h"
#include "serve/audio_decode/batch.h"
#include "serve/engine_thread.h"
#include "serve/lifecycle.h"
#include "serve/multipart.h"

namespace serve::routes {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point from) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

using parly::common::ascii_iequals;

Reply bad_request(std::string_view message) {
  return transcription_error_response(400, message, "invalid_request_error");
}

// The engine side's failure: its poisoned mutex keeps its own message, anything else is a
// transcription error.
Reply engine_failure(const Error& error) {
  if (error.kind() == parly::common::ErrorKind::unavailable) {
    return transcription_error_response(500, kBackendLockPoisoned, "server_error");
  }
  return transcription_error_response(500, "backend transcription error: " + error.chain(), "server_error");
}

// A backend that can no longer work, or a client that went away: nothing to retry here.
Reply service_unavailable(std::string_view reason) {
  return transcription_error_response(503, reason, "service_unavailable");
}

// Why work that was cancelled or dropped gets no transcript: the stop gave up on it, or its
// client went away.
Reply cancelled(const AppState& state) {
  if (state.lifecycle && state.lifecycle->gave_up()) return service_unavailable(kServerShuttingDown);
  return service_unavailable(kCallerGone);
}

}  // namespace

bool profile_requested(std::optional<std::string_view> value) {
  if (!value) return false;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  const std::string_view trimmed = parly::common::ascii_trim(*value);
  return trimmed == "true" || trimmed == "yes" || trimmed == "1";
}

Reply invalid_boundary_response() {
  Reply reply;
  reply.status = 400;
  reply.json = false;
  reply.body = std::string(multipart::kInvalidBoundary);
  reply.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return reply;
}

Reply transcription_error_response(unsigned status, std::string_view message, std::string_view type) {
  return error_response(status, message, type);
}

void insert_profile_header(Reply& reply, std::string_view name, std::uint64_t value) {
  std::erase_if(reply.headers, [&](const auto& header) { return ascii_iequals(header.first, name); });
  reply.headers.emplace_back(std::string(name), std::to_string(value));
}

std::string profile_line(const TranscriptionTimings& t) {
  return fmt::format(
      "parly-serve audio transcription profile totalMs={} multipartMs={} decodeMs={} transcribeMs={} audioBytes={} "
      "audioSamples={} audioMs={}\n",
      t.total_ms, t.multipart_ms, t.decode_ms, t.transcribe_ms, t.audio_bytes, t.audio_samples, t.audio_ms);
}

Reply transcription_profile_response(const std::string& transcript, std::string_view response_format, bool profiling,
                                     const TranscriptionTimings& timings) {
  Reply reply;
  if (response_format == "text") {
    reply.json = false;
    reply.body = transcript;
    reply.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  } else {
    // A transcript is UTF-8 text; should a token sequence end inside a character, the reply
    // still goes out, with a replacement character.
    reply.body = nlohmann::json{{"text", transcript}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (profiling) {
    const std::string line = profile_line(timings);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    insert_profile_header(reply, "x-parly-profile-total-ms", timings.total_ms);
    insert_profile_header(reply, "x-parly-profile-multipart-ms", timings.multipart_ms);
    insert_profile_header(reply, "x-parly-profile-decode-ms", timings.decode_ms);
    insert_profile_header(reply, "x-parly-profile-transcribe-ms", timings.transcribe_ms);
    insert_profile_header(reply, "x-parly-audio-bytes", timings.audio_bytes);
    insert_profile_header(reply, "x-parly-audio-samples", timings.audio_samples);
    insert_profile_header(reply, "x-parly-audio-ms", timings.audio_ms);
  }
  return reply;
}

std::expected<TranscriptionForm, Reply> read_transcription_form(std::string_view body, const std::string& boundary) {
  TranscriptionForm form;
  multipart::Reader reader(body, boundary);
  for (;;) {
    auto next = reader.next_part();
    if (!next) return std::unexpected(bad_request("invalid multipart payload: " + next.error().message()));
    if (!next->has_value()) break;
    const multipart::PartHeaders& part = **next;
    if (!part.name) continue;
    if (*part.name == "response_format") {
      auto content = reader.read_content();
      if (!content)
        return std::unexpected(bad_request("failed reading response_format field: " + content.error().message()));
      const std::string_view value = parly::common::ascii_trim(*content);
      if (!value.empty()) form.response_format = parly::common::ascii_lower(value);
    } else if (*part.name == "model") {
      // Read so that a broken part is refused like the others; the server has one model.
      auto content = reader.read_content();
      if (!content) return std::unexpected(bad_request("failed reading model field: " + content.error().message()));
    } else if (*part.name == "file") {
      // Two files in one request: which one to transcribe would be a guess.
      if (form.file) return std::unexpected(bad_request("duplicate multipart field 'file'"));
      form.file_name = part.file_name;
      form.content_type = part.content_type;
      auto content = reader.read_content();
      if (!content) return std::unexpected(bad_request("failed reading file field: " + content.error().message()));
      form.file = *content;
    }
  }
  return form;
}

boost::asio::awaitable<Reply> audio_transcriptions_handler(AppState state, RequestHeaders headers, std::string body) {
  co_return co_await audio_transcriptions_handler(std::move(state), std::move(headers), std::move(body), nullptr);
}

boost::asio::awaitable<Reply> audio_transcriptions_handler(AppState state, RequestHeaders headers, std::string body,
                                                           std::shared_ptr<const std::atomic<bool>> client_gone) {
  const auto started = Clock::now();
  const auto content_type = headers.first("content-type");
  const auto boundary = content_type ? multipart::boundary_from_content_type(*content_type) : std::nullopt;
  if (!boundary) co_return invalid_boundary_response();

  const bool profiling = profile_requested(headers.first("x-parly-profile"));
  if (!is_authorized(state, headers)) co_return unauthorized_response();

  TranscriptionTimings timings;
  const auto multipart_started = Clock::now();
  auto form = read_transcription_form(body, *boundary);
  if (!form) co_return std::move(form.error());
  timings.multipart_ms = elapsed_ms(multipart_started);

  if (form->response_format != "json" && form->response_format != "text" && form->response_format != "verbose_json") {
    co_return bad_request(
        fmt::format("unsupported response_format: {}. {}", form->response_format, kSupportedFormatsMessage));
  }
  if (!form->file) co_return bad_request("missing multipart field 'file'");
  // A model still being converted after the start, or one the engine cannot run: nothing to decode
  // the audio with.
  if (auto not_ready = model_not_ready(state)) co_return service_unavailable(*not_ready);

  const auto decode_started = Clock::now();
  const std::string_view file = *form->file;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  auto gone = [&client_gone] { return client_gone && client_gone->load(); };
  if (gone()) co_return cancelled(state);
  std::expected<std::vector<std::int16_t>, audio_decode::DecodeError> pcm =
      std::unexpected(audio_decode::DecodeError{});
  if (state.decode_pool) {
    // Decoding can take seconds: it runs on the small decode pool while the I/O thread answers
    // everyone else. The coroutine's frame (and the body) outlives the decode: the server joins
    // the pool before it destroys its I/O context.
    using Decoded = std::expected<std::vector<std::int16_t>, audio_decode::DecodeError>;
    pcm = co_await boost::asio::co_spawn(
        state.decode_pool->get_executor(),
        [&]() -> boost::asio::awaitable<Decoded> {
          co_return audio_decode::decode_upload(bytes, form->file_name, form->content_type);
        },
        boost::asio::use_awaitable);
  } else {
    pcm = audio_decode::decode_upload(bytes, form->file_name, form->content_type);
  }
  timings.decode_ms = elapsed_ms(decode_started);
  if (!pcm) {
    const audio_decode::DecodeError& failure = pcm.error();
    if (failure.kind == audio_decode::DecodeErrorKind::too_long) {
      co_return transcription_error_response(413, failure.error.chain(), "invalid_request_error");
    }
    co_return transcription_error_response(400, "failed parsing audio: " + failure.error.chain(),
                                           "invalid_audio_error");
  }
  timings.audio_bytes = file.size();
  timings.audio_samples = pcm->size();
  timings.audio_ms = pcm->size() * 1000 / audio_decode::kTargetSampleRate;

  std::string transcript;
  if (!pcm->empty()) {
    const auto transcribe_started = Clock::now();
    if (auto broken = backend_broken(state)) co_return service_unavailable(*broken);
    // A named call, not a temporary in the co_await: the samples are then destroyed exactly once.
    // A client that hangs up while its transcription runs stops it at the engine's next step.
    std::move_only_function<std::expected<std::string, Error>(RealtimeBackend&)> call =
        [samples = std::move(*pcm), client_gone](RealtimeBackend& backend) {
          return audio_decode::transcribe_batch_pcm16(backend, samples, client_gone.get());
        };
    const auto outcome = co_await engine_call(state, std::move(call), client_gone);
    timings.transcribe_ms = elapsed_ms(transcribe_started);
    if (!outcome && outcome.error().kind() == parly::common::ErrorKind::cancelled) co_return cancelled(state);
    if (outcome && !*outcome && is_engine_cancelled(outcome->error())) co_return cancelled(state);
    if (!outcome) co_return engine_failure(outcome.error());
    if (!*outcome)
      co_return transcription_error_response(500, "backend transcription error: " + outcome->error().chain(),
                                             "server_error");
    transcript = std::move(**outcome);
  }
  timings.total_ms = elapsed_ms(started);
  co_return transcription_profile_response(transcript, form->response_format, profiling, timings);
}

}  // namespace serve::routes
