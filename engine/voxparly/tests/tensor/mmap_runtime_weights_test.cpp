// The weights-mapping modes on generated tiny models whose weights file is not aligned: off and
// auto (before a copy exists) use the array map, force writes and maps the aligned copy, auto then
// finds it; the quantised weights of the mapped modes point into the copy, and projections,
// embedding rows and a whole transcription come out bit-identical in every mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mlx/c/mlx.h"
#include "mmap_test_support.h"
#include "stream_test_support.h"

namespace voxparly::mmap_tests {
namespace {

using runtime_tests::EngineLogCapture;
using stream_tests::GeneratedModel;
using stream_tests::ModelSpec;
using switches::EngineSwitchValues;
using switches::MmapWeightsMode;
using switches::ScopedEngineSwitches;

// The file mapped at `address` in this process, as /proc/self/maps names it; none when the
// address is in no file mapping.
std::optional<std::string> mapped_file_at(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const auto dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (at >= start && at < end) {
      return path.empty() ? std::nullopt : std::optional<std::string>(perms + " " + path);
    }
  }
  return std::nullopt;
}

// The data address of a packed-weight (uint32) or scale (uint8) array; null for other types,
// which the C interface hands out no bytes of.
const void* data_of(const Array& a) {
  EXPECT_EQ(mlx_array_eval(a.raw()), 0);
  if (const auto* words = mlx_array_data_uint32(a.raw())) return words;
  return mlx_array_data_uint8(a.raw());
}

std::vector<float> floats_of(const Array& a) {
  const Stream cpu = Stream::default_cpu();
  auto f = a.astype(parly_mlx::DType::Float32, cpu);
  EXPECT_TRUE(f.has_value());
  auto c = f->contiguous(false, cpu);
  EXPECT_TRUE(c.has_value());
  auto v = c->to_vec_f32();
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<float>{});
}

// Bitwise comparison, so -0.0 against 0.0 or a differing NaN counts.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

// Everything one mode produces from the weights.
struct ModeResult {
  bool mapped = false;
  std::optional<std::filesystem::path> mapped_path;
  std::vector<std::vector<std::uint32_t>> products;
  std::vector<std::uint32_t> embedding_rows;
  std::optional<std::string> transcript;
  std::vector<std::int32_t> token_ids;
  std::vector<std::optional<std::string>> weight_homes;  // where each weight's data lives
};

const std::vector<std::string> kPrefixes = {"decoder.layers.0.attention.wq", "decoder.layers.1.attention.wo",
                                            "decoder.layers.1.feed_forward_w2"};

struct FormCase {
  const char* name;
  parly_tools::QuantMode quant;
};
void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

class MmapRuntimeModesTest : public ::testing::TestWithParam<FormCase> {
 protected:
  void SetUp() override {
    model_ =
        std::make_unique<GeneratedModel>(std::string("mmap_modes_") + GetParam().name, ModelSpec{GetParam().quant});
    // The generator writes aligned files; two more header bytes put every 4-byte tensor off
    // its boundary, so the mapped modes need the aligned copy.
    shift_data_area(model_->model().weights, 2);
    sidecar_ = model_->model().weights.parent_path() / "consolidated.aligned.safetensors";
  }

  ModeResult run_mode(MmapWeightsMode mode) {
    EngineSwitchValues values = stream_tests::default_switch_values();
    values.mmap_weights_mode = mode;
    ScopedEngineSwitches fixed(values);
    ModeResult result;
    auto rt = model_->runtime();
    auto loaded = rt->load();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    result.mapped = rt->mmap_weights_loaded();
    result.mapped_path = rt->mmap_weights_path();

    const Stream cpu = Stream::default_cpu();
    for (const std::string& prefix : kPrefixes) {
      auto weight = rt->load_quantized_linear(prefix);
      EXPECT_TRUE(weight.has_value()) << weight.error().message();
      if (!weight) continue;
      for (const Array* part : {&weight->weight(), &weight->scales()}) {
        if (const void* data = data_of(*part)) result.weight_homes.push_back(mapped_file_at(data));
      }
      std::mt19937 rng(11);
      std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
      std::vector<float> x(static_cast<std::size_t>(3 * weight->in_dim));
      for (float& v : x) v = dist(rng);
      const std::int32_t shape[] = {3, weight->in_dim};
      auto input = Array::from_f32_slice(x, shape);
      EXPECT_TRUE(input.has_value());
      auto product = weight->project(*input, cpu);
      EXPECT_TRUE(product.has_value()) << product.error().message();
      if (product) result.products.push_back(bits_of(floats_of(*product)));
    }
    auto embedding = rt->load_quantized_embedding();
    EXPECT_TRUE(embedding.has_value()) << embedding.error().message();
    if (embedding) {
      const std::int32_t ids[] = {0, 5, embedding->vocab_size - 1};
      auto rows = embedding->lookup(ids, cpu);
      EXPECT_TRUE(rows.has_value()) << rows.error().message();
      if (rows) result.embedding_rows = bits_of(floats_of(*rows));
    }

    const std::vector<std::int16_t> padded = stream_tests::padded_recording(6400);
    const std::vector<std::int32_t> prompt = model_->prompt();
    const RuntimeStepOutput out = rt->decode_step(rt->state, stream_tests::whole_mel(padded), true,
                                                  stream_tests::audio_tokens(padded) - prompt.size(), prompt);
    EXPECT_FALSE(out.error.has_value()) << *out.error;
    result.transcript = out.transcript;
    result.token_ids = rt->state.last_generated_token_ids;
    return result;
  }

  runtime_tests::ReturningMlxErrors errors_;
  std::unique_ptr<GeneratedModel> model_;
  std::filesystem::path sidecar_;
};

TEST_P(MmapRuntimeModesTest, EveryModeGivesTheSameResultsAndOnlyMappedModesUseTheCopy) {
  EngineLogCapture log;
  const ModeResult off = run_mode(MmapWeightsMode::Off);
  const ModeResult auto_without_copy = run_mode(MmapWeightsMode::Auto);
  EXPECT_FALSE(std::filesystem::exists(sidecar_));
  const ModeResult force = run_mode(MmapWeightsMode::Force);
  ASSERT_TRUE(std::filesystem::exists(sidecar_));
  const ModeResult auto_with_copy = run_mode(MmapWeightsMode::Auto);

  EXPECT_FALSE(off.mapped);
  EXPECT_FALSE(auto_without_copy.mapped);
  EXPECT_EQ(auto_without_copy.mapped_path, std::nullopt);
  for (const ModeResult* mapped : {&force, &auto_with_copy}) {
    EXPECT_TRUE(mapped->mapped);
    EXPECT_FALSE(mapped->weight_homes.empty());
    EXPECT_EQ(mapped->mapped_path, std::optional<std::filesystem::path>(sidecar_));
    // Zero copy: the quantised weights live in the read-only mapping of the copy.
    for (const auto& home : mapped->weight_homes) {
      EXPECT_EQ(home, std::optional<std::string>("r--p " + sidecar_.string()));
    }
  }
  for (const auto& home : off.weight_homes) {
    EXPECT_NE(home, std::optional<std::string>("r--p " + sidecar_.string()));
  }

  ASSERT_EQ(off.products.size(), kPrefixes.size());
  ASSERT_FALSE(off.embedding_rows.empty());
  ASSERT_TRUE(off.transcript.has_value());
  ASSERT_FALSE(off.token_ids.empty());
  for (const ModeResult* other : {&auto_without_copy, &force, &auto_with_copy}) {
    EXPECT_EQ(other->products, off.products);
    EXPECT_EQ(other->embedding_rows, off.embedding_rows);
    EXPECT_EQ(other->transcript, off.transcript);
    EXPECT_EQ(other->token_ids, off.token_ids);
  }

  // One auto event (the load without a copy), then the copy being written and installed.
  const auto info = log.messages(spdlog::level::info);
  const std::string weights = model_->model().weights.string();
  ASSERT_EQ(info.size(), 3u) << ::testing::PrintToString(info);
  EXPECT_EQ(info[0],
            "voxparly mmap weights auto mode found no valid aligned source or sidecar; using "
            "ArrayMap weights source=" +
                weights);
  EXPECT_THAT(info[1], ::testing::StartsWith("voxparly mmap weights creating aligned safetensors sidecar"));
  EXPECT_THAT(info[2], ::testing::StartsWith("voxparly mmap weights installed aligned safetensors sidecar"));
}

TEST_P(MmapRuntimeModesTest, AReloadRebuildsCachedWeightsOverTheNewMapping) {
  EngineSwitchValues values = stream_tests::default_switch_values();
  values.mmap_weights_mode = MmapWeightsMode::Force;
  ScopedEngineSwitches fixed(values);
  auto rt = model_->runtime();
  ASSERT_TRUE(rt->load().has_value());
  auto first = rt->load_quantized_linear(kPrefixes[0]);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto first_embedding = rt->load_quantized_embedding();
  ASSERT_TRUE(first_embedding.has_value());
  const std::size_t built = rt->quantized_linear_cache_size();
  EXPECT_GT(built, 1u);
  EXPECT_EQ(rt->quantized_embedding_cache_size(), 1u);
  const std::vector<float> before = floats_of(first->weight());
  // The caller's handles must not outlive the mapping they point into.
  first = std::unexpected(Error("released"));
  first_embedding = std::unexpected(Error("released"));

  ASSERT_TRUE(rt->load().has_value());
  EXPECT_EQ(rt->quantized_linear_cache_size(), built);
  EXPECT_EQ(rt->quantized_embedding_cache_size(), 1u);
  EXPECT_TRUE(rt->mmap_weights_loaded());
  auto again = rt->load_quantized_linear(kPrefixes[0]);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(mapped_file_at(data_of(again->weight())), std::optional<std::string>("r--p " + sidecar_.string()));
  EXPECT_EQ(bits_of(floats_of(again->weight())), bits_of(before));
}

TEST_P(MmapRuntimeModesTest, MappedLoadersCheckTheLayoutInTheCopy) {
  // A configuration whose group size does not fit the stored scales: the mapped loader refuses
  // through the catalog's layout check, the array-map loader through its own.
  EngineSwitchValues values = stream_tests::default_switch_values();
  values.mmap_weights_mode = MmapWeightsMode::Force;
  ScopedEngineSwitches fixed(values);
  config::ModelConfigSummary summary = model_->model().summary;
  const bool q4 = GetParam().quant == parly_tools::QuantMode::Q4;
  summary.quantization_group_size = q4 ? 16 : 32;
  TestRuntime rt(model_->model().weights, model_->model().config, model_->model().tokenizer, summary);
  ASSERT_TRUE(rt.load().has_value());
  ASSERT_TRUE(rt.mmap_weights_loaded());
  // The load kept what passed the check: no 4-bit matrix, every MXFP8 one.
  const std::size_t built = rt.quantized_linear_cache_size();
  EXPECT_EQ(built == 0, q4);
  auto missing = rt.load_quantized_linear("decoder.layers.9.attention.wq");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), q4 ? "mlx-c call failed in SafetensorsCatalog::q4_tensor weight: code -1"
                                          : "mlx-c call failed in SafetensorsCatalog::mxfp8_tensor weight: code -1");
  if (q4) {
    auto refused = rt.load_quantized_linear(kPrefixes[0]);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "mlx-c call failed in SafetensorsCatalog::q4_tensor scales shape: code -1");
  }
  EXPECT_EQ(rt.quantized_linear_cache_size(), built);
}

INSTANTIATE_TEST_SUITE_P(BothForms, MmapRuntimeModesTest,
                         ::testing::Values(FormCase{"q4", parly_tools::QuantMode::Q4},
                                           FormCase{"mxfp8", parly_tools::QuantMode::Mxfp8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxparly::mmap_tests
