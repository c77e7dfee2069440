// Loading weights into the runtime: the buffer-cache limit each load sets, the weights-mapping
// modes, failures that leave nothing loaded (so the next accessor tries again), named arrays, the
// native plan step, one load for calls that need the weights at once, and clearing MLX's buffer
// cache on request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mlx/c/mlx.h"
#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

using switches::EngineSwitchValues;
using switches::MmapWeightsMode;
using switches::ScopedEngineSwitches;

// Loads small hand-written weights files and checks what each load leaves behind: the cache limit,
// the mapping state, the log and the error. The fixture offers two files with the same tensor, an
// aligned one that can be mapped and an unaligned one that cannot. In auto mode a load of the
// unaligned file logs one message, so the tests count loads by counting messages. The engine
// switches are fixed by a scoped object that must be alive during the loads it governs.
constexpr const char* kAutoModeMessage =
    "voxparly mmap weights auto mode found no valid aligned source or sidecar; using ArrayMap "
    "weights";

// Copies the floats as they lie in memory, four bytes each, so {1, 2} gives 8 bytes. The
// safetensors format is little-endian, so this fits a little-endian host.
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

class WeightLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    weights = dir.path() / "weights.safetensors";
    write_safetensors(weights, {TensorBytes{"decoder.norm.weight", "F32", {2}, f32_bytes({1, 2})}});
    // Auto mode maps a file that is already aligned; this one never is, so every load in
    // auto mode logs its event and takes the array map.
    unaligned = dir.path() / "unaligned.safetensors";
    write_unaligned_weights(unaligned);
  }

  // Sets the limit and returns the one it replaces.
  static std::size_t swap_cache_limit(std::size_t limit) {
    std::size_t previous = 0;
    EXPECT_EQ(mlx_set_cache_limit(&previous, limit), 0);
    return previous;
  }

  // Declared first, so it is in force before the other members are built and until after they are
  // gone. Without it, the missing file in the retry test would end the program instead of giving
  // an error.
  ReturningMlxErrors errors;
  ScratchDir dir;
  std::filesystem::path weights;
  std::filesystem::path unaligned;
};

TEST_F(WeightLoadingTest, EachLoadSetsTheCacheLimitFromTheEnvironment) {
  // A marker that differs from every limit a load sets here; finding it after a load means the
  // load left the limit alone, as with "0".
  constexpr std::size_t kUntouched = 12345;
  constexpr std::size_t kDefault = std::size_t{128} << 20;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> limit_mb;
    std::size_t limit_bytes;
  };
  // Surrounding spaces and a plus sign are accepted; negative, empty, non-numeric and too large
  // input (2^64) falls back to 128. 17592186044415 is 2^44 - 1, and shifted by 20 bits it gives
  // 2^64 - 2^20, the largest whole number of MiB that fits. One more would overflow, so the result
  // stops at the maximum.
  const std::vector<Case> cases = {
      {std::nullopt, 128, kDefault},
      {"0", std::nullopt, kUntouched},
      {" 64 ", 64, std::size_t{64} << 20},
      {"+5", 5, std::size_t{5} << 20},
      {"-5", 128, kDefault},
      {"abc", 128, kDefault},
      {"", 128, kDefault},
      {"18446744073709551616", 128, kDefault},
      {"17592186044415", 17592186044415u, std::numeric_limits<std::size_t>::max() - ((1u << 20) - 1)},
      {"17592186044416", 17592186044416u, std::numeric_limits<std::size_t>::max()},
  };
  ScopedEngineSwitches fixed(switches_with(MmapWeightsMode::Off));
  const std::size_t original = swap_cache_limit(kUntouched);
  for (const auto& c : cases) {
    const EnvGuard env("PARLY_VOXPARLY_CACHE_LIMIT_MB", c.value);
    EXPECT_EQ(Model::mlx_cache_limit_mb(), c.limit_mb) << c.value.value_or("unset");
    swap_cache_limit(kUntouched);
    TestRuntime runtime(weights, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(runtime.load().has_value());
    EXPECT_EQ(swap_cache_limit(kUntouched), c.limit_bytes) << c.value.value_or("unset");
  }
  // The limit is shared by the whole process, so the first value is put back for the tests that
  // follow.
  swap_cache_limit(original);
}

TEST_F(WeightLoadingTest, AutoModeLogsOnceForEveryLoadAndMapsNothing) {
  ScopedEngineSwitches fixed(switches_with(MmapWeightsMode::Auto));
  EngineLogCapture log;
  TestRuntime runtime(unaligned, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(runtime.load().has_value());
  // An explicit load reads the file again each time, while load_array loads only when nothing is
  // loaded. The three calls therefore make two loads and two messages.
  ASSERT_TRUE(runtime.load_array("decoder.norm.weight").has_value());
  ASSERT_TRUE(runtime.load().has_value());
  const std::string expected = std::string(kAutoModeMessage) + " source=" + unaligned.string();
  EXPECT_THAT(log.messages(spdlog::level::info), ::testing::ElementsAre(expected, expected));
  EXPECT_FALSE(runtime.mmap_weights_loaded());
  EXPECT_FALSE(runtime.mmap_weights_path().has_value());
}

TEST_F(WeightLoadingTest, OffModeLoadsQuietly) {
  ScopedEngineSwitches fixed(switches_with(MmapWeightsMode::Off));
  EngineLogCapture log;
  TestRuntime runtime(weights, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(runtime.load().has_value());
  EXPECT_TRUE(runtime.weights_loaded());
  EXPECT_THAT(log.messages(spdlog::level::info), ::testing::IsEmpty());
}

TEST_F(WeightLoadingTest, MappingModesDecideWhetherAnAlignedFileIsMapped) {
  struct Case {
    MmapWeightsMode mode;
    bool mapped;
  };
  for (const Case c :
       {Case{MmapWeightsMode::Off, false}, Case{MmapWeightsMode::Auto, true}, Case{MmapWeightsMode::Force, true}}) {
    ScopedEngineSwitches fixed(switches_with(c.mode));
    TestRuntime runtime(weights, std::nullopt, std::nullopt, std::nullopt);
    auto loaded = runtime.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(runtime.mmap_weights_loaded(), c.mapped);
    EXPECT_EQ(runtime.mmap_weights_path().has_value(), c.mapped);
    // Named arrays always come from the array map.
    auto array = runtime.load_array("decoder.norm.weight");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->shape(), (std::vector<int32_t>{2}));
  }
}

TEST_F(WeightLoadingTest, FailedLoadsLeaveNothingLoadedAndTheNextAccessorRetries) {
  ScopedEngineSwitches fixed(switches_with(MmapWeightsMode::Off));
  TestRuntime pathless(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The second round shows that a failed load is not remembered as loaded: it gives the path error
  // again and not a missing tensor.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto array = pathless.load_array("decoder.norm.weight");
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error().message(), "voxparly backend requires a weights path");
    EXPECT_FALSE(pathless.weights_loaded());
  }

  const auto later = dir.path() / "later.safetensors";
  TestRuntime runtime(later, std::nullopt, std::nullopt, std::nullopt);
  auto missing = runtime.load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("mlx-c call failed in mlx_load_safetensors: code "));
  EXPECT_FALSE(runtime.weights_loaded());

  // The same runtime now finds the file: load_array tries the load again by itself, without
  // another call to load.
  std::filesystem::copy_file(weights, later);
  auto array = runtime.load_array("decoder.norm.weight");
  ASSERT_TRUE(array.has_value()) << array.error().message();
  EXPECT_EQ(array->shape(), (std::vector<int32_t>{2}));
}

TEST_F(WeightLoadingTest, MissingTensorIsNamedAndDoesNotReload) {
  ScopedEngineSwitches fixed(switches_with(MmapWeightsMode::Auto));
  EngineLogCapture log;
  TestRuntime runtime(unaligned, std::nullopt, std::nullopt, std::nullopt);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto array = runtime.load_array("decoder.layers.9.ffn_norm.weight");
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error().message(), "missing tensor: decoder.layers.9.ffn_norm.weight");
  }
  EXPECT_TRUE(runtime.weights_loaded());
  // One message for two failed lookups: the first call loaded the weights, and a name that is not
  // in them does not set off another load.
  EXPECT_EQ(log.messages(spdlog::level::info).size(), 1u);
}

TEST_F(WeightLoadingTest, TwoCallsThatNeedTheWeightsAtOnceShareOneLoad) {
  ScopedEngineSwitches fixed(switches_with(MmapWeightsMode::Auto));
  EngineLogCapture log;
  const TestRuntime runtime(unaligned, std::nullopt, std::nullopt, std::nullopt);
  // Each thread waits at the latch until the other has arrived, so their calls start together.
  // Each writes its own slot of failures, read only after the joins, so no lock is needed.
  std::latch start(2);
  std::string failures[2];
  const auto need = [&](int i) {
    start.arrive_and_wait();
    auto array = runtime.load_array("decoder.norm.weight");
    if (!array) failures[i] = array.error().message();
  };
  std::thread first(need, 0);
  std::thread second(need, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  EXPECT_TRUE(runtime.weights_loaded());
  // One load: every load in auto mode logs that it takes the array map.
  EXPECT_EQ(log.messages(spdlog::level::info).size(), 1u);
}

TEST_F(WeightLoadingTest, NativePlanStepNeedsTheLayerCountButKeepsTheWeights) {
  EngineSwitchValues values = switches_with(MmapWeightsMode::Auto);
  values.native_decoder_prebind = true;
  ScopedEngineSwitches fixed(values);
  EngineLogCapture log;

  TestRuntime without_layers(unaligned, std::nullopt, std::nullopt, config::ModelConfigSummary{});
  auto loaded = without_layers.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "native decoder prebind requires model_config.n_layers");
  EXPECT_TRUE(without_layers.weights_loaded());
  ASSERT_TRUE(without_layers.load_array("decoder.norm.weight").has_value());
  // The failed load logged once and load_array added nothing, which shows that the weights were
  // kept. The count has to be taken before the second runtime logs its own load.
  EXPECT_EQ(log.messages(spdlog::level::info).size(), 1u);

  config::ModelConfigSummary summary;
  // A layer count gets past the first refusal, so this load fails later, while the plan is built,
  // and the plan must stay absent.
  summary.n_layers = 2;
  TestRuntime with_layers(unaligned, std::nullopt, std::nullopt, summary);
  // These weights hold no decoder layers: building the plan fails, the weights stay loaded.
  EXPECT_FALSE(with_layers.load().has_value());
  EXPECT_TRUE(with_layers.weights_loaded());
  EXPECT_FALSE(with_layers.native_decoder_plan().has_value());
}

TEST_F(WeightLoadingTest, ClearsTheBufferCacheOnlyWhenSwitchedOn) {
  const Stream stream = Stream::default_cpu();
  // Freed arrays leave their buffers in MLX's cache.
  const auto fill_cache = [&] {
    std::vector<float> values(1 << 16, 1.0f);
    const int32_t shape[] = {1 << 16};
    auto a = Array::from_f32_slice(values, shape);
    ASSERT_TRUE(a.has_value());
    auto b = a->add(*a, stream);
    ASSERT_TRUE(b.has_value());
    // MLX is lazy: without the evaluation the sum would never be computed into a buffer. When the
    // lambda returns, the arrays are dropped and their buffers go to the cache; the sum alone
    // holds 65536 * 4 = 262144 bytes.
    ASSERT_EQ(mlx_array_eval(b->raw()), 0);
  };
  const auto cache_bytes = [] {
    std::size_t bytes = 0;
    EXPECT_EQ(mlx_get_cache_memory(&bytes), 0);
    return bytes;
  };
  for (const bool clear : {false, true}) {
    EngineSwitchValues values;
    values.clear_cache_each_step = clear;
    ScopedEngineSwitches fixed(values);
    fill_cache();
    const std::size_t before = cache_bytes();
    // With an empty cache both rounds would expect 0, and the test could not tell clearing from
    // doing nothing.
    ASSERT_GT(before, 0u);
    Model::maybe_clear_mlx_cache();
    if (clear) {
      EXPECT_EQ(cache_bytes(), 0u);
    } else {
      EXPECT_EQ(cache_bytes(), before);
    }
  }
}

}  // namespace
}  // namespace voxparly::runtime_tests
