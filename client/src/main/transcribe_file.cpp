// The checks run on the path as typed and everything after them on the resolved path, so a
// symbolic link is uploaded under its target's name. Timings are whole milliseconds of the
// monotonic clock.
#include "main/transcribe_file.h"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>

#include "common/ascii.h"
#include "common/utf8.h"

namespace parly::transcribe {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using server_client::u128_text;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};
constexpr ContentType kContentTypes[] = {
    {"flac", "audio/flac"}, {"mp3", "audio/mpeg"}, {"mpeg", "audio/mpeg"}, {"mpga", "audio/mpeg"}, {"mp4", "audio/mp4"},
    {"m4a", "audio/mp4"},   {"ogg", "audio/ogg"},  {"wav", "audio/wav"},   {"webm", "audio/webm"},
};

using parly::common::ascii_lower;

// The extension without its dot when it is present and valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !common::is_valid_utf8(ext)) return std::nullopt;
  return ext.substr(1);
}

std::uint64_t ms_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

template <typename T>
std::string or_na(const std::optional<T>& value) {
  if (!value) return "n/a";
  return u128_text(static_cast<server_client::u128>(*value));
}

}  // namespace

std::optional<std::string> audio_content_type(std::string_view extension) {
  const std::string lower = ascii_lower(std::string(extension));
  for (const auto& entry : kContentTypes) {
    if (entry.extension == lower) return std::string(entry.type);
  }
  return std::nullopt;
}

Error upload_failure(const Error& error, std::string_view base_url, std::chrono::milliseconds timeout) {
  using parly::common::ErrorKind;
  switch (error.kind()) {
    case ErrorKind::unreachable:
      return Error(
          fmt::format("parly-serve is not running or not reachable at {}. Start Parly from the menubar, then retry",
                      base_url),
          ErrorKind::unreachable);
    case ErrorKind::timed_out:
      return error.context(fmt::format("the server at {} did not answer within {}", base_url,
                                       timeout.count() % 1000 == 0 ? fmt::format("{} s", timeout.count() / 1000)
                                                                   : fmt::format("{} ms", timeout.count())));
    case ErrorKind::closed:
      return error.context(fmt::format("the server at {} closed the connection before its reply", base_url));
    case ErrorKind::protocol:
      return error.context(fmt::format("the server at {} did not answer in HTTP", base_url));
    case ErrorKind::too_large:
      return error.context(fmt::format("the reply of the server at {} is too large", base_url));
    default:
      return error;
  }
}

void replace_transcription_text(nlohmann::ordered_json& reply, const std::string& text) {
  if (!reply.is_object()) return;
  if (reply.contains("text")) {
    reply["text"] = text;
  } else if (reply.contains("transcript")) {
    reply["transcript"] = text;
  } else if (auto it = reply.find("result"); it != reply.end() && it->is_object() && it->contains("text")) {
    (*it)["text"] = text;
  } else {
    reply["text"] = text;
  }
}

void print_profile(std::ostream& err, const FileTranscriptionTimings& t, std::uint64_t input_bytes,
                   const std::string& extension,
                   const std::optional<server_client::TranscriptionRequestProfile>& server) {
  const server_client::TranscriptionRequestProfile none;
  const auto& s = server ? *server : none;
  err << fmt::format(
      "parly profile file totalMs={} validateMs={} readMs={} configMs={} requestMs={} postprocessMs={} outputMs={} "
      "inputBytes={} extension={} serverTotalMs={} serverMultipartMs={} serverDecodeMs={} serverTranscribeMs={} "
      "serverAudioMs={} serverAudioBytes={} serverAudioSamples={} clientHttpMs={}\n",
      t.total_ms, t.validate_ms, t.read_ms, t.config_ms, t.request_ms, t.postprocess_ms, t.output_ms, input_bytes,
      extension, or_na(s.server_total_ms), or_na(s.server_multipart_ms), or_na(s.server_decode_ms),
      or_na(s.server_transcribe_ms), or_na(s.server_audio_ms), or_na(s.server_audio_bytes),
      or_na(s.server_audio_samples), server ? u128_text(s.client_http_ms) : std::string("n/a"));
  err.flush();
}

std::expected<void, Error> transcribe_file(const TranscribeFileOptions& options, const TranscribeFileSetupLoader& setup,
                                           std::ostream& out, std::ostream& err) {
  const auto verb_start = Clock::now();
  FileTranscriptionTimings timings;

  // 1. Local checks on the path as typed.
  const fs::path typed(options.path);
  std::error_code ec;
  const fs::file_status status = fs::status(typed, ec);
  if (ec || !fs::exists(status)) return std::unexpected(Error("file not found: " + options.path));
  if (!fs::is_regular_file(status)) return std::unexpected(Error("not a file: " + options.path));
  const auto typed_extension = extension_of(typed);
  if (!typed_extension || !audio_content_type(*typed_extension)) {
    return std::unexpected(Error(
        fmt::format("unsupported audio file: {}. Supported formats: flac, mp3, mp4, mpeg, mpga, m4a, ogg, wav, webm",
                    options.path)));
  }
  const fs::path resolved = fs::canonical(typed, ec);
  if (ec) return std::unexpected(Error("failed resolving file path: " + options.path, ec.message()));
  timings.validate_ms = ms_since(verb_start);

  // 2. The whole file.
  const auto read_start = Clock::now();
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(resolved, std::ios::binary);
    if (!in) return std::unexpected(Error("failed reading file: " + resolved.string(), std::strerror(errno)));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(Error("failed reading file: " + resolved.string(), std::strerror(errno)));
  }
  const std::uint64_t input_bytes = bytes.size();
  timings.read_ms = ms_since(read_start);

  // 3. Configuration, server client, dictation rules.
  const auto config_start = Clock::now();
  auto loaded = setup();
  if (!loaded) return std::unexpected(loaded.error());
  auto backend = server_client::OpenAiRealtimeBackend::from_config(loaded->config);
  if (!backend) return std::unexpected(backend.error());
  TextPostProcessor post_process;
  if (loaded->compile_rules) {
    auto rules = loaded->compile_rules(loaded->config);
    if (!rules) return std::unexpected(std::move(rules.error()));
    post_process = std::move(*rules);
  }
  timings.config_ms = ms_since(config_start);

  // 4. Name and type of the upload from the resolved file.
  std::optional<std::string> file_name;
  if (const std::string last = resolved.filename().string(); !last.empty() && common::is_valid_utf8(last)) {
    file_name = last;
  }
  const auto resolved_extension = extension_of(resolved);
  const std::optional<std::string> content_type =
      resolved_extension ? audio_content_type(*resolved_extension) : std::nullopt;

  // 5. Upload.
  const auto request_start = Clock::now();
  auto reply = backend->transcribe_audio_bytes_json_with_profile(std::move(bytes), file_name, content_type,
                                                                 options.language, options.profile, options.timeout);
  timings.request_ms = ms_since(request_start);
  if (!reply) return std::unexpected(upload_failure(reply.error(), backend->base_url(), options.timeout));

  // 6-9. Text, rules, write-back, output text.
  const auto post_start = Clock::now();
  auto text = server_client::extract_transcription_text(reply->json);
  if (!text) return std::unexpected(text.error());
  std::string processed = std::string(common::trim_whitespace(*text));
  if (post_process) processed = post_process(std::move(processed));
  replace_transcription_text(reply->json, processed);
  std::string output;
  if (options.json) {
    try {
      output = reply->json.dump(2);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(Error("failed serializing transcription response JSON", e.what()));
    }
  } else {
    output = options.output ? processed : server_client::terminal_safe_text(processed);
  }
  timings.postprocess_ms = ms_since(post_start);

  // 10. Output.
  const auto output_start = Clock::now();
  if (options.output) {
    const fs::path target(*options.output);
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(Error("failed creating output directory: " + parent.string(), ec.message()));
    }
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(Error("failed writing output file: " + *options.output, std::strerror(errno)));
    file << output;
    file.flush();
    if (!file) return std::unexpected(Error("failed writing output file: " + *options.output, std::strerror(errno)));
  } else {
    out << output << "\n";
    out.flush();
  }
  timings.output_ms = ms_since(output_start);

  // 11. Profile line, after the output.
  if (options.profile) {
    timings.total_ms = ms_since(verb_start);
    const std::string extension = resolved_extension ? ascii_lower(*resolved_extension) : std::string("unknown");
    print_profile(err, timings, input_bytes, extension, reply->profile);
  }
  return {};
}

std::expected<void, Error> transcribe_file(const TranscribeFileOptions& options, const toml::table& config,
                                           const TextPostProcessor& post_process, std::ostream& out,
                                           std::ostream& err) {
  return transcribe_file(
      options,
      [&]() -> std::expected<TranscribeFileSetup, Error> {
        return TranscribeFileSetup{
            config, [&](const toml::table&) -> std::expected<TextPostProcessor, Error> { return post_process; }};
      },
      out, err);
}

}  // namespace parly::transcribe
