// Shared helpers of the encoder and ingest tests: generated tiny models kept for a whole test suite,
// deterministic log-mel input, and readers that bring arrays and the embedding store back to the
// host for comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime_test_support.h"
#include "tensor/voxparly/audio/log_mel.h"
#include "tensor/voxparly/model.h"
#include "test_model.h"

namespace voxparly::encoder_tests {

using parly_mlx::Array;
using parly_mlx::DType;
using parly_mlx::Stream;
using runtime_tests::device_stream;
using runtime_tests::quant_name;

// Tiny models in both weight forms, written once per test program and removed at its end.
class TinyModels {
 public:
  static const runtime_tests::TinyModel& get(parly_tools::QuantMode quant) {
    static TinyModels models;
    return quant == parly_tools::QuantMode::Q4 ? models.q4_ : models.mxfp8_;
  }

 private:
  TinyModels()
      : q4_(runtime_tests::write_tiny_model(folder_.path() / "q4", parly_tools::QuantMode::Q4)),
        mxfp8_(runtime_tests::write_tiny_model(folder_.path() / "mxfp8", parly_tools::QuantMode::Mxfp8)) {}
  runtime_tests::TempFolder folder_{"parly-enc-"};
  runtime_tests::TinyModel q4_;
  runtime_tests::TinyModel mxfp8_;
};

// Log-mel-like values (mostly within [-1, 1.5]) for `frames` frames, time-major as in a chunk.
// The draws fill one band after another, so a seed gives the same spectrogram in any layout.
inline audio::LogMelChunk mel_input(std::size_t frames, std::uint32_t seed = 11, std::size_t bands = audio::kMelBands) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.25f, 0.5f);
  audio::LogMelChunk chunk;
  chunk.n_mels = bands;
  chunk.n_frames = frames;
  chunk.values.resize(bands * frames);
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t t = 0; t < frames; ++t) chunk.values[t * bands + b] = dist(gen);
  }
  return chunk;
}

// Frames [from, to) of a time-major chunk.
inline audio::LogMelChunk mel_frames(const audio::LogMelChunk& all, std::size_t from, std::size_t to) {
  audio::LogMelChunk part;
  part.n_mels = all.n_mels;
  part.n_frames = to - from;
  const auto first = all.values.begin() + static_cast<std::ptrdiff_t>(from * all.n_mels);
  part.values.assign(first, first + static_cast<std::ptrdiff_t>((to - from) * all.n_mels));
  return part;
}

// The array's elements as float32, row-major.
inline std::vector<float> host_values(const Array& a) {
  const Stream stream = device_stream();
  auto f32 = a.astype(DType::Float32, stream);
  EXPECT_TRUE(f32.has_value());
  if (!f32) return {};
  auto dense = f32->contiguous(false, stream);
  EXPECT_TRUE(dense.has_value());
  if (!dense) return {};
  auto values = dense->to_vec_f32();
  EXPECT_TRUE(values.has_value());
  return values ? *values : std::vector<float>{};
}

// Every row of the stream's embedding store, in order, as float32.
inline std::vector<float> stored_embeddings(const TestRuntime& runtime) {
  const auto& state = runtime.state;
  std::vector<float> out;
  if (state.audio_embeddings) out = host_values(*state.audio_embeddings);
  for (const auto& segment : state.audio_embedding_segments) {
    const auto rows = host_values(segment);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

inline float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Largest element difference, relative to the reference's largest magnitude.
inline float relative_difference(const std::vector<float>& got, const std::vector<float>& want) {
  float diff = 0.0f;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    diff = std::max(diff, std::fabs(got[i] - want[i]));
  }
  const float scale = std::max(max_abs(want), 1e-6f);
  return diff / scale;
}

// Engine switches with the two ingest choices set; everything else at its default.
inline switches::EngineSwitchValues ingest_switches(bool incremental, bool segmented = true) {
  switches::EngineSwitchValues values;
  values.realtime_incremental_encoder = incremental;
  values.segment_realtime_audio_embeddings = segmented;
  return values;
}

}  // namespace voxparly::encoder_tests
