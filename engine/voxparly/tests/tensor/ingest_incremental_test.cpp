// The incremental realtime ingest on generated tiny models: any chunking of a stream, down to single
// mel frames, gives the embeddings of one call and of the whole-buffer encoder; the carries between
// chunks; the checks and their messages; and the stream state a reset clears.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.h"

namespace voxparly::encoder_tests {
namespace {

using parly_tools::QuantMode;
using runtime_tests::EnvGuard;

// Comparisons with the whole-buffer encoder allow for rounding; a chunked stream must reproduce
// one call exactly, as every row is reduced in the same order however many rows run together.
constexpr float kRounding = 2e-2f;

class IngestIncrementalTest : public ::testing::TestWithParam<QuantMode> {
 protected:
  // Each test gets a new runtime, and so an empty stream, for the weight form it is run with.
  void SetUp() override { runtime_ = runtime_tests::runtime_for(TinyModels::get(GetParam())); }

  // Feeds the stream in chunks of the given frame counts; every chunk must be accepted.
  void ingest(const audio::LogMelChunk& mel, const std::vector<std::size_t>& chunks) {
    std::size_t at = 0;
    for (const std::size_t n : chunks) {
      auto done = runtime_->ingest_realtime_mel_chunk(runtime_->state, mel_frames(mel, at, at + n));
      // Fatal gtest assertions need a function returning void, so this helper hands nothing back
      // and ingest_fresh reads the store afterwards.
      ASSERT_TRUE(done.has_value()) << "chunk at " << at << ": " << done.error().message();
      at += n;
    }
    // Guards the tables themselves: the chunk sizes must add up to the whole input, as in 3 + 13 +
    // 1 + 20 + 3 = 40. A wrong list would otherwise look like a fault of the ingest.
    ASSERT_EQ(at, mel.n_frames);
  }

  // The reset comes first because an ingest continues the current stream. Without it the rows of
  // the previous case would stay in the store and its carries would change the new rows.
  std::vector<float> ingest_fresh(const audio::LogMelChunk& mel, const std::vector<std::size_t>& chunks) {
    runtime_->reset_realtime_state(runtime_->state);
    ingest(mel, chunks);
    return stored_embeddings(*runtime_);
  }

  const RuntimeDecodeState& state() const { return runtime_->state; }

  switches::ScopedEngineSwitches switches_{ingest_switches(/*incremental=*/true)};
  std::unique_ptr<TestRuntime> runtime_;
};

// The arguments are in the opposite order to the vector constructor: repeated(8, 5) is five chunks
// of 8 frames.
std::vector<std::size_t> repeated(std::size_t size, std::size_t count) {
  return std::vector<std::size_t>(count, size);
}

TEST_P(IngestIncrementalTest, AnyChunkingGivesTheEmbeddingsOfOneCall) {
  const auto mel = mel_input(40);  // 5 audio tokens
  const auto one_call = ingest_fresh(mel, {40});
  ASSERT_EQ(one_call.size(), 5u * 64u);
  // If the model gave only zeros, every chunking would agree with every other and the comparisons
  // below would prove nothing.
  ASSERT_GT(max_abs(one_call), 0.0f);

  // The whole-buffer encoder agrees while the stream fits the sliding window.
  const Stream stream = device_stream();
  // This call takes the full buffer at once and keeps no carries, so it is an independent
  // reference for the one-call stream. The chunked runs are then compared with that stream and not
  // with this buffer, which allows a tolerance of zero.
  auto whole = runtime_->encoder_audio_embeddings_arrays_from_mel_values(mel.values, mel.values.size(), mel.n_mels,
                                                                         mel.n_frames, 4, stream);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_LE(relative_difference(one_call, host_values(whole->embeddings)), kRounding);

  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
  };
  // The splits fall inside a group of 8 mel frames as well as on its edge. Odd sizes leave the
  // stride-2 convolution between two steps, and a first chunk of one frame produces no row at all.
  const std::vector<Case> cases = {
      {"one token at a time", repeated(8, 5)},
      {"single mel frames", repeated(1, 40)},
      {"uneven splits", {3, 13, 1, 20, 3}},
      {"twelve then four", {12, 4, 12, 4, 8}},
      {"single frames after an odd count", {9, 1, 1, 1, 2, 26}},
      {"single frame first", {1, 2, 1, 36}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunked = ingest_fresh(mel, c.chunks);
    ASSERT_EQ(chunked.size(), one_call.size());
    // Exactly zero, not kRounding: any difference means that a carry was lost, repeated or
    // misplaced.
    EXPECT_EQ(relative_difference(chunked, one_call), 0.0f);
    EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{5, 64}));
  }
}

// 8 encoder frames are 16 mel frames, or two audio tokens, so 64 mel frames run far past the
// window. The runtime already exists when the variable is set, so the test also relies on the
// width being read after construction.
TEST_P(IngestIncrementalTest, ChunkingStaysInvisibleBeyondTheSlidingWindow) {
  // A window of 8 encoder frames: a one-call stream then uses the sliding mask, a chunked one
  // the trimmed caches.
  EnvGuard window("PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", "8");
  const auto mel = mel_input(64, 21);
  const auto one_call = ingest_fresh(mel, {64});
  for (const auto& chunks : {repeated(8, 8), std::vector<std::size_t>{3, 29, 1, 31}}) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    const auto chunked = ingest_fresh(mel, chunks);
    ASSERT_EQ(chunked.size(), one_call.size());
    EXPECT_EQ(relative_difference(chunked, one_call), 0.0f);
    // 64 mel frames give 32 encoder frames. Each layer's cache keeps the last 8, and its offset
    // counts the 24 that were dropped: 24 + 8 = 32. The offset must keep growing as the cache is
    // trimmed, or later rows would get the wrong positions.
    for (const auto& cache : state().encoder_caches) {
      EXPECT_EQ(cache.length, 8u);
      EXPECT_EQ(cache.offset, 24u);
    }
  }
}

TEST_P(IngestIncrementalTest, CarriesBetweenChunks) {
  // The expected state after one chunk, counted from the start of the stream. The stride-2
  // convolution halves the mel frames and 4 encoder frames make a token. So 12 mel frames give 6
  // encoder frames, one token and a remainder of 2; 4 more mel frames add 2, which completes the
  // second token and leaves 0.
  struct Step {
    std::size_t frames;
    std::int32_t tokens_after;
    std::uint64_t remainder_after;
    std::uint64_t conv1_frames_consumed_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a first chunk of two tokens", {{16, 2, 0, 16}}},
      {"chunks of one token", {{8, 1, 0, 8}, {8, 2, 0, 16}, {8, 3, 0, 24}}},
      {"twelve then four", {{12, 1, 2, 12}, {4, 2, 0, 16}}},
      {"single frames", {{1, 0, 0, 1}, {1, 0, 1, 2}, {6, 1, 0, 8}}},
  };
  const auto mel = mel_input(24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected numbers are totals of the stream, so each case has to start from an empty one.
    runtime_->reset_realtime_state(runtime_->state);
    std::size_t at = 0;
    for (const auto& step : c.steps) {
      ASSERT_TRUE(runtime_->ingest_realtime_mel_chunk(runtime_->state, mel_frames(mel, at, at + step.frames)));
      at += step.frames;
      if (step.tokens_after > 0) {
        // The shape stays empty until the first token exists; there is no {0, 64} state.
        EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{step.tokens_after, 64}));
      } else {
        EXPECT_TRUE(state().audio_embedding_shape.empty());
      }
      EXPECT_EQ(state().encoder_ds_buf_frames, step.remainder_after);
      // With no frames left over the buffer is absent, not an array of zero rows.
      EXPECT_EQ(state().encoder_ds_buf.has_value(), step.remainder_after > 0);
      EXPECT_EQ(state().conv2_total_conv1_frames, step.conv1_frames_consumed_after);
      // Both convolutions carry two frames of their input after each chunk, even after a first
      // chunk of a single frame. The widths differ because the first convolution reads the 128 mel
      // bands and the second reads the 64 channels of the first one's output.
      EXPECT_EQ(state().conv1_tail_frames, 2u);
      EXPECT_EQ(state().conv2_tail_frames, 2u);
      EXPECT_EQ(state().conv1_tail_width, 128u);
      EXPECT_EQ(state().conv2_tail_width, 64u);
      // A lone first frame gives the stride-2 convolution too little to produce a row, so
      // the layers have not run yet.
      const bool encoder_ran = step.tokens_after > 0 || step.remainder_after > 0;
      EXPECT_EQ(state().encoder_caches.size(), encoder_ran ? 32u : 0u);
      EXPECT_EQ(state().encoder_layers_ran, encoder_ran ? 32u : 0u);
      EXPECT_EQ(state().mel_bins, 128u);
    }
  }
}

// The third chunk has bands but no frames. It is accepted and counts as a call, but not as a
// chunk, so the counters end at 3 and 2.
TEST_P(IngestIncrementalTest, CountsCallsChunksFramesAndValues) {
  const auto mel = mel_input(20);
  ingest(mel, {12, 8});
  ASSERT_TRUE(runtime_->ingest_realtime_mel_chunk(runtime_->state, audio::LogMelChunk{{}, 128, 0}));
  EXPECT_EQ(state().ingest_calls, 3u);
  EXPECT_EQ(state().mel_chunks, 2u);
  EXPECT_EQ(state().mel_frames, 20u);
  EXPECT_EQ(state().mel_values, 20u * 128u);
  // Times vary from run to run, so only their relation is checked: the total includes the last
  // call.
  EXPECT_GE(state().encoder_total_us, state().encoder_last_us);
}

TEST_P(IngestIncrementalTest, AResetStartsTheStreamOver) {
  const auto mel = mel_input(32, 5);
  const auto first = ingest_fresh(mel, {16, 16});
  // Leaves caches, tails and stored rows behind that the reset has to clear; anything that
  // survived would show in the comparison at the end.
  ingest(mel, {32});  // the same audio again continues the stream: different rows
  runtime_->reset_realtime_state(runtime_->state);
  EXPECT_TRUE(state().encoder_caches.empty());
  EXPECT_FALSE(state().conv1_tail.has_value());
  ingest(mel, {32});
  // The first run used two chunks and this one a single chunk. Exact equality is still right,
  // because chunking does not change the rows.
  EXPECT_EQ(stored_embeddings(*runtime_), first);
}

TEST_P(IngestIncrementalTest, RefusedChunksLeaveTheStoreAlone) {
  struct Case {
    const char* name;
    audio::LogMelChunk chunk;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"band count differs from the stream", mel_input(8, 1, 64), "realtime mel bin mismatch: got 64, expected 128"},
      {"value count differs from the shape", audio::LogMelChunk{std::vector<float>(5), 128, 2},
       "streaming encoder mel value count mismatch: got 5, expected 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a new stream, so the chunk count of 2 is the accepted chunk plus the
    // refused one.
    runtime_->reset_realtime_state(runtime_->state);
    ingest(mel_input(16), {16});
    // The accepted 16 frames fixed the stream at 128 bands and stored two tokens. The second case
    // claims 128 bands by 2 frames, so 256 values, but brings 5.
    auto refused = runtime_->ingest_realtime_mel_chunk(runtime_->state, c.chunk);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{2, 64}));
    EXPECT_EQ(state().mel_chunks, 2u);  // counted before the checks
  }
}

TEST_P(IngestIncrementalTest, AStreamWithoutBandsIsRefused) {
  // Zero bands by 3 frames is zero values, so the value count agrees with the shape and the chunk
  // has to be caught by a check of its own.
  auto refused = runtime_->ingest_realtime_mel_chunk(runtime_->state, audio::LogMelChunk{{}, 0, 3});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "streaming encoder requires non-empty mel input");
}

// One stream goes through the three outcomes of a non-final step. A failed ingest is reported
// through the reason and the error text of the output, and the empty and the failed call both
// count as ingest calls.
TEST_P(IngestIncrementalTest, DecodeStepReportsTheIngestOutcome) {
  auto ok = runtime_->decode_step(runtime_->state, mel_input(8), false, 4, std::nullopt);
  EXPECT_EQ(ok.reason, "realtime_ingested");
  auto empty = runtime_->decode_step(runtime_->state, audio::LogMelChunk{{}, 128, 0}, false, 4, std::nullopt);
  EXPECT_EQ(empty.reason, "not_final_chunk_no_mel_frames");
  auto failed = runtime_->decode_step(runtime_->state, mel_input(8, 1, 64), false, 4, std::nullopt);
  EXPECT_EQ(failed.reason, "realtime_ingest_failed");
  EXPECT_EQ(failed.error, "realtime mel bin mismatch: got 64, expected 128");
  EXPECT_EQ(state().ingest_calls, 3u);
}

INSTANTIATE_TEST_SUITE_P(BothWeightForms, IngestIncrementalTest, ::testing::Values(QuantMode::Q4, QuantMode::Mxfp8),
                         [](const auto& info) { return std::string(quant_name(info.param)); });

// Without a layer count in the configuration nothing is encoded, in either mode.
TEST(IngestWithoutConfiguration, SucceedsAndAppendsNothing) {
  const auto& model = TinyModels::get(QuantMode::Q4);
  struct Case {
    const char* name;
    bool incremental;
    bool has_summary;
  };
  const Case cases[] = {{"incremental, no summary", true, false},
                        {"incremental, no layer count", true, true},
                        {"window, no summary", false, false},
                        {"window, no layer count", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switches::ScopedEngineSwitches switches(ingest_switches(c.incremental));
    std::optional<config::ModelConfigSummary> summary;
    if (c.has_summary) {
      summary = model.summary;
      // The summary is a copy, so the model shared with the other tests keeps its layer count.
      summary->n_layers.reset();
    }
    TestRuntime runtime(model.weights, model.config, model.tokenizer, summary);
    ASSERT_TRUE(runtime.ingest_realtime_mel_chunk(runtime.state, mel_input(16)));
    EXPECT_TRUE(runtime.state.audio_embedding_shape.empty());
    EXPECT_EQ(runtime.state.mel_bins, 128u);
    EXPECT_EQ(runtime.state.mel_frames, 16u);
    // The mel is counted before the layer count is looked up, but the call ends before the weights
    // are loaded. A runtime without a usable configuration thus costs no weight loading.
    EXPECT_FALSE(runtime.weights_loaded());
  }
}

}  // namespace
}  // namespace voxparly::encoder_tests
