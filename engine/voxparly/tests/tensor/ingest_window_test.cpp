// The window mode of the realtime ingest on generated tiny models: the stream's mel store, which
// window is re-encoded, which rows are appended, and the checks with their messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.h"

namespace voxparly::encoder_tests {
namespace {

using parly_tools::QuantMode;
using runtime_tests::EnvGuard;

// Rows stored by earlier chunks were encoded in shorter buffers than the reference, so those
// comparisons allow for rounding. Tests that encode the very same window compare exactly.
constexpr float kRounding = 2e-2f;

class IngestWindowTest : public ::testing::TestWithParam<QuantMode> {
 protected:
  void SetUp() override { runtime_ = runtime_tests::runtime_for(TinyModels::get(GetParam())); }

  // The last chunk is cut to the frames that remain, so the length need not be a multiple of the
  // chunk size.
  void ingest_in_chunks(const audio::LogMelChunk& mel, std::size_t chunk) {
    for (std::size_t at = 0; at < mel.n_frames; at += chunk) {
      const std::size_t end = std::min(at + chunk, mel.n_frames);
      auto done = runtime_->ingest_realtime_mel_chunk(runtime_->state, mel_frames(mel, at, end));
      ASSERT_TRUE(done.has_value()) << done.error().message();
    }
  }

  // Rows [from, to) of the whole-buffer encoding of mel frames [start, end).
  std::vector<float> encoded_rows(const audio::LogMelChunk& mel, std::size_t start, std::size_t end, std::size_t from,
                                  std::size_t to) {
    const auto window = mel_frames(mel, start, end);
    auto encoded = runtime_->encoder_audio_embeddings_arrays_from_mel_values(
        window.values, window.values.size(), window.n_mels, window.n_frames, 4, stream_);
    EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
    // A function that returns a value cannot use a fatal assertion, so the failure is recorded
    // above and an empty result makes the caller's comparison fail too.
    if (!encoded) return {};
    const auto all = host_values(encoded->embeddings);
    return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(from * 64),
                              all.begin() + static_cast<std::ptrdiff_t>(to * 64));
  }

  // The newest segment holds just the rows appended by the last chunk that gave any. With no
  // segments it returns an empty vector, as back() on an empty list is undefined.
  std::vector<float> last_segment() const {
    const auto& segments = runtime_->state.audio_embedding_segments;
    return segments.empty() ? std::vector<float>{} : host_values(segments.back());
  }

  const RuntimeDecodeState& state() const { return runtime_->state; }

  switches::ScopedEngineSwitches switches_{ingest_switches(/*incremental=*/false)};
  std::unique_ptr<TestRuntime> runtime_;
  Stream stream_ = device_stream();
};

TEST_P(IngestWindowTest, AppendsOnlyTheTokensMissingFromTheStore) {
  // 200 frames with 20 tokens stored and a 96-frame window: the window starts at frame 104
  // (token 13), the store already holds 7 of its 12 tokens, so rows 7..11 are appended.
  const std::int32_t stored_shape[] = {20, 64};
  // Zeros are enough for the 20 earlier tokens: the window mode goes by how many rows are stored,
  // and the test compares only the appended ones.
  auto stored = Array::zeros(stored_shape, parly_mlx::DType::Float32, stream_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(runtime_->append_realtime_audio_embeddings(runtime_->state, *stored, stream_));

  const auto mel = mel_input(200, 17);
  ASSERT_TRUE(runtime_->ingest_realtime_mel_chunk(runtime_->state, mel));
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{25, 64}));
  // 200 / 8 = 25 tokens in all, so the 5 missing ones arrive as one new segment after the 20
  // stored rows. Appending the whole window would give 32 rows.
  ASSERT_EQ(state().audio_embedding_segments.size(), 2u);
  EXPECT_EQ(last_segment(), encoded_rows(mel, 104, 200, 7, 12));
  EXPECT_EQ(state().encoder_layers_ran, 32u);
}

TEST_P(IngestWindowTest, WindowStartFollowsTheConfiguredWidth) {
  // With a 32-frame window each new token comes from re-encoding the last 32 frames only.
  EnvGuard window("PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES", "32");
  const auto mel = mel_input(96, 9);
  ingest_in_chunks(mel, 8);
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{12, 64}));
  EXPECT_EQ(state().audio_embedding_segments.size(), 12u);
  // After the last chunk the window is frames 64 to 96, four tokens. The first three are already
  // stored, so only row 3 is new.
  EXPECT_EQ(last_segment(), encoded_rows(mel, 64, 96, 3, 4));
}

// At 64 frames the window still starts at frame 0, so each call re-encodes the stream so far and
// stores its newest row. A match with the whole buffer therefore also shows that later frames do
// not change earlier rows.
TEST_P(IngestWindowTest, AStreamInsideTheWindowMatchesTheWholeBuffer) {
  const auto mel = mel_input(64, 4);
  ingest_in_chunks(mel, 8);
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{8, 64}));
  EXPECT_LE(relative_difference(stored_embeddings(*runtime_), encoded_rows(mel, 0, 64, 0, 8)), kRounding);
}

TEST_P(IngestWindowTest, UnevenChunksAppendEachTokenOnce) {
  const auto mel = mel_input(64, 4);
  // The stream has floor(to / 8) tokens after each chunk: 0, 1, 3, 3 and 8. The fourth chunk
  // brings one frame but completes no token, so it must append nothing; the last one brings five
  // tokens at once.
  for (const auto& [from, to] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {5, 8}, {8, 27}, {27, 28}, {28, 64}}) {
    ASSERT_TRUE(runtime_->ingest_realtime_mel_chunk(runtime_->state, mel_frames(mel, from, to)));
    const auto tokens = static_cast<std::int32_t>(to / 8);
    if (tokens == 0) {
      // Nothing to encode yet: not even the weights are needed.
      EXPECT_TRUE(state().audio_embedding_shape.empty());
      EXPECT_FALSE(runtime_->weights_loaded());
    } else {
      EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{tokens, 64}));
    }
  }
  EXPECT_LE(relative_difference(stored_embeddings(*runtime_), encoded_rows(mel, 0, 64, 0, 8)), kRounding);
}

TEST_P(IngestWindowTest, KeepsTheStreamsMelValuesTimeMajor) {
  const auto mel = mel_input(11, 2);
  ASSERT_TRUE(runtime_->ingest_realtime_mel_chunk(runtime_->state, mel_frames(mel, 0, 3)));
  ASSERT_TRUE(runtime_->ingest_realtime_mel_chunk(runtime_->state, mel_frames(mel, 3, 11)));
  // The store is the plain concatenation of the chunks, 3 + 8 frames of 128 values each. The
  // window is cut from it by frame, so the bands of one frame must stay together.
  EXPECT_EQ(state().accumulated_mel_values, mel.values);
  EXPECT_EQ(state().mel_bins, 128u);
  EXPECT_EQ(state().mel_frames, 11u);
}

TEST_P(IngestWindowTest, RefusedChunksTable) {
  struct Case {
    const char* name;
    audio::LogMelChunk chunk;
    const char* error;
  };
  // The third case shows the order of the checks: the stream already has 128 bands, yet a chunk
  // with no bands gets the shape message and not the band mismatch.
  const std::vector<Case> cases = {
      {"band count differs from the stream", mel_input(8, 1, 64), "realtime mel bin mismatch: got 64, expected 128"},
      {"value count differs from the shape", audio::LogMelChunk{std::vector<float>(5), 128, 2},
       "realtime mel chunk shape mismatch: bins=128, frames=2, values=5"},
      {"no bands", audio::LogMelChunk{{}, 0, 2}, "realtime mel chunk shape mismatch: bins=0, frames=2, values=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_->reset_realtime_state(runtime_->state);
    ASSERT_TRUE(runtime_->ingest_realtime_mel_chunk(runtime_->state, mel_input(16)));
    auto refused = runtime_->ingest_realtime_mel_chunk(runtime_->state, c.chunk);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{2, 64}));
    // A refused chunk must not reach the mel store. Later windows are cut from that store, so
    // stray values would shift each frame that follows.
    EXPECT_EQ(state().accumulated_mel_values.size(), 16u * 128u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothWeightForms, IngestWindowTest, ::testing::Values(QuantMode::Q4, QuantMode::Mxfp8),
                         [](const auto& info) { return std::string(quant_name(info.param)); });

}  // namespace
}  // namespace voxparly::encoder_tests
