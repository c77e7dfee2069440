// Backend construction and the engine-independent pieces of the speech backend: interface
// defaults, the placeholder backend, the fixed facts and the decoder window floor.
#include "serve/backend.h"

#include <fmt/format.h>

#include "common/try.h"
#include "host/voxparly/config/tekken_prompt.h"
#include "serve/env.h"
#include "serve/knobs.h"

namespace serve {

namespace {

// Turns the start options and the resolved model artifacts into one backend. planned_backend picks
// the name and delay and refuses a bad choice; build_backend runs that same plan first and
// constructs afterwards, so the two cannot disagree about what is allowed. The engine path gets
// its inputs from resolve_voxparly_settings, which means tokenizer and delay errors surface before
// the factory is called. The decoder window functions stand apart from this: they read a floor and
// apply it to a requested window.
Error not_implemented() {
  return Error(std::string(kPlaceholderRefusal));
}

}  // namespace

// Each of the four default verbs below gets its error here through virtual dispatch, so a subclass
// that overrides this one method changes the refusal of all of them.
Error RealtimeBackend::unavailable() const {
  return not_implemented();
}

std::expected<void, Error> RealtimeBackend::append_audio(StreamId, std::span<const std::int16_t>) {
  return std::unexpected(unavailable());
}

TranscribeResult RealtimeBackend::decode_partial(StreamId, std::size_t, std::optional<std::size_t>) {
  return std::unexpected(unavailable());
}

TranscribeResult RealtimeBackend::decode_final(StreamId, std::size_t, std::optional<std::size_t>) {
  return std::unexpected(unavailable());
}

TranscribeResult RealtimeBackend::transcribe_recording(StreamId, std::span<const std::int16_t>, std::size_t,
                                                       const CancelFlag*) {
  return std::unexpected(unavailable());
}

Error PendingModelBackend::unavailable() const {
  // The reason is asked for at each refusal, not stored, so the text may change between calls.
  // Calling an empty std::function would throw, hence the fixed sentence.
  return Error(why_ ? why_() : std::string("the model is not ready yet"));
}

BackendFacts backend_facts(const RealtimeBackend& backend) {
  BackendFacts facts;
  // name() returns a view that may point into the backend; the copy lets the facts outlive it.
  facts.name = std::string(backend.name());
  facts.left_pad_tokens = backend.left_pad_tokens();
  facts.right_pad_tokens = backend.right_pad_tokens();
  facts.prompt_prefix_len = backend.prompt_prefix_len();
  facts.wants_realtime_ingest = backend.wants_realtime_ingest();
  facts.runs_model_folder = backend.runs_model_folder();
  // The pair is a local copy, so its halves can be moved out. Both fields are set together or both
  // stay absent.
  if (auto target = backend.cpu_target()) {
    facts.cpu_target = std::move(target->first);
    facts.kernel_instruction_set = std::move(target->second);
  }
  return facts;
}

std::expected<VoxparlySettings, Error> resolve_voxparly_settings(const BackendSettings& options,
                                                                 const ModelArtifacts& artifacts) {
  namespace config = voxparly::config;
  VoxparlySettings settings;
  std::optional<float> tokenizer_delay;
  if (artifacts.tekken_path) {
    auto info = config::load_tekken_prompt_info(*artifacts.tekken_path);
    // A tokenizer file that cannot be used counts as the model's failure, so the error's kind is
    // replaced. A delay error further down keeps the kind it came with.
    if (!info) return std::unexpected(std::move(info.error()).as(parly::common::ErrorKind::model_unusable));
    settings.prompt_token_ids = std::pair{info->bos_id, info->streaming_pad_id};
    // A tokenizer that names no left padding leaves the default of 32 tokens in place.
    if (const auto left = info->streaming_n_left_pad_tokens()) settings.left_pad_tokens = *left;
    tokenizer_delay = info->transcription_delay_ms();
  }
  // With no delay in the options the tokenizer's applies, and with neither the result is 480 ms,
  // which delay_tokens() turns into 480 / 80 = 6 tokens.
  auto delay = config::resolve_transcription_delay_ms(options.transcription_delay_ms, tokenizer_delay,
                                                      kDefaultTranscriptionDelayMs);
  if (!delay) return std::unexpected(std::move(delay.error()));
  settings.transcription_delay_ms = *delay;
  settings.weights_path = artifacts.runtime_weights_path();
  settings.tokenizer_path = artifacts.tekken_path;
  settings.model_config = artifacts.config_summary;
  // The summary holds the name of the file it came from, so the full path needs the folder as
  // well; with either one absent config_path stays empty.
  if (artifacts.model_dir && artifacts.config_summary) {
    settings.config_path = *artifacts.model_dir / artifacts.config_summary->source_file;
  }
  return settings;
}

std::expected<std::pair<std::string, std::uint32_t>, Error> planned_backend(const BackendSettings& options,
                                                                            const ModelArtifacts& artifacts,
                                                                            const VoxparlyFactory& voxparly) {
  switch (options.backend) {
    case BackendChoice::dedazu:
      return std::unexpected(Error("dedazu backend is not available in this build"));
    case BackendChoice::placeholder: {
      // The placeholder reads no tokenizer, so only the option or the default can decide its
      // delay.
      auto delay = voxparly::config::resolve_transcription_delay_ms(options.transcription_delay_ms, std::nullopt,
                                                                    kDefaultTranscriptionDelayMs);
      if (!delay) return std::unexpected(std::move(delay.error()));
      return std::pair<std::string, std::uint32_t>{"burn", *delay};
    }
    // "auto" takes the engine path and does not fall back to the placeholder: without a factory it
    // fails just as "voxparly" does.
    case BackendChoice::auto_:
    case BackendChoice::voxparly:
      break;
  }
  // Settings are resolved before the factory is checked, so a bad tokenizer or delay is reported
  // even by a program built without the engine.
  PARLY_TRY(settings, resolve_voxparly_settings(options, artifacts));
  if (!voxparly) return std::unexpected(Error("voxparly backend is not available in this build"));
  return std::pair<std::string, std::uint32_t>{"voxparly", settings->transcription_delay_ms};
}

std::expected<BuiltBackend, Error> build_backend(const BackendSettings& options, const ModelArtifacts& artifacts,
                                                 const VoxparlyFactory& voxparly) {
  PARLY_TRY(planned, planned_backend(options, artifacts, voxparly));
  const auto& [name, delay] = *planned;
  // This name is the plan's only sign that the placeholder was chosen, so it must stay equal to
  // the one planned_backend returns.
  if (name == "burn")
    return BuiltBackend{.backend = std::make_unique<PlaceholderBackend>(delay), .transcription_delay_ms = delay};
  // The plan hands back only a name and a delay, so the full settings are resolved again here,
  // tokenizer file included.
  PARLY_TRY(settings, resolve_voxparly_settings(options, artifacts));
  auto backend = voxparly(std::move(*settings));
  // The engine failing on the model's files is the model's failure.
  if (!backend) return std::unexpected(std::move(backend.error()).as(parly::common::ErrorKind::model_unusable));
  return BuiltBackend{.backend = std::move(*backend), .transcription_delay_ms = delay};
}

std::size_t parse_min_decoder_window_tokens(std::optional<std::string_view> text) {
  if (!text) return kDefaultMinDecoderWindowTokens;
  const auto value = parse_count(*text);
  // Zero would mean no floor at all, so it counts as unset. The upper bound protects the cast
  // below from cutting off a count too large for size_t.
  if (!value || *value == 0 || *value > std::numeric_limits<std::size_t>::max()) {
    return kDefaultMinDecoderWindowTokens;
  }
  return static_cast<std::size_t>(*value);
}

std::size_t min_decoder_window_tokens() {
  const auto text = switch_text(server_switch(kMinDecoderWindowVariable));
  // The view points at what `text` holds, so `text` has to stay a named local until the parse
  // returns.
  return parse_min_decoder_window_tokens(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::optional<std::size_t> effective_decoder_window(std::optional<std::size_t> requested, std::size_t minimum) {
  // No request stays no request, which leaves the engine's default in force. With a floor of 384,
  // a request for 100 becomes 384 and one for 1000 stays 1000.
  if (!requested) return std::nullopt;
  return std::max(*requested, minimum);
}

}  // namespace serve
