// The arithmetic behind bench-realtime's figures: which weights count against a decoder step and
// an audio token, the floors, the live decode budget, and reading resident memory from the
// kernel's status text.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bench_figures.h"
#include "test_model.h"

namespace parly_tools::bench {
namespace {

TEST(WeightBytes, SplitsTheFileBetweenTheDecoderStepAndTheAudioToken) {
  const std::vector<PlannedTensor> tensors{
      {"decoder.layers.0.attention.wq.weight", "U32", {8, 2}, 64},
      {"decoder.layers.0.attention.wq.scales", "BF16", {8, 1}, 16},
      {"decoder.layers.0.ada_rms_norm_t_cond.ada_down.weight", "BF16", {4, 8}, 64},
      {"decoder.norm.weight", "BF16", {8}, 16},
      {"decoder.tok_embeddings.weight", "U32", {32, 2}, 256},
      {"decoder.tok_embeddings.biases", "BF16", {32, 1}, 64},
      {"encoder.transformer_layers.0.attention.wq.weight", "U32", {8, 2}, 64},
      {"encoder.conv_layers_0_conv.conv.weight", "BF16", {8, 3, 4}, 192},
      {"encoder.audio_language_projection_0.weight", "U32", {8, 4}, 128},
  };
  const WeightBytes b = weight_bytes(tensors);
  // The time-conditioning projections are folded once per model, never read by a step.
  EXPECT_EQ(b.decoder_step, 64u + 16 + 16 + 256 + 64);
  EXPECT_EQ(b.encoder_token, 64u + 192 + 128);
  EXPECT_EQ(b.file_tensors, 64u + 16 + 64 + 16 + 256 + 64 + 64 + 192 + 128);
}

TEST(WeightBytes, RealModelStepReadsMostOfTheFile) {
  TestModelOptions options;
  options.dims = DimsPreset::Real;
  auto planned = plan_test_model_tensors(options);
  ASSERT_TRUE(planned.has_value()) << planned.error().chain();
  const WeightBytes b = weight_bytes(*planned);
  // 26 layers of 3072-wide attention and a 9216-wide feed-forward plus a 131072-row head, at
  // 4.5 bits a weight: about 1.9 GB; the encoder's 32 layers and adapter about 0.57 GB.
  EXPECT_GT(b.decoder_step, 1'800'000'000u);
  EXPECT_LT(b.decoder_step, 2'000'000'000u);
  EXPECT_GT(b.encoder_token, 500'000'000u);
  EXPECT_LT(b.encoder_token, 620'000'000u);
  EXPECT_LT(b.decoder_step + b.encoder_token, b.file_tensors + 1);
}

TEST(EncoderMultiplyAdds, CountsEachMatrixAtItsFramesAndTheAttentionWindow) {
  const std::vector<PlannedTensor> tensors{
      // 4-bit packed: 8 rows of 2 words, 16 inputs each.
      {"encoder.transformer_layers.0.attention.wq.weight", "U32", {8, 2}, 64},
      {"encoder.transformer_layers.0.attention.wq.scales", "BF16", {8, 1}, 16},
      {"encoder.transformer_layers.0.attention_norm.weight", "BF16", {16}, 32},
      {"encoder.conv_layers_0_conv.conv.weight", "BF16", {8, 3, 4}, 192},
      {"encoder.conv_layers_1_conv.conv.weight", "BF16", {8, 3, 8}, 384},
      {"encoder.audio_language_projection_0.weight", "U32", {8, 4}, 128},
      {"decoder.layers.0.attention.wq.weight", "U32", {8, 2}, 64},
  };
  // Four frames per token: the query projection and its attention over 10 keys, the stem's
  // second convolution; eight for the first; one for the adapter.
  const std::uint64_t expected = 8 * 16 * 4 + 2 * 10 * 8 * 4 + 8 * 3 * 8 * 4 + 8 * 3 * 4 * 8 + 8 * 32;
  EXPECT_EQ(encoder_multiply_adds(tensors, 4, 4, 10), expected);
}

TEST(EncoderMultiplyAdds, RealModelIsAboutFourBillionPerToken) {
  TestModelOptions options;
  options.dims = DimsPreset::Real;
  auto planned = plan_test_model_tensors(options);
  ASSERT_TRUE(planned.has_value()) << planned.error().chain();
  // 32 layers of 30.1 million weights at four frames, 0.39 billion of attention over 750 frames,
  // the stem and the adapter.
  const std::uint64_t n = encoder_multiply_adds(*planned, 4, 4, 750);
  EXPECT_GT(n, 4'250'000'000u);
  EXPECT_LT(n, 4'350'000'000u);
}

TEST(EncoderWindowBytes, EveryLayersKeysAndValuesOverTheWindowAsFloat32) {
  const std::vector<PlannedTensor> tensors{
      {"encoder.transformer_layers.0.attention.wk.weight", "U32", {6, 2}, 48},
      {"encoder.transformer_layers.0.attention.wk.scales", "BF16", {6, 1}, 12},
      {"encoder.transformer_layers.0.attention.wv.weight", "U32", {4, 2}, 32},
      {"encoder.transformer_layers.1.attention.wk.weight", "U32", {6, 2}, 48},
      {"encoder.transformer_layers.1.attention.wq.weight", "U32", {8, 2}, 64},
      {"decoder.layers.0.attention.wk.weight", "U32", {6, 2}, 48},
  };
  EXPECT_EQ(encoder_window_bytes(tensors, 10), (6 + 4 + 6) * 10 * 4u);

  TestModelOptions options;
  options.dims = DimsPreset::Real;
  auto planned = plan_test_model_tensors(options);
  ASSERT_TRUE(planned.has_value()) << planned.error().chain();
  // 32 layers of 2048-wide keys and values over 750 frames: about 0.39 GB a commit.
  EXPECT_EQ(encoder_window_bytes(*planned, 750), 32u * 2 * 2048 * 750 * 4);
}

TEST(Floors, FollowTheBandwidth) {
  EXPECT_DOUBLE_EQ(floor_ms(2'000'000'000u, 80.0), 25.0);
  EXPECT_DOUBLE_EQ(floor_ms(0, 80.0), 0.0);
  // No measured bandwidth gives no floor rather than a division by zero.
  EXPECT_DOUBLE_EQ(floor_ms(1'000, 0.0), 0.0);
  EXPECT_EQ(ratio_text(3.0, 0.0), "-");
  EXPECT_EQ(ratio_text(3.0, 2.0), "1.50");
  EXPECT_EQ(fixed(0.125, 1), "0.1");
}

TEST(PartialDecodeBudget, CountsTheTokensPastThePrompt) {
  struct Case {
    std::uint64_t fed, prefix, budget;
  };
  for (const Case c : {Case{0, 39, 0}, Case{34, 39, 0}, Case{39, 39, 0}, Case{40, 39, 1}, Case{424, 39, 385}}) {
    EXPECT_EQ(partial_decode_budget(c.fed, c.prefix), c.budget) << c.fed << " fed, prefix " << c.prefix;
  }
}

TEST(StatusField, ReadsKilobyteLinesByExactName) {
  const std::string status =
      "Name:\tbench-realtime\nVmPeak:\t 4000 kB\nVmHWM:\t    2048 kB\nVmHWMX:\t 9 kB\nThreads:\t17\n";
  EXPECT_EQ(status_field_bytes(status, "VmHWM"), 2048u * 1024);
  EXPECT_EQ(status_field_bytes(status, "Threads"), 17u);
  EXPECT_EQ(status_field_bytes(status, "VmRSS"), std::nullopt);
  EXPECT_EQ(status_field_bytes("VmHWM:\t\n", "VmHWM"), std::nullopt);
  EXPECT_EQ(status_field_bytes("VmHWM:\tlots kB", "VmHWM"), std::nullopt);
}

TEST(ReadBandwidth, MeasuresSomethingForASmallBuffer) {
  // A smoke check of the probe's threading: a few MiB read by two threads gives a positive rate.
  EXPECT_GT(measure_read_bandwidth_gbps(std::size_t{4} << 20, 2, 2), 0.0);
  EXPECT_EQ(measure_read_bandwidth_gbps(4, 2, 1), 0.0);
}

}  // namespace
}  // namespace parly_tools::bench
