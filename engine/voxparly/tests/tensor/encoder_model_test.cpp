// The audio encoder on generated tiny models in both weight forms: the whole-buffer encoder's
// shapes, stacking, causality and input checks, and the streaming layer against a whole sequence,
// inside and beyond its sliding window.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.h"

namespace voxparly::encoder_tests {
namespace {

using parly_tools::QuantMode;
using runtime_tests::EnvGuard;

// bfloat16 activations through 32 layers: chunked and whole computations may round differently.
constexpr float kRounding = 2e-2f;

class EncoderModelTest : public ::testing::TestWithParam<QuantMode> {
 protected:
  void SetUp() override { runtime_ = runtime_tests::runtime_for(TinyModels::get(GetParam())); }

  Result<EncoderAudioEmbeddingsArrays> encode(const audio::LogMelChunk& mel) {
    return runtime_->encoder_audio_embeddings_arrays_from_mel_values(mel.values, mel.values.size(), mel.n_mels,
                                                                     mel.n_frames, 4, stream_);
  }

  std::unique_ptr<TestRuntime> runtime_;
  Stream stream_ = device_stream();
};

TEST_P(EncoderModelTest, WholeBufferShapesFollowTheFrameCount) {
  struct Case {
    std::size_t mel_frames;
    std::int32_t encoder_frames;
    std::size_t tokens;
  };
  // The stride-2 stem gives floor(frames / 2) rows; groups of 4 rows make a token.
  const Case cases[] = {{16, 8, 2}, {15, 7, 1}, {17, 8, 2}, {8, 4, 1}, {40, 20, 5}};
  const std::int32_t width = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mel_frames);
    auto encoded = encode(mel_input(c.mel_frames));
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    const auto n = static_cast<std::int32_t>(c.tokens);
    EXPECT_EQ(encoded->hidden_shape, (std::vector<std::int32_t>{c.encoder_frames, width}));
    EXPECT_EQ(encoded->layer_count, 32u);
    EXPECT_EQ(encoded->token_count, c.tokens);
    EXPECT_EQ(encoded->normalized_hidden.shape(), (std::vector<std::int32_t>{c.encoder_frames, width}));
    EXPECT_EQ(encoded->stacked_frames.shape(), (std::vector<std::int32_t>{n, 4 * width}));
    EXPECT_EQ(encoded->embeddings.shape(), (std::vector<std::int32_t>{n, 64}));
  }
}

TEST_P(EncoderModelTest, StackedRowsHoldFourConsecutiveFramesAndDropTheRest) {
  auto encoded = encode(mel_input(22));  // 11 encoder frames: 2 groups, 3 rows dropped
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  const auto normalized = host_values(encoded->normalized_hidden);
  const auto stacked = host_values(encoded->stacked_frames);
  ASSERT_EQ(normalized.size(), 11u * 64u);
  ASSERT_EQ(stacked.size(), 2u * 256u);
  for (std::size_t i = 0; i < stacked.size(); ++i) {
    ASSERT_EQ(stacked[i], normalized[i]) << "element " << i;
  }
}

TEST_P(EncoderModelTest, EarlierTokensDoNotDependOnLaterAudio) {
  const auto mel = mel_input(48);
  auto whole = encode(mel);
  auto prefix = encode(mel_frames(mel, 0, 16));
  ASSERT_TRUE(whole && prefix);
  auto whole_rows = host_values(whole->embeddings);
  const auto prefix_rows = host_values(prefix->embeddings);
  whole_rows.resize(prefix_rows.size());
  EXPECT_LE(relative_difference(prefix_rows, whole_rows), kRounding);
}

TEST_P(EncoderModelTest, TooFewFramesForATokenFail) {
  // 7 frames give 3 encoder frames; a single frame gives the stride-2 kernel too little input.
  for (const std::size_t frames : {7u, 2u, 1u}) {
    SCOPED_TRACE(frames);
    auto encoded = encode(mel_input(frames));
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().message(), "encoder audio embedding probe produced zero audio tokens");
  }
}

TEST(EncoderInputChecks, MessagesTable) {
  // The checks come before any weight is needed, so a runtime without weights serves.
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const Stream stream = device_stream();
  const std::vector<float> values(256, 0.5f);
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    std::size_t span_size, count, bins, frames, downsample;
    const char* error;
  };
  const Case cases[] = {
      {"downsample zero", 256, 256, 128, 2, 0,
       "encoder audio embedding probe requires nonzero layer_count and downsample"},
      {"downsample checked first", 0, 0, 0, 0, 0,
       "encoder audio embedding probe requires nonzero layer_count and downsample"},
      {"no bands", 0, 0, 0, 2, 4, "encoder conv probe requires non-empty mel input"},
      {"no frames", 0, 0, 128, 0, 4, "encoder conv probe requires non-empty mel input"},
      {"shape overflow", 256, 256, kHuge, 2, 4, "encoder mel shape overflow"},
      {"count mismatch", 10, 10, 128, 2, 4, "encoder mel value count mismatch: got 10, expected 256"},
      // The count agrees with the shape but the values are fewer: nothing is read past them.
      {"values shorter than the count", 100, 256, 128, 2, 4, "encoder mel value count mismatch: got 100, expected 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = runtime.encoder_audio_embeddings_arrays_from_mel_values(
        std::span(values).first(c.span_size), c.count, c.bins, c.frames, c.downsample, stream);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().message(), c.error);
  }
}

// ---- Streaming layer ----

Array hidden_rows(std::int32_t rows, std::uint32_t seed) {
  const auto mel = mel_input(static_cast<std::size_t>(rows), seed, 64);
  const std::int32_t shape[] = {rows, 64};
  return std::move(*Array::from_f32_slice(mel.values, shape));
}

Array row_slice(const Array& a, std::int32_t from, std::int32_t to, const Stream& stream) {
  const std::int32_t start[] = {from, 0};
  const std::int32_t stop[] = {to, a.shape()[1]};
  const std::int32_t strides[] = {1, 1};
  return std::move(*a.slice(start, stop, strides, stream));
}

class StreamingLayerTest : public EncoderModelTest {
 protected:
  // Layer 0's output for the whole hidden sequence, fed in chunks of the given sizes to a fresh
  // stream (one chunk: the whole sequence at once).
  std::vector<float> layer_output(const Array& hidden, const std::vector<std::int32_t>& chunks) {
    runtime_->reset_realtime_state(runtime_->state);
    runtime_->state.encoder_caches.resize(32);
    std::vector<float> out;
    std::int32_t at = 0;
    for (const std::int32_t n : chunks) {
      auto chunk = row_slice(hidden, at, at + n, stream_);
      auto y = runtime_->streaming_encoder_layer_output_from_hidden(runtime_->state, 0, chunk, stream_);
      EXPECT_TRUE(y.has_value()) << y.error().message();
      if (!y) return {};
      const auto rows = host_values(*y);
      out.insert(out.end(), rows.begin(), rows.end());
      at += n;
    }
    return out;
  }
};

TEST_P(StreamingLayerTest, ChunksMatchTheWholeSequence) {
  struct Case {
    const char* name;
    std::optional<std::string> window;  // the window variable; unset gives 240
    std::uint64_t want_length;
    std::uint64_t want_offset;
  };
  const Case cases[] = {
      {"inside the window", std::nullopt, 24, 0},
      // The whole sequence then runs with the sliding mask, the chunks with the trimmed cache.
      {"beyond a window of 6", "6", 6, 18},
      {"window of one", "1", 1, 23},
  };
  const Array hidden = hidden_rows(24, 3);
  const std::vector<std::vector<std::int32_t>> splits = {{5, 1, 8, 10}, {1, 1, 1, 21}, {12, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env("PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", c.window);
    const auto whole = layer_output(hidden, {24});
    ASSERT_EQ(whole.size(), 24u * 64u);
    for (const auto& split : splits) {
      SCOPED_TRACE(::testing::PrintToString(split));
      const auto chunked = layer_output(hidden, split);
      EXPECT_LE(relative_difference(chunked, whole), kRounding);
      const auto& cache = runtime_->state.encoder_caches[0];
      EXPECT_EQ(cache.length, c.want_length);
      EXPECT_EQ(cache.offset, c.want_offset);
      ASSERT_TRUE(cache.keys.has_value());
      EXPECT_EQ(cache.keys->shape()[2], static_cast<std::int32_t>(c.want_length));
    }
  }
}

// The cache lives in a store that later chunks write behind the held positions and replace once
// full. Neither may change what an earlier view of the cache holds, and a second cache sharing the
// store (as a copy of the state would) must go on to the same rows as the stream it came from.
TEST_P(StreamingLayerTest, EarlierCacheViewsAndSharedStoresStayIntact) {
  EnvGuard env("PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", "6");
  runtime_->reset_realtime_state(runtime_->state);
  auto& caches = runtime_->state.encoder_caches;
  caches.resize(32);
  constexpr std::int32_t kChunk = 4;
  constexpr std::int32_t kChunks = 30;  // 120 positions: past what one store holds
  const Array hidden = hidden_rows(kChunk * kChunks, 9);
  auto run_chunk = [&](std::int32_t i) {
    auto y = runtime_->streaming_encoder_layer_output_from_hidden(
        runtime_->state, 0, row_slice(hidden, i * kChunk, (i + 1) * kChunk, stream_), stream_);
    EXPECT_TRUE(y.has_value()) << y.error().message();
    return y ? host_values(*y) : std::vector<float>{};
  };
  auto share = [](const EncoderKvCache& c) {
    EncoderKvCache out;
    out.keys = *c.keys->try_clone();
    out.values = *c.values->try_clone();
    out.length = c.length;
    out.offset = c.offset;
    out.store = c.store;
    return out;
  };

  std::optional<EncoderKvCache> kept;
  std::vector<float> kept_keys;
  std::vector<std::vector<float>> rows;
  for (std::int32_t i = 0; i < kChunks; ++i) {
    rows.push_back(run_chunk(i));
    if (i == 2) {
      ASSERT_TRUE(caches[0].keys.has_value());
      kept = share(caches[0]);
      kept_keys = host_values(*kept->keys);
    }
  }
  EXPECT_NE(caches[0].store, nullptr);
  EXPECT_NE(caches[0].store, kept->store);
  EXPECT_EQ(caches[0].length, 6u);
  EXPECT_EQ(caches[0].offset, static_cast<std::uint64_t>(kChunk * kChunks - 6));
  EXPECT_EQ(host_values(*kept->keys), kept_keys);

  caches[0] = share(*kept);
  for (std::int32_t i = 3; i < kChunks; ++i)
    EXPECT_EQ(run_chunk(i), rows[static_cast<std::size_t>(i)]) << "chunk " << i;
  EXPECT_EQ(host_values(*kept->keys), kept_keys);
}

TEST_P(StreamingLayerTest, AWindowLimitsAttentionToRecentFrames) {
  const Array hidden = hidden_rows(24, 5);
  const auto full = layer_output(hidden, {24});
  EnvGuard env("PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", "4");
  const auto windowed = layer_output(hidden, {24});
  ASSERT_EQ(full.size(), windowed.size());
  // The first four frames see the same keys either way; later frames see fewer.
  const std::size_t row = 64;
  const std::vector<float> head_full(full.begin(), full.begin() + 4 * row);
  const std::vector<float> head_windowed(windowed.begin(), windowed.begin() + 4 * row);
  EXPECT_LE(relative_difference(head_windowed, head_full), kRounding);
  const std::vector<float> tail_full(full.end() - static_cast<std::ptrdiff_t>(row), full.end());
  const std::vector<float> tail_windowed(windowed.end() - static_cast<std::ptrdiff_t>(row), windowed.end());
  EXPECT_GT(relative_difference(tail_windowed, tail_full), 1e-3f);
}

TEST_P(StreamingLayerTest, RefusesBadInputAndMissingCacheSlots) {
  runtime_->reset_realtime_state(runtime_->state);
  auto no_slot = runtime_->streaming_encoder_layer_output_from_hidden(runtime_->state, 3, hidden_rows(4, 1), stream_);
  ASSERT_FALSE(no_slot.has_value());
  EXPECT_EQ(no_slot.error().message(), "streaming encoder cache slot missing at layer-3");

  runtime_->state.encoder_caches.resize(32);
  const std::int32_t shape3[] = {1, 4, 64};
  auto three_d = hidden_rows(4, 1).reshape(shape3, stream_);
  ASSERT_TRUE(three_d.has_value());
  auto bad = runtime_->streaming_encoder_layer_output_from_hidden(runtime_->state, 0, *three_d, stream_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "streaming encoder hidden shape mismatch: [1, 4, 64]");
  EXPECT_FALSE(runtime_->state.encoder_caches[0].keys.has_value());
}

TEST_P(StreamingLayerTest, ACacheThatIsNotFourDimensionalIsRefused) {
  runtime_->reset_realtime_state(runtime_->state);
  auto& caches = runtime_->state.encoder_caches;
  caches.resize(32);
  caches[0].keys = hidden_rows(3, 1);
  caches[0].values = hidden_rows(3, 2);
  caches[0].length = 3;
  auto out = runtime_->streaming_encoder_layer_output_from_hidden(runtime_->state, 0, hidden_rows(2, 1), stream_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "encoder kv cache shape mismatch: [3, 64]");
  EXPECT_EQ(caches[0].length, 3u);
}

INSTANTIATE_TEST_SUITE_P(BothWeightForms, EncoderModelTest, ::testing::Values(QuantMode::Q4, QuantMode::Mxfp8),
                         [](const auto& info) { return std::string(quant_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(BothWeightForms, StreamingLayerTest, ::testing::Values(QuantMode::Q4, QuantMode::Mxfp8),
                         [](const auto& info) { return std::string(quant_name(info.param)); });

}  // namespace
}  // namespace voxparly::encoder_tests
