// Shared pieces of the decode and streaming tests: generated tiny models written once per test
// suite, a synthetic recording, its log-mel as one buffer or as a stream of chunks, the model's
// realtime prompt, and fixed switch sets for the decode modes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/voxparly/config/tekken_prompt.h"
#include "host/voxparly/streaming/commit_state.h"
#include "host/voxparly/switches/engine_switches.h"
#include "host/voxparly/types/prompt_tokens.h"
#include "runtime_test_support.h"
#include "tensor/voxparly/audio/log_mel.h"

namespace voxparly::stream_tests {

using runtime_tests::TinyModel;

inline constexpr std::uint64_t kLeftPadTokens = 32;
inline constexpr std::uint64_t kRightPadTokens = 17;
inline constexpr std::uint64_t kDelayTokens = 6;  // 480 ms, the generator's default
inline constexpr std::size_t kSamplesPerToken = 1280;

struct ModelSpec {
  parly_tools::QuantMode quant = parly_tools::QuantMode::Q4;
  parly_tools::WeightsMode weights = parly_tools::WeightsMode::Random;
  std::uint32_t eos_rank = 2;
  std::uint64_t seed = 7;
};

// A model folder under the test temporary directory, removed when dropped.
class GeneratedModel {
 public:
  GeneratedModel(const std::string& name, const ModelSpec& spec) : folder_("parly_decode_" + name + "_") {
    parly_tools::TestModelOptions options;
    options.seed = spec.seed;
    options.quant = spec.quant;
    options.weights = spec.weights;
    options.eos_rank = spec.eos_rank;
    options.threads = 2;
    model_ = runtime_tests::write_tiny_model(folder_.path() / "model", options);
    auto info = config::load_tekken_prompt_info(model_.tokenizer);
    if (!info) {
      ADD_FAILURE() << info.error().message();
      return;
    }
    bos_ = static_cast<std::int32_t>(info->bos_id);
    pad_ = static_cast<std::int32_t>(info->streaming_pad_id);
    eos_ = static_cast<std::int32_t>(spec.eos_rank);
  }
  GeneratedModel(const GeneratedModel&) = delete;
  GeneratedModel& operator=(const GeneratedModel&) = delete;

  const TinyModel& model() const { return model_; }
  std::int32_t bos() const { return bos_; }
  std::int32_t pad() const { return pad_; }
  std::int32_t eos() const { return eos_; }

  // "<s>", the left pads and the delay pads, as the server builds it.
  std::vector<std::int32_t> prompt() const {
    std::vector<std::int32_t> out;
    for (const std::uint32_t id : types::build_prompt_token_sequence(
             kLeftPadTokens, kDelayTokens, static_cast<std::uint32_t>(bos_), static_cast<std::uint32_t>(pad_))) {
      out.push_back(static_cast<std::int32_t>(id));
    }
    return out;
  }

  std::unique_ptr<TestRuntime> runtime() const { return runtime_tests::runtime_for(model_); }

 private:
  runtime_tests::TempFolder folder_;
  TinyModel model_;
  std::int32_t bos_ = 1;
  std::int32_t pad_ = 32;
  std::int32_t eos_ = 2;
};

// One model per name for the whole test program: generating is cheap but not free, and the
// folders go away when the program ends.
inline const GeneratedModel& shared_model(const std::string& name, const ModelSpec& spec) {
  static std::map<std::string, std::unique_ptr<GeneratedModel>> models;
  auto& slot = models[name];
  if (!slot) slot = std::make_unique<GeneratedModel>(name, spec);
  return *slot;
}

// Rows [0, rows) of a [A, D] array.
inline Array first_rows(const Array& audio, std::int32_t rows) {
  const std::vector<std::int32_t> shape = audio.shape();
  const std::int32_t start[] = {0, 0};
  const std::int32_t stop[] = {rows, shape[1]};
  const std::int32_t strides[] = {1, 1};
  auto cut = audio.slice(start, stop, strides, Stream::default_cpu());
  EXPECT_TRUE(cut.has_value());
  auto c = cut->contiguous(false, Stream::default_cpu());
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Speech-like test audio: a few gliding tones whose loudness rises and falls, so the encoder sees
// frames that differ from each other and from the silent pads.
inline std::vector<std::int16_t> test_recording(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  constexpr double kRate = 16000.0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
    const double tone = std::sin(2.0 * M_PI * (220.0 + 400.0 * t) * t) + 0.5 * std::sin(2.0 * M_PI * 1330.0 * t);
    out[i] = static_cast<std::int16_t>(std::lround(9000.0 * envelope * tone));
  }
  return out;
}

// The recording as the stream sees it: left pad, whole tokens, right pad.
inline std::vector<std::int16_t> padded_recording(std::size_t samples) {
  const std::vector<std::int16_t> raw = test_recording(samples);
  return streaming::pad_audio_for_realtime(raw, kLeftPadTokens, kRightPadTokens);
}

inline std::vector<float> scaled(std::span<const std::int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32767.0F);
  return out;
}

inline audio::LogMelChunk whole_mel(std::span<const std::int16_t> samples) {
  audio::RealtimeAudioPreprocessor front_end;
  return front_end.log_mel_spectrogram_step(scaled(samples));
}

// The log-mel of consecutive pieces of `tokens_per_chunk` audio tokens, through one front end.
inline std::vector<audio::LogMelChunk> streamed_mel(std::span<const std::int16_t> samples,
                                                    std::size_t tokens_per_chunk) {
  audio::RealtimeAudioPreprocessor front_end;
  std::vector<audio::LogMelChunk> chunks;
  const std::size_t step = tokens_per_chunk * kSamplesPerToken;
  for (std::size_t at = 0; at < samples.size(); at += step) {
    const std::size_t n = std::min(step, samples.size() - at);
    chunks.push_back(front_end.log_mel_spectrogram_step(scaled(samples.subspan(at, n))));
  }
  return chunks;
}

// Audio tokens of a padded recording, and the budget that decodes one token per audio row.
inline std::size_t audio_tokens(std::span<const std::int16_t> padded) {
  return padded.size() / kSamplesPerToken;
}

// Fixed switch values: the defaults of the engine, with the decode-mode switches as given.
inline switches::EngineSwitchValues default_switch_values() {
  return switches::EngineSwitchValues{};
}

}  // namespace voxparly::stream_tests
