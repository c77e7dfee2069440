// `transcribe file`: the batch road. Checks the file locally, uploads it to the server's
// transcription route, runs the dictation rules over the returned text, writes the text back into
// the reply, and prints the text or the reply (to standard output or a file), with an optional
// line of client and server timings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "common/error.h"
#include "server_client/server_client.h"

namespace parly::transcribe {

using parly::common::Error;

struct TranscribeFileOptions {
  std::string path;
  bool json = false;
  std::optional<std::string> output;
  std::optional<std::string> language;
  bool profile = false;
  // The bound of the whole upload (connect, send, reply).
  std::chrono::milliseconds timeout = server_client::kUploadTimeout;
};

// The dictation rules applied to the trimmed transcript.
using TextPostProcessor = std::function<std::string(std::string)>;

// Compiles the dictation rules of a configuration; called only once the server client is built, so a
// server-settings error is reported before a dictation-rule error.
using TextPostProcessorCompiler = std::function<std::expected<TextPostProcessor, Error>(const toml::table&)>;

// What the verb loads once the file checked out: the configuration and how to compile its rules
// (no compiler: no rules).
struct TranscribeFileSetup {
  toml::table config;
  TextPostProcessorCompiler compile_rules;
};
using TranscribeFileSetupLoader = std::function<std::expected<TranscribeFileSetup, Error>()>;

// The setup is loaded after the file's checks and read, so a bad path is reported first.
std::expected<void, Error> transcribe_file(const TranscribeFileOptions& options, const TranscribeFileSetupLoader& setup,
                                           std::ostream& out, std::ostream& err);
// The same with a configuration and rules already at hand.
std::expected<void, Error> transcribe_file(const TranscribeFileOptions& options, const toml::table& config,
                                           const TextPostProcessor& post_process, std::ostream& out, std::ostream& err);

// What a failed upload to `base_url` tells the user, by the failure's kind: nothing listening
// (start Parly), no answer within the bound, a closed connection, an answer that is not HTTP, a
// reply over a size bound; any other failure as it came. Pure.
Error upload_failure(const Error& error, std::string_view base_url, std::chrono::milliseconds timeout);

// Puts the processed text where the transcript came from (see the write-back order in the .cpp).
void replace_transcription_text(nlohmann::ordered_json& reply, const std::string& text);

// The content type for a file extension (compared after ASCII lower-casing), none when unsupported.
std::optional<std::string> audio_content_type(std::string_view extension);

struct FileTranscriptionTimings {
  std::uint64_t total_ms = 0;
  std::uint64_t validate_ms = 0;
  std::uint64_t read_ms = 0;
  std::uint64_t config_ms = 0;
  std::uint64_t request_ms = 0;
  std::uint64_t postprocess_ms = 0;
  std::uint64_t output_ms = 0;
};

// One "parly profile file ..." line.
void print_profile(std::ostream& err, const FileTranscriptionTimings& timings, std::uint64_t input_bytes,
                   const std::string& extension,
                   const std::optional<server_client::TranscriptionRequestProfile>& server);

}  // namespace parly::transcribe
