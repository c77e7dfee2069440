// The engine against the training tool's own forward pass on the committed small trained model:
// the tool stored, for one held-out recording, its whole-recording decode and the logits of every
// row of that decode. The engine must decode the same ids and give the same logits within float
// tolerance, which pins every convention the two share (front end, padding, stem, encoder,
// adapter, prompt, positions, time conditioning, tied head).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/voxparly/config/model_config.h"
#include "host/voxparly/streaming/commit_state.h"
#include "host/voxparly/types/prompt_tokens.h"
#include "parly_mlx_testing/returning_mlx_errors.h"
#include "tensor/voxparly/audio/log_mel.h"
#include "tensor/voxparly/greedy_support.h"
#include "tensor/voxparly/model.h"
#include "test_runtime.h"

namespace {

namespace fs = std::filesystem;
using voxparly::Stream;
using voxparly::TestRuntime;

using parly_mlx_testing::ReturningMlxErrors;

// The committed model, or the folder PARLY_TRAINED_MODEL_DIR names (the tool's check of a folder
// it has just written).
fs::path model_dir() {
  if (const char* dir = std::getenv("PARLY_TRAINED_MODEL_DIR")) return dir;
  const char* source = std::getenv("PARLY_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tools/models/tiny-trained";
}

std::vector<std::int16_t> read_wav_pcm16(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> pcm;
  if (bytes.size() < 44) return pcm;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    pcm.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
  }
  return pcm;
}

struct Loaded {
  nlohmann::json golden;
  std::vector<std::int16_t> pcm;
  voxparly::audio::LogMelChunk mel;
};

Loaded load_check(const fs::path& dir, std::uint64_t left_pad, std::uint64_t right_pad) {
  Loaded out;
  std::ifstream in(dir / "check" / "golden.json");
  out.golden = nlohmann::json::parse(in);
  out.pcm = read_wav_pcm16(dir / "check" / "golden.wav");
  const auto padded = voxparly::streaming::pad_audio_for_realtime(out.pcm, left_pad, right_pad);
  std::vector<float> samples;
  for (const std::int16_t s : padded) samples.push_back(static_cast<float>(s) / 32767.0f);
  voxparly::audio::RealtimeAudioPreprocessor front;
  out.mel = front.log_mel_spectrogram_step(samples);
  return out;
}

class TrainedModelLogits : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kLeftPad = 8;
  static constexpr std::uint64_t kRightPad = 17;
  static constexpr std::uint64_t kDelay = 6;

  void SetUp() override {
    dir_ = model_dir();
    ASSERT_TRUE(fs::exists(dir_ / "consolidated.safetensors")) << dir_;
    auto summary = voxparly::config::read_model_config_summary(dir_ / "config.json");
    ASSERT_TRUE(summary.has_value());
    summary_ = *summary;
    runtime_ = std::make_unique<TestRuntime>(dir_ / "consolidated.safetensors", dir_ / "config.json",
                                             dir_ / "tekken.json", summary_);
    check_ = load_check(dir_, kLeftPad, kRightPad);
    ASSERT_FALSE(check_.pcm.empty());
  }

  ReturningMlxErrors mlx_errors_;
  fs::path dir_;
  voxparly::ModelConfigSummary summary_;
  std::unique_ptr<TestRuntime> runtime_;
  Loaded check_;
};

TEST_F(TrainedModelLogits, WholeRecordingDecodeGivesTheToolsIds) {
  const auto prompt_u32 = voxparly::types::build_prompt_token_sequence(kLeftPad, kDelay, 1, 32);
  const std::vector<std::int32_t> prompt(prompt_u32.begin(), prompt_u32.end());
  // The server's budget for a whole recording: every audio token with its pads.
  const std::size_t budget = kLeftPad + check_.pcm.size() / 1280 + kRightPad;
  const auto output = runtime_->decode_step(runtime_->state, check_.mel, true, budget, prompt);
  ASSERT_FALSE(output.error.has_value()) << *output.error;
  const auto& generated = runtime_->state.last_generated_token_ids;
  EXPECT_EQ(std::vector<std::int32_t>(generated.begin(), generated.end()),
            check_.golden["generated"].get<std::vector<std::int32_t>>());
  ASSERT_TRUE(output.transcript.has_value());
  std::string text = *output.transcript;
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  EXPECT_EQ(text, check_.golden["transcript"].get<std::string>());
}

TEST_F(TrainedModelLogits, EveryRowOfTheDecodeHasTheToolsLogits) {
  auto stream = Stream::default_for_available_device();
  ASSERT_TRUE(stream.has_value());
  auto encoded = runtime_->encoder_audio_embeddings_arrays_from_mel_values(
      check_.mel.values, check_.mel.values.size(), check_.mel.n_mels, check_.mel.n_frames, 4, *stream);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(encoded->embeddings.shape()[0], check_.golden["audio_rows"].get<int>());
  {
    auto first = encoded->embeddings.astype(parly_mlx::DType::Float32, *stream);
    ASSERT_TRUE(first.has_value());
    auto values = first->to_vec_f32();
    ASSERT_TRUE(values.has_value());
    const auto expected = check_.golden["audio_embedding_row_0"].get<std::vector<float>>();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR((*values)[i], expected[i], 2e-3 + 2e-3 * std::abs(expected[i])) << "column " << i;
    }
  }

  // Teacher-forced: the prompt and the generated ids, each row over its audio row (a trained
  // model ends well inside the right pad, so every row has one).
  auto tokens = check_.golden["tokens"].get<std::vector<std::int32_t>>();
  tokens.resize(std::min(tokens.size(), static_cast<std::size_t>(encoded->embeddings.shape()[0])));
  auto hidden = voxparly::greedy::prefix_rows(*runtime_, tokens, encoded->embeddings, tokens.size(), *stream);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().message();
  parly_mlx::Array h = std::move(*hidden);
  for (std::uint64_t layer = 0; layer < *summary_.n_layers; ++layer) {
    auto out = runtime_->decoder_layer_output_from_hidden_with_cache(
        runtime_->state, layer, h, static_cast<const voxparly::DecoderKvCache*>(nullptr), kDelay, 0, std::nullopt,
        *stream);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    h = std::move(out->first);
  }
  auto norm = runtime_->load_array("decoder.norm.weight");
  ASSERT_TRUE(norm.has_value());
  auto normed = h.rms_norm(*norm, 1e-5f, *stream);
  ASSERT_TRUE(normed.has_value());
  auto head = runtime_->load_quantized_linear("decoder.tok_embeddings");
  ASSERT_TRUE(head.has_value());
  auto logits = head->project(*normed, *stream);
  ASSERT_TRUE(logits.has_value());
  auto as_f32 = logits->astype(parly_mlx::DType::Float32, *stream);
  ASSERT_TRUE(as_f32.has_value());
  auto values = as_f32->to_vec_f32();
  ASSERT_TRUE(values.has_value());
  const auto vocab = static_cast<std::size_t>(logits->shape()[1]);
  ASSERT_EQ(values->size(), tokens.size() * vocab);

  // The rows of the decode: from the prompt's last row, whose output is the first new token
  // (the rows before it are never read).
  const auto argmax = check_.golden["argmax"].get<std::vector<std::int32_t>>();
  const auto rows = check_.golden["rows"].get<std::vector<std::size_t>>();
  ASSERT_FALSE(rows.empty());
  for (std::size_t r = rows.front(); r < tokens.size(); ++r) {
    const float* row = values->data() + r * vocab;
    const auto best = static_cast<std::int32_t>(std::max_element(row, row + vocab) - row);
    EXPECT_EQ(best, argmax[r]) << "row " << r;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= tokens.size()) continue;
    const auto expected = check_.golden["logits"][i].get<std::vector<float>>();
    ASSERT_EQ(expected.size(), vocab);
    const float* row = values->data() + rows[i] * vocab;
    for (std::size_t c = 0; c < vocab; ++c) {
      ASSERT_NEAR(row[c], expected[c], 2e-2 + 2e-3 * std::abs(expected[c])) << "row " << rows[i] << " column " << c;
    }
  }
}

}  // namespace
