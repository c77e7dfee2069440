// Settings are validated in a fixed order (types, then the mode, then the API kind) so a user sees
// the same first complaint every time. The upload runs on the shared libcurl client, which keeps
// loopback traffic off any configured proxy.
#include "server_client/server_client.h"

#include "common/strict_json.h"

#include "common/api_key.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <chrono>
#include <fmt/format.h>

#include "common/ascii.h"
#include "common/server_defaults.h"
#include "common/utf8.h"

namespace parly::server_client {
namespace {

constexpr long kUploadConnectTimeoutSeconds = 10;

// The fallback stands in only for an absent value. An empty string that is present is returned as
// it is, and a value of another type is an error rather than a silent default.
std::expected<std::string, Error> string_setting(const toml::table& config, std::string_view key,
                                                 std::string_view fallback) {
  const toml::node_view<const toml::node> node = config["server"][key];
  if (!node) return std::string(fallback);
  if (const auto* text = node.as_string()) return text->get();
  return std::unexpected(Error(fmt::format("config key server.{} must be a string", key)));
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The characters HTTP allows in a token. Blanks, "/", ";" and "=" are not among them, and the
// media type check relies on this to refuse stray separators.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // all_of is true for an empty range, so the empty text needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

// type "/" subtype, then optional "; name=value" parameters.
bool is_media_type(std::string_view text) {
  const auto semi = text.find(';');
  const std::string_view essence = text.substr(0, semi);
  const auto slash = essence.find('/');
  // The type and subtype are not trimmed: "audio/wav ; rate=1" fails because the subtype would be
  // "wav " with a blank. A second slash fails in the same way.
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return false;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    // Without a further ";" `next` is npos and substr takes the whole rest. Blanks around a
    // parameter are dropped here, so "audio/wav; rate=1" passes.
    std::string_view param = common::trim_whitespace(rest.substr(0, next));
    const auto eq = param.find('=');
    // The size test refuses an empty value: "rate=" has size 5 and its "=" at 4. An empty
    // parameter, as between two semicolons, has no "=" and fails on the first test.
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq)) || param.size() == eq + 1) return false;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return true;
}

// Tab (9) and bytes above 127 pass. Carriage return and line feed do not, as either could end the
// header line early. The cast matters: where char is signed, a byte above 127 would be negative
// and count as a control.
bool has_header_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 8 || (b >= 10 && b <= 31) || b == 127;
  });
}

// T must be unsigned. Absent, malformed and overflowing values all come back as nothing, so the
// caller can't tell them apart, and zero always means that a zero was sent.
template <typename T>
std::optional<T> parse_header_number(const common::HttpHeaders& headers, std::string_view name) {
  const auto value = common::find_header(headers, name);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) return std::nullopt;
  }
  // Only one plus is removed: "+12" reads as 12, "+" leaves nothing to parse, and "++1" stops at
  // the second plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T out = 0;
  // All bits set is the largest value of an unsigned type.
  const T max = static_cast<T>(~static_cast<T>(0));
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap unnoticed. For 64 bits the
    // largest value ends in 5: after 1844674407370955161 a digit 5 is accepted, while for 6 the
    // bound falls to 1844674407370955160 and the value is refused.
    if (out > (max - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

}  // namespace

std::expected<std::string, Error> normalize_realtime_mode(std::string_view mode) {
  std::string normalized = common::ascii_lower(common::trim_whitespace(mode));
  if (normalized == "live" || normalized == "batch") return normalized;
  return std::unexpected(Error(fmt::format("server.mode must be 'live' or 'batch', got: {}", mode)));
}

std::expected<OpenAiRealtimeBackend, Error> OpenAiRealtimeBackend::from_config(const toml::table& config) {
  OpenAiRealtimeBackend backend;
  // Each row ties a key and its default to the member that receives it, so a new string setting
  // needs one row and one member. The order of the rows decides which wrong type is reported
  // first.
  struct Field {
    std::string_view key;
    std::string_view fallback;
    std::string OpenAiRealtimeBackend::*member;
  };
  static constexpr Field kFields[] = {
      {"llmApi", "openai-realtime", &OpenAiRealtimeBackend::llm_api_},
      {"baseUrl", parly::common::kDefaultServerBaseUrl, &OpenAiRealtimeBackend::base_url_},
      {"apiKey", "", &OpenAiRealtimeBackend::api_key_},
      {"model", "model", &OpenAiRealtimeBackend::model_},
      {"mode", "live", &OpenAiRealtimeBackend::mode_},
  };
  for (const auto& field : kFields) {
    auto value = string_setting(config, field.key, field.fallback);
    // Returning here drops the partly filled backend; callers only ever get one that passed all
    // the checks.
    if (!value) return std::unexpected(value.error());
    backend.*field.member = std::move(*value);
  }
  // The key by the one shared rule, so the socket, the upload, the health probe and the managed
  // server all carry the same bytes; an unusable key is refused here, before anything is sent.
  auto key = parly::common::ApiKey::from_setting(std::string_view(backend.api_key_));
  if (!key) return std::unexpected(key.error().context("invalid server.apiKey"));
  // The checked key replaces the raw setting, so the requests built later and the accessor use
  // this form.
  backend.api_key_ = parly::common::api_key_text(*key);
  auto mode = normalize_realtime_mode(backend.mode_);
  if (!mode) return std::unexpected(mode.error());
  backend.mode_ = std::move(*mode);
  // Compared exactly, without the trimming and lower-casing the mode gets. With both a bad mode
  // and an unsupported kind, the mode is what the user hears about first.
  if (backend.llm_api_ != "openai-realtime") {
    return std::unexpected(
        Error(fmt::format("unsupported server.llmApi={}; parly v1 only supports openai-realtime", backend.llm_api_)));
  }
  return backend;
}

std::expected<RealtimeWsRequest, Error> OpenAiRealtimeBackend::realtime_ws_request() const {
  std::string base = without_trailing_slashes(base_url_);
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  RealtimeWsRequest request;
  request.url = fmt::format("{}/realtime?model={}", base, model_);
  // This is where a URL with characters outside the URI grammar is refused, for example a model
  // name containing a blank.
  const auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    return std::unexpected(Error("failed creating websocket request", parsed.error().message()));
  }
  const auto scheme = parsed->scheme_id();
  // Parsing alone is not enough, since it takes any scheme: "localhost:8080" without a prefix
  // parses with "localhost" as its scheme and is turned away here.
  if ((scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) || parsed->host().empty()) {
    return std::unexpected(Error("failed creating websocket request", "URL scheme must be ws or wss with a host"));
  }
  request.headers.emplace_back("OpenAI-Beta", "realtime=v1");
  // Without a key no Authorization header is sent at all, rather than one with an empty token.
  if (!api_key_.empty()) {
    const std::string bearer = "Bearer " + api_key_;
    if (has_header_control(bearer)) return std::unexpected(Error("failed constructing Authorization header"));
    request.headers.emplace_back("Authorization", bearer);
  }
  return request;
}

nlohmann::ordered_json OpenAiRealtimeBackend::realtime_session_update_payload(
    std::optional<std::string_view> mode) const {
  // ordered_json writes members in the order they were inserted, so the order of these assignments
  // is the order on the wire.
  nlohmann::ordered_json session;
  session["model"] = model_;
  // The mode comes from the argument alone, not from the configured one. An absent or blank mode
  // leaves the member out; any other is sent exactly as passed, untrimmed.
  if (mode && !common::trim_whitespace(*mode).empty()) session["mode"] = std::string(*mode);
  nlohmann::ordered_json payload;
  payload["type"] = "session.update";
  payload["model"] = model_;
  payload["session"] = std::move(session);
  return payload;
}

std::string OpenAiRealtimeBackend::transcriptions_url() const {
  return without_trailing_slashes(base_url_) + "/audio/transcriptions";
}

// One blocking upload: check the media type, build the form, send it, then judge the status, the
// body and the JSON in that order. The audio is taken by value, so its bytes stay alive while the
// form only points at them.
std::expected<TranscriptionReply, Error> OpenAiRealtimeBackend::transcribe_audio_bytes_json_with_profile(
    std::vector<std::uint8_t> audio, std::optional<std::string> file_name, std::optional<std::string> content_type,
    std::optional<std::string> language, bool profile, std::chrono::milliseconds timeout) const {
  if (content_type && !is_media_type(*content_type)) {
    return std::unexpected(
        Error("failed setting audio mime type", fmt::format("invalid media type: {}", *content_type)));
  }
  common::HttpRequest request;
  request.method = "POST";
  request.url = transcriptions_url();
  // Kept at 1 ms or more because libcurl reads a timeout of 0 as no limit; a caller with no time
  // left should fail quickly instead of waiting forever.
  request.total_timeout_ms = std::max<long>(1, static_cast<long>(timeout.count()));
  request.connect_timeout_seconds = kUploadConnectTimeoutSeconds;
  request.max_body_bytes = kMaxReplyBodyBytes;
  // The data of a form part is a span, not a copy. The model, the audio and the language text must
  // therefore stay in place and unchanged until perform returns.
  request.form.push_back({.name = "model",
                          .data = std::span<const char>(model_),
                          .file_name = std::nullopt,
                          .content_type = std::nullopt});
  request.form.push_back({.name = "file",
                          .data = std::span<const char>(reinterpret_cast<const char*>(audio.data()), audio.size()),
                          .file_name = file_name.value_or("recording.wav"),
                          .content_type = content_type});
  // Declared outside the condition below because the form part points into it; inside that block
  // it would be gone before the request is sent. A blank language counts as none and adds no part.
  std::string trimmed_language;
  if (language) trimmed_language = std::string(common::trim_whitespace(*language));
  if (!trimmed_language.empty()) {
    request.form.push_back({.name = "language",
                            .data = std::span<const char>(trimmed_language),
                            .file_name = std::nullopt,
                            .content_type = std::nullopt});
  }

  auto client = common::HttpClient::create();
  if (!client) return std::unexpected(client.error().context("failed creating transcription HTTP client"));
  if (!api_key_.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // Asks the server for its timings, which are read from the reply headers below.
  if (profile) request.headers.emplace_back("x-parly-profile", "1");

  const auto started = std::chrono::steady_clock::now();
  auto response = client->perform(request);
  if (!response) return std::unexpected(response.error().context("failed sending transcription request"));
  // The status is judged before any body error, so a refusal is reported with its status even when
  // its body could not be read.
  if (response->status < 200 || response->status > 299) {
    // At most a screenful of the body, and nothing in it that could drive a terminal.
    constexpr std::size_t kShownBody = 4096;
    std::string body = response->body_error ? std::string("<failed reading error body>") : response->body;
    if (body.size() > kShownBody) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to where that
      // character starts. If a three-byte character begins at 4094, the cut goes from 4096 to 4094
      // and the character is left out whole.
      std::size_t cut = kShownBody;
      while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;  // a whole character
      body = body.substr(0, cut) + fmt::format("... ({} bytes in all)", response->body.size());
    }
    // Escaping comes after the cut, so an escape sequence is never split; the shown text may grow
    // past the limit, as one control byte becomes six characters.
    body = terminal_safe_text(body);
    return std::unexpected(
        Error(fmt::format("transcription request failed: {} {}", common::http_status_text(response->status), body)));
  }
  TranscriptionReply reply;
  // A timing header that is missing or unreadable just leaves its field empty; it does not fail
  // the upload.
  if (profile) {
    TranscriptionRequestProfile p;
    p.server_total_ms = header_u128(response->headers, "x-parly-profile-total-ms");
    p.server_multipart_ms = header_u128(response->headers, "x-parly-profile-multipart-ms");
    p.server_decode_ms = header_u128(response->headers, "x-parly-profile-decode-ms");
    p.server_transcribe_ms = header_u128(response->headers, "x-parly-profile-transcribe-ms");
    p.server_audio_bytes = header_usize(response->headers, "x-parly-audio-bytes");
    p.server_audio_samples = header_usize(response->headers, "x-parly-audio-samples");
    p.server_audio_ms = header_usize(response->headers, "x-parly-audio-ms");
    reply.profile = p;
  }
  // Tested before parsing, so a body that was not fully read is reported with its real cause and
  // not as broken JSON.
  if (response->body_error) {
    return std::unexpected(response->body_error->context("failed decoding transcription response JSON"));
  }
  // Bounded in depth as in size: the reply is printed and walked by recursive code later.
  auto parsed =
      common::parse_ordered_json_strict(response->body, {.max_depth = kMaxReplyNesting, .keep_top_level_keys = {}});
  if (!parsed) {
    // A reply beyond the parser's limits gets its own error kind, so callers can tell it from one
    // that is simply malformed.
    const bool too_deep = parsed.error().kind == common::JsonReadError::Kind::TooLarge;
    return std::unexpected(Error("failed decoding transcription response JSON",
                                 {"reply body is not valid JSON: " + parsed.error().message},
                                 too_deep ? common::ErrorKind::too_large : common::ErrorKind::general));
  }
  reply.json = std::move(*parsed);
  if (reply.profile) {
    // The span starts just before the request is performed and ends after the JSON is parsed, so
    // the parsing time is included.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The value becomes unsigned, and a negative one would turn into an enormous number; hence the
    // floor of 0.
    reply.profile->client_http_ms = static_cast<u128>(std::max<std::int64_t>(elapsed.count(), 0));
  }
  return reply;
}

std::expected<std::string, Error> OpenAiRealtimeBackend::transcribe_wav_bytes(std::vector<std::uint8_t> wav,
                                                                              std::chrono::milliseconds timeout) const {
  // No language and no profiling: the caller wants only the text, and every failure of the upload
  // is passed on unchanged.
  auto reply = transcribe_audio_bytes_json_with_profile(std::move(wav), "recording.wav", "audio/wav", std::nullopt,
                                                        false, timeout);
  if (!reply) return std::unexpected(reply.error());
  return extract_transcription_text(reply->json);
}

std::expected<std::string, Error> extract_transcription_text(const nlohmann::ordered_json& reply) {
  if (reply.is_object()) {
    // A member that is not a string is passed over, not refused: with "text" null and "transcript"
    // "hi" the result is "hi". An empty string does count, so silence gives an empty text and not
    // an error.
    if (auto it = reply.find("text"); it != reply.end() && it->is_string()) return it->get<std::string>();
    if (auto it = reply.find("transcript"); it != reply.end() && it->is_string()) return it->get<std::string>();
    if (auto it = reply.find("result"); it != reply.end() && it->is_object()) {
      if (auto inner = it->find("text"); inner != it->end() && inner->is_string()) return inner->get<std::string>();
    }
  }
  return std::unexpected(Error("transcription response did not include text/transcript field"));
}

std::string terminal_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080..U+009F: 0xC2 then 0x80..0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{:04x}", next);
        ++i;
        continue;
      }
    }
    // Carriage return is escaped too, as it would let later text overwrite the start of the line.
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) {
      out += fmt::format("\\u{:04x}", byte);
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<u128> header_u128(const common::HttpHeaders& headers, std::string_view name) {
  return parse_header_number<u128>(headers, name);
}

std::optional<std::uint64_t> header_usize(const common::HttpHeaders& headers, std::string_view name) {
  return parse_header_number<std::uint64_t>(headers, name);
}

std::string u128_text(u128 value) {
  // The loop below would produce no digits for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    // Digits come out lowest first, so 120 is gathered as "021" and reversed at the end.
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace parly::server_client
