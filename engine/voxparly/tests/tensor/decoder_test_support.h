// Shared pieces of the text-decoder and speculative tests: generated tiny models kept for the whole
// test program, deterministic audio rows, input-row builders, greedy single steps as the reference
// path, and host copies of arrays and caches for bit-exact comparison.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime_test_support.h"
#include "tensor/voxparly/model.h"
#include "test_model.h"

namespace voxparly::decoder_tests {

using parly_mlx::Array;
using parly_mlx::DType;
using parly_mlx::Stream;
using runtime_tests::device_stream;
using runtime_tests::quant_name;
using runtime_tests::TinyModel;

// What a generated model is made of; models with equal specs are written once per program.
struct ModelSpec {
  parly_tools::QuantMode quant = parly_tools::QuantMode::Q4;
  parly_tools::WeightsMode weights = parly_tools::WeightsMode::Random;
  std::uint32_t eos_rank = 2;
  std::uint32_t pad_rank = 32;

  auto key() const { return std::tuple(static_cast<int>(quant), static_cast<int>(weights), eos_rank, pad_rank); }
};

inline const TinyModel& tiny_model(const ModelSpec& spec) {
  static runtime_tests::TempFolder folder("parly-dec-");
  static std::map<std::tuple<int, int, std::uint32_t, std::uint32_t>, TinyModel> models;
  const auto key = spec.key();
  if (auto it = models.find(key); it != models.end()) return it->second;
  parly_tools::TestModelOptions options;
  options.seed = 7;
  options.quant = spec.quant;
  options.weights = spec.weights;
  options.eos_rank = spec.eos_rank;
  options.pad_rank = spec.pad_rank;
  options.threads = 2;
  const auto dir = folder.path() / fmt::format("m{}", models.size());
  return models.emplace(key, runtime_tests::write_tiny_model(dir, options)).first->second;
}

// Unwraps a result, failing the test (and aborting it through the exception GoogleTest's
// assertion helpers cannot give from a non-void function) when it is an error.
template <typename T>
T must(parly_mlx::Result<T> result, const char* what) {
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error().message();
    throw std::runtime_error(what);
  }
  return std::move(*result);
}
template <typename T>
T must(parly_mlx::MlxResult<T> result, const char* what) {
  return must(parly_mlx::into_error(std::move(result)), what);
}

// The array's elements as float32, row-major.
inline std::vector<float> host_values(const Array& a) {
  const Stream stream = device_stream();
  auto f32 = must(a.astype(DType::Float32, stream), "astype");
  auto dense = must(f32.contiguous(false, stream), "contiguous");
  return must(dense.to_vec_f32(), "to_vec_f32");
}

inline std::vector<std::int32_t> host_ids(const Array& a) {
  const Stream stream = device_stream();
  auto i32 = must(a.astype(DType::Int32, stream), "astype");
  auto dense = must(i32.contiguous(false, stream), "contiguous");
  return must(dense.to_vec_i32(), "to_vec_i32");
}

// Bitwise equality of float data (so -0 differs from 0 and equal NaNs compare equal).
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Index of the first differing element, for failure messages.
inline std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
  }
  return n;
}

inline float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0.0F;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Audio-embedding-like rows [rows, width], deterministic.
inline Array audio_rows(std::int32_t rows, std::int32_t width, std::uint32_t seed = 5, float spread = 0.5F) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0F, spread);
  std::vector<float> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width));
  for (float& v : values) v = dist(gen);
  const std::int32_t shape[] = {rows, width};
  return must(Array::from_f32_slice(values, shape), "audio rows");
}

// Decoder input rows for `ids`, row i aligned with audio row first_row + i.
inline Array input_rows(TestRuntime& runtime, const std::vector<std::int32_t>& ids, const Array& audio,
                        std::uint64_t first_row, const Stream& stream) {
  std::vector<Array> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    rows.push_back(
        must(runtime.decoder_token_embedding_with_audio_row(runtime.state, ids[i], audio, first_row + i, stream),
             "input row"));
  }
  if (rows.size() == 1) return std::move(rows.front());
  return must(Array::concatenate(std::span<const Array>(rows), 0, stream), "concatenate rows");
}

// Keys and values of every layer, on the host.
struct HostCache {
  std::vector<std::int32_t> shape;
  std::vector<float> keys;
  std::vector<float> values;
  std::uint64_t cached_tokens = 0;
  std::uint64_t ring_capacity = 0;
  std::uint64_t ring_cursor = 0;
};
inline std::vector<HostCache> host_caches(const std::vector<DecoderKvCache>& caches) {
  std::vector<HostCache> out;
  for (const auto& c : caches) {
    out.push_back(
        {c.keys.shape(), host_values(c.keys), host_values(c.values), c.cached_tokens, c.ring_capacity, c.ring_cursor});
  }
  return out;
}

inline void expect_same_caches(const std::vector<HostCache>& got, const std::vector<HostCache>& want,
                               const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].shape, want[i].shape) << label << " layer " << i;
    EXPECT_EQ(got[i].cached_tokens, want[i].cached_tokens) << label << " layer " << i;
    EXPECT_EQ(got[i].ring_capacity, want[i].ring_capacity) << label << " layer " << i;
    EXPECT_EQ(got[i].ring_cursor, want[i].ring_cursor) << label << " layer " << i;
    EXPECT_TRUE(same_bits(got[i].keys, want[i].keys))
        << label << " layer " << i << " keys differ at " << first_difference(got[i].keys, want[i].keys);
    EXPECT_TRUE(same_bits(got[i].values, want[i].values))
        << label << " layer " << i << " values differ at " << first_difference(got[i].values, want[i].values);
  }
}

// One decoder run's host results.
struct StepResult {
  std::vector<std::int32_t> ids;
  std::vector<float> probe;
  std::vector<DecoderKvCache> caches;
};

inline StepResult run_rows(TestRuntime& runtime, const Array& rows, const std::vector<DecoderKvCache>* caches,
                           std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
                           const Stream& stream, std::uint64_t t = 6) {
  const std::uint64_t layers = *runtime.config_state().model_config->n_layers;
  auto out = must(runtime.decoder_layers_logits_from_hidden_with_cache(runtime.state, layers, rows, caches, t,
                                                                       position_offset, ring_window, true, stream),
                  "decoder layers");
  return {std::move(out.argmax_ids), std::move(out.probe_logits), std::move(out.caches)};
}

// Switches for decoder tests: defaults, with the folding switch as given.
inline switches::EngineSwitchValues decoder_switches(bool fold = true) {
  switches::EngineSwitchValues values;
  values.fold_decoder_ada_into_ffn_norm = fold;
  values.mmap_weights_mode = switches::MmapWeightsMode::Off;
  return values;
}

// What most decoder fixtures hold, in this order: MLX failures returned as statuses, the decoder
// switches fixed, a runtime over the generated model of `spec`, and the device stream.
class DecoderRuntimeMembers {
 protected:
  explicit DecoderRuntimeMembers(const ModelSpec& spec)
      : fixed_(decoder_switches()), model_(tiny_model(spec)), runtime_(runtime_tests::runtime_for(model_)) {}

  runtime_tests::ReturningMlxErrors errors_;
  switches::ScopedEngineSwitches fixed_;
  const TinyModel& model_;
  std::unique_ptr<TestRuntime> runtime_;
  Stream stream_ = device_stream();
};

}  // namespace voxparly::decoder_tests
