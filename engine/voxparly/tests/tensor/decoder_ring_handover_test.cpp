// Decoder key/value rings handed over to the next step instead of kept by the caller: the step
// then owns the ring and writes the new token's slot in place, while a ring the caller keeps is
// copied and stays as it was. Both give the same ids and caches, also once the ring wraps, and a
// step that fails part-way leaves the caller nothing that could pass for a valid cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decoder_test_support.h"

namespace voxparly::decoder_tests {
namespace {

using parly_tools::QuantMode;

const std::vector<std::int32_t> kIds = {1,  17, 250, 32, 32, 99, 300, 5,  32, 41, 7,
                                        32, 32, 32,  90, 12, 3,  32,  64, 32, 8,  250};
constexpr std::uint64_t kDelay = 6;

// The first float of an array's storage, or null when it is not float32 data.
const float* storage_of(const Array& a) {
  const auto dtype = a.dtype();
  if (!dtype || *dtype != DType::Float32) return nullptr;
  return mlx_array_data_float32(a.raw());
}

// How a run hands its caches to the layer stack.
enum class Handing { Kept, HandedOver };

struct RingCase {
  const char* name;
  std::uint64_t window;
  std::size_t prefill;  // tokens of the first, multi-row call
  bool arrays_form;     // the device-ids form of the layer stack instead of the host-ids form
};

// Windows far below the decoded length (the ring wraps several times), one slot, and a prefill
// longer than the window (the first ring is sized to the prefill, the next step re-lays it).
const RingCase kRingCases[] = {
    {"window5", 5, 3, false},
    {"window5_device_ids", 5, 3, true},
    {"window1", 1, 1, false},
    {"prefill_beyond_window", 4, 6, true},
};

class DecoderRingHandOverTest : public ::testing::TestWithParam<RingCase>, protected DecoderRuntimeMembers {
 protected:
  DecoderRingHandOverTest() : DecoderRuntimeMembers({QuantMode::Q4}) {}

  std::uint64_t layers() const { return *runtime_->config_state().model_config->n_layers; }

  struct Run {
    std::vector<std::int32_t> ids;  // the prediction after every token
    std::vector<DecoderKvCache> caches;
  };

  // One step of `id` at `position`, the caches kept or handed over as `handing` says.
  parly_mlx::Result<std::pair<std::vector<std::int32_t>, std::vector<DecoderKvCache>>> step(
      std::vector<DecoderKvCache>& caches, std::int32_t id, std::uint64_t position, Handing handing) {
    const RingCase& c = GetParam();
    const Array row = input_rows(*runtime_, {id}, audio_, position, stream_);
    const std::uint64_t offset = position - caches.front().cached_tokens;
    if (c.arrays_form) {
      auto out = handing == Handing::Kept
                     ? runtime_->decoder_layers_logits_arrays_from_hidden_with_cache(
                           runtime_->state, layers(), row, caches, kDelay, offset, c.window, stream_)
                     : runtime_->decoder_layers_logits_arrays_from_hidden_with_cache(
                           runtime_->state, layers(), row, std::move(caches), kDelay, offset, c.window, stream_);
      if (!out) return std::unexpected(out.error());
      return std::pair(host_ids(out->argmax_ids), std::move(out->caches));
    }
    auto out = handing == Handing::Kept
                   ? runtime_->decoder_layers_logits_from_hidden_with_cache(runtime_->state, layers(), row, &caches,
                                                                            kDelay, offset, c.window, false, stream_)
                   : runtime_->decoder_layers_logits_from_hidden_with_cache(
                         runtime_->state, layers(), row, std::move(caches), kDelay, offset, c.window, false, stream_);
    if (!out) return std::unexpected(out.error());
    return std::pair(std::move(out->argmax_ids), std::move(out->caches));
  }

  Run prefill() {
    const RingCase& c = GetParam();
    const std::vector<std::int32_t> first(kIds.begin(), kIds.begin() + c.prefill);
    StepResult out =
        run_rows(*runtime_, input_rows(*runtime_, first, audio_, 0, stream_), nullptr, 0, c.window, stream_, kDelay);
    return {{out.ids.back()}, std::move(out.caches)};
  }

  // The whole of kIds fed one token at a time after the prefill.
  Run decode(Handing handing) {
    Run run = prefill();
    for (std::size_t p = GetParam().prefill; p < kIds.size(); ++p) {
      SCOPED_TRACE(::testing::Message() << "position " << p);
      const auto before = host_caches(run.caches);
      std::vector<const float*> storage;
      for (const auto& cache : run.caches) storage.push_back(storage_of(cache.keys));
      const bool relays = run.caches.front().ring_capacity != GetParam().window;
      auto out = must(step(run.caches, kIds[p], p, handing), "step");
      if (handing == Handing::Kept) {
        expect_same_caches(host_caches(run.caches), before, "kept caches");
      } else {
        EXPECT_TRUE(run.caches.empty());
        // A ring that keeps its size takes the new slot where it lies.
        for (std::size_t l = 0; l < storage.size() && !relays; ++l) {
          EXPECT_NE(storage[l], nullptr);
          EXPECT_EQ(storage_of(out.second[l].keys), storage[l]) << "layer " << l;
        }
      }
      run.ids.push_back(out.first.back());
      run.caches = std::move(out.second);
    }
    return run;
  }

  Array audio_ = audio_rows(static_cast<std::int32_t>(kIds.size()) + 1, 64);
};

TEST_P(DecoderRingHandOverTest, HandedOverRingsGiveTheIdsAndCachesOfKeptOnes) {
  const Run kept = decode(Handing::Kept);
  const Run handed = decode(Handing::HandedOver);
  ASSERT_EQ(kept.caches.front().ring_capacity, GetParam().window);
  ASSERT_EQ(kept.caches.front().cached_tokens, GetParam().window);
  EXPECT_EQ(handed.ids, kept.ids);
  expect_same_caches(host_caches(handed.caches), host_caches(kept.caches), "final caches");
}

// The last layer's cache is malformed, so a step fails after the earlier layers have written
// their new slots: a kept vector is as it was, a handed-over one is gone, and a caller that feeds
// what is left into another step gets an error rather than a half-written state.
TEST_P(DecoderRingHandOverTest, AStepFailingPartWayLeavesNoHalfWrittenCaches) {
  Run run = prefill();
  ASSERT_GE(run.caches.size(), 2U);
  const std::vector<std::int32_t> shape = run.caches.back().keys.shape();
  const std::int32_t start[] = {0, 0, 0, 0};
  const std::int32_t stop[] = {shape[0], shape[1], 0, shape[3]};
  const std::int32_t strides[] = {1, 1, 1, 1};
  run.caches.back().keys = must(run.caches.back().keys.slice(start, stop, strides, stream_), "slice");
  const std::uint64_t position = GetParam().prefill;

  const auto before = host_caches(run.caches);
  auto kept = step(run.caches, kIds[position], position, Handing::Kept);
  ASSERT_FALSE(kept.has_value());
  EXPECT_NE(kept.error().message().find("decoder KV cache shape mismatch"), std::string::npos)
      << kept.error().message();
  expect_same_caches(host_caches(run.caches), before, "kept caches after the failed step");

  auto handed = step(run.caches, kIds[position], position, Handing::HandedOver);
  ASSERT_FALSE(handed.has_value());
  EXPECT_EQ(handed.error().message(), kept.error().message());
  EXPECT_TRUE(run.caches.empty());
  const Array row = input_rows(*runtime_, {kIds[position]}, audio_, position, stream_);
  auto again = runtime_->decoder_layers_logits_from_hidden_with_cache(runtime_->state, layers(), row, &run.caches,
                                                                      kDelay, 0, GetParam().window, false, stream_);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("layer count mismatch"), std::string::npos) << again.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rings, DecoderRingHandOverTest, ::testing::ValuesIn(kRingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Caches grown by concatenation (no window) handed over give what kept ones give.
class DecoderConcatHandOverTest : public ::testing::Test, protected DecoderRuntimeMembers {
 protected:
  DecoderConcatHandOverTest() : DecoderRuntimeMembers({QuantMode::Q4}) {}
};

TEST_F(DecoderConcatHandOverTest, HandedOverConcatenationCachesMatchKeptOnes) {
  const std::uint64_t layers = *runtime_->config_state().model_config->n_layers;
  const Array audio = audio_rows(static_cast<std::int32_t>(kIds.size()) + 1, 64);
  const auto first = [&] {
    return run_rows(*runtime_, input_rows(*runtime_, {kIds[0], kIds[1]}, audio, 0, stream_), nullptr, 0, std::nullopt,
                    stream_, kDelay);
  };
  StepResult kept = first();
  StepResult handed = first();
  for (std::size_t p = 2; p < kIds.size(); ++p) {
    const Array row = input_rows(*runtime_, {kIds[p]}, audio, p, stream_);
    auto k = must(runtime_->decoder_layers_logits_from_hidden_with_cache(runtime_->state, layers, row, &kept.caches,
                                                                         kDelay, 0, std::nullopt, false, stream_),
                  "kept step");
    auto h = must(runtime_->decoder_layers_logits_from_hidden_with_cache(
                      runtime_->state, layers, row, std::move(handed.caches), kDelay, 0, std::nullopt, false, stream_),
                  "handed step");
    EXPECT_EQ(h.argmax_ids, k.argmax_ids) << "position " << p;
    kept.caches = std::move(k.caches);
    handed.caches = std::move(h.caches);
  }
  expect_same_caches(host_caches(handed.caches), host_caches(kept.caches), "final caches");
}

}  // namespace
}  // namespace voxparly::decoder_tests
