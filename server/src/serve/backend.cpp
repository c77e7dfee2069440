// Backend construction and the engine-independent pieces of the speech backend: interface
// defaults, the placeholder backend, prompt building, window floor and sample conversion.
#include "serve/backend.h"

#include <fmt/format.h>

#include "serve/env.h"
#include "serve/knobs.h"
#include "voxparly_backend/config/tekken_prompt.h"
#include "voxparly_backend/types/prompt_tokens.h"

namespace serve {

TranscribeResult RealtimeBackend::transcribe_pcm16_with_options(std::span<const std::int16_t>, std::uint32_t, bool,
                                                                std::size_t, const TranscribeOptions&) {
  return std::unexpected(Error(std::string(kBurnNotImplemented)));
}

TranscribeResult BurnBackend::transcribe_pcm16(std::span<const std::int16_t>, std::uint32_t, bool, std::size_t) {
  return std::unexpected(Error(std::string(kBurnNotImplemented)));
}

TranscribeResult BurnBackend::transcribe_pcm16_with_options(std::span<const std::int16_t>, std::uint32_t, bool,
                                                            std::size_t, const TranscribeOptions&) {
  return std::unexpected(Error(std::string(kBurnNotImplemented)));
}

std::expected<VoxparlySettings, Error> resolve_voxparly_settings(const Cli& cli, const ModelArtifacts& artifacts) {
  namespace config = voxparly_backend::config;
  VoxparlySettings settings;
  std::optional<float> tokenizer_delay;
  if (artifacts.tekken_path) {
    auto info = config::load_tekken_prompt_info(*artifacts.tekken_path);
    if (!info) return std::unexpected(Error(std::move(info.error().message)));
    settings.prompt_token_ids = std::pair{info->bos_id, info->streaming_pad_id};
    if (const auto left = info->streaming_n_left_pad_tokens()) settings.left_pad_tokens = *left;
    tokenizer_delay = info->transcription_delay_ms();
  }
  auto delay = config::resolve_transcription_delay_ms(cli.transcription_delay_ms, tokenizer_delay,
                                                      kDefaultTranscriptionDelayMs);
  if (!delay) return std::unexpected(Error(std::move(delay.error().message)));
  settings.transcription_delay_ms = *delay;
  settings.weights_path = artifacts.runtime_weights_path();
  settings.tokenizer_path = artifacts.tekken_path;
  settings.model_config = artifacts.config_summary;
  if (artifacts.model_dir && artifacts.config_summary) {
    settings.config_path = *artifacts.model_dir / artifacts.config_summary->source_file;
  }
  return settings;
}

std::expected<BuiltBackend, Error> build_backend(const Cli& cli, const ModelArtifacts& artifacts,
                                                 const VoxparlyFactory& voxparly) {
  switch (cli.backend) {
    case BackendChoice::dedazu:
      return std::unexpected(Error("dedazu backend is not available in this build"));
    case BackendChoice::burn: {
      auto delay = voxparly_backend::config::resolve_transcription_delay_ms(cli.transcription_delay_ms, std::nullopt,
                                                                            kDefaultTranscriptionDelayMs);
      if (!delay) return std::unexpected(Error(std::move(delay.error().message)));
      return BuiltBackend{.backend = std::make_unique<BurnBackend>(*delay), .transcription_delay_ms = *delay};
    }
    case BackendChoice::auto_:
    case BackendChoice::voxparly:
      break;
  }
  auto settings = resolve_voxparly_settings(cli, artifacts);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!voxparly) return std::unexpected(Error("voxparly backend is not available in this build"));
  const std::uint32_t delay = settings->transcription_delay_ms;
  auto backend = voxparly(std::move(*settings));
  if (!backend) return std::unexpected(std::move(backend.error()));
  return BuiltBackend{.backend = std::move(*backend), .transcription_delay_ms = delay};
}

std::size_t parse_min_decoder_window_tokens(std::optional<std::string_view> text) {
  if (!text) return kDefaultMinDecoderWindowTokens;
  const auto value = parse_count(*text);
  if (!value || *value == 0 || *value > std::numeric_limits<std::size_t>::max()) {
    return kDefaultMinDecoderWindowTokens;
  }
  return static_cast<std::size_t>(*value);
}

std::size_t min_decoder_window_tokens() {
  const auto text = env_text(kMinDecoderWindowVariable);
  return parse_min_decoder_window_tokens(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::optional<std::size_t> effective_decoder_window(std::optional<std::size_t> requested, std::size_t minimum) {
  if (!requested) return std::nullopt;
  return std::max(*requested, minimum);
}

std::vector<float> pcm16_to_f32(std::span<const std::int16_t> pcm) {
  std::vector<float> out;
  out.reserve(pcm.size());
  for (const std::int16_t s : pcm) out.push_back(static_cast<float>(s) / 32767.0f);
  return out;
}

std::expected<std::vector<std::int32_t>, Error> prompt_token_sequence(
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& ids, std::size_t left_pad_tokens,
    std::size_t delay_tokens) {
  if (!ids) return std::unexpected(Error("voxparly backend requires prompt token ids"));
  const auto sequence =
      voxparly_backend::types::build_prompt_token_sequence(left_pad_tokens, delay_tokens, ids->first, ids->second);
  std::vector<std::int32_t> out;
  out.reserve(sequence.size());
  for (const std::uint32_t id : sequence) {
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(Error(fmt::format("voxparly prompt token id out of range: {}", id)));
    }
    out.push_back(static_cast<std::int32_t>(id));
  }
  return out;
}

}  // namespace serve
