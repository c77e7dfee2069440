// What the tests over the real engine share: MLX failures returned as status codes while a test
// runs (instead of ending the test program), the engine over a model folder, the sawtooth the
// streaming tests speak with, and the small trained model's golden recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_backend/voxparly_backend.h"
#include "parly_mlx_testing/returning_mlx_errors.h"
#include "parly_testing/wav.h"
#include "serve/artifacts.h"
#include "serve/backend.h"

namespace engine_test {

// MLX failures come back as status codes instead of ending the test program, while it lives.
using parly_mlx_testing::ReturningMlxErrors;

// The engine over the model in `dir` with the default settings, as the server makes it; none (and
// a test failure) when it cannot be made.
inline std::unique_ptr<serve::VoxparlyBackend> backend_over(const std::filesystem::path& dir) {
  auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  EXPECT_TRUE(artifacts.has_value());
  if (!artifacts) return nullptr;
  auto settings = serve::resolve_voxparly_settings(serve::BackendSettings{}, *artifacts);
  EXPECT_TRUE(settings.has_value());
  if (!settings) return nullptr;
  auto created = serve::VoxparlyBackend::create(std::move(*settings));
  EXPECT_TRUE(created.has_value()) << created.error().chain();
  if (!created) return nullptr;
  return std::move(*created);
}

// A sawtooth of `samples` 16-bit samples, rising `step` a sample from -`span` to `span`.
inline std::vector<std::int16_t> voice(std::size_t samples, std::size_t step, int span) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    pcm[i] = static_cast<std::int16_t>(static_cast<int>((i * step) % static_cast<std::size_t>(2 * span)) - span);
  }
  return pcm;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The samples of the recording the small trained model's golden transcript was made from.
inline std::vector<std::int16_t> golden_pcm() {
  return parly_testing::wav_samples(read_bytes(std::filesystem::path(PARLY_TRAINED_MODEL_DIR) / "check/golden.wav"));
}

}  // namespace engine_test
