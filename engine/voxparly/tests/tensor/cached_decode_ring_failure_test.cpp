// A kept streaming decoder state whose ring caches are handed to the decoder step by step: a step
// that fails after some layers have written their rings in place must not leave a state the next
// decode would continue from; that decode misses, starts over and gives the ids of a fresh one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream_test_support.h"

namespace voxparly::stream_tests {
namespace {

using parly_tools::QuantMode;
using parly_tools::WeightsMode;

Array encoded_rows(TestRuntime& rt) {
  const std::vector<std::int16_t> padded = padded_recording(16000);
  const audio::LogMelChunk mel = whole_mel(padded);
  auto encoded = rt.encoder_audio_embeddings_arrays_from_mel_values(mel.values, mel.values.size(), mel.n_mels,
                                                                    mel.n_frames, 4, Stream::default_cpu());
  EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().message());
  return std::move(encoded->embeddings);
}

Result<CachedGreedyDecodeProbe> decode(TestRuntime& rt, std::span<const std::int32_t> prompt, const Array& audio,
                                       std::int32_t rows) {
  return rt.cached_greedy_decode_from_audio_embeddings(rt.state, prompt, first_rows(audio, rows), 32,
                                                       rows - prompt.size());
}

struct RingMode {
  const char* name;
  bool gpu_token;
  bool pending_cache;
};

// The ring routings of the cached decode: host-known tokens and the device token chain.
const RingMode kRingModes[] = {
    {"host_tokens", false, false},
    {"device_chain", true, true},
};

constexpr std::uint64_t kWindow = 12;

class CachedDecodeRingFailureTest : public ::testing::TestWithParam<RingMode> {
 protected:
  switches::EngineSwitchValues values() const {
    switches::EngineSwitchValues v = default_switch_values();
    v.gpu_token_q4_embedding = GetParam().gpu_token;
    v.gpu_pending_token_cache = GetParam().pending_cache;
    v.speculative_pad_decode_tokens = std::nullopt;
    return v;
  }
  const GeneratedModel& model() const {
    return shared_model("ring_failure", ModelSpec{QuantMode::Q4, WeightsMode::Random, 2, 7});
  }

  runtime_tests::ReturningMlxErrors errors_;
};

TEST_P(CachedDecodeRingFailureTest, AStepFailingMidwayLeavesNoStateAndTheNextDecodeStartsOver) {
  switches::ScopedEngineSwitches fixed(values());
  const std::vector<std::int32_t> prompt = model().prompt();

  std::vector<std::int32_t> fresh;
  {
    auto rt = model().runtime();
    rt->state.decoder_window_override = kWindow;
    auto probe = decode(*rt, prompt, encoded_rows(*rt), 60);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    fresh = probe->generated_token_ids;
  }

  auto rt = model().runtime();
  rt->state.decoder_window_override = kWindow;
  const Array audio = encoded_rows(*rt);
  ASSERT_TRUE(decode(*rt, prompt, audio, 50).has_value());
  ASSERT_TRUE(rt->state.realtime_decoder_cache.has_value());
  std::vector<DecoderKvCache>& kept = rt->state.realtime_decoder_cache->layer_caches;
  ASSERT_GE(kept.size(), 2U);
  ASSERT_EQ(kept.front().ring_capacity, kWindow);
  // The last layer's ring loses its slots: the kept state still passes every check of the
  // cache decision, and the first continued step fails at that layer, after the layers before
  // it have taken their new slots.
  const std::vector<std::int32_t> shape = kept.back().values.shape();
  const std::int32_t start[] = {0, 0, 0, 0};
  const std::int32_t stop[] = {shape[0], shape[1], 1, shape[3]};
  const std::int32_t strides[] = {1, 1, 1, 1};
  auto cut = kept.back().values.slice(start, stop, strides, Stream::default_cpu());
  ASSERT_TRUE(cut.has_value());
  kept.back().values = std::move(*cut);

  auto failed = decode(*rt, prompt, audio, 60);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("decoder KV cache shape mismatch"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(rt->state.decoder_cache_last_event, "hit");
  EXPECT_FALSE(rt->state.realtime_decoder_cache.has_value());

  auto again = decode(*rt, prompt, audio, 60);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(rt->state.decoder_cache_last_event, "miss_empty");
  EXPECT_EQ(again->generated_token_ids, fresh);
}

INSTANTIATE_TEST_SUITE_P(Modes, CachedDecodeRingFailureTest, ::testing::ValuesIn(kRingModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxparly::stream_tests
