// The engine backend on generated tiny models: construction from the model folder, the kept
// front end and its statistics, the refusals that never reach the engine, decodes, resets, the
// statistics object, and a whole server started over the engine.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "../tests/test_support.h"
#include "mlx/c/error.h"
#include "serve/model_dir.h"
#include "serve/voxparly_backend.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;

// MLX failures come back as status codes instead of ending the test program.
class ReturningMlxErrors {
 public:
  ReturningMlxErrors() { mlx_set_error_handler(&ignore, nullptr, nullptr); }
  ~ReturningMlxErrors() { mlx_set_error_handler(nullptr, nullptr, nullptr); }

 private:
  static void ignore(const char*, void*) {}
};

class VoxparlyBackendTest : public ::testing::Test {
 protected:
  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  fs::path dir = tmp.path() / "tiny";

  std::unique_ptr<serve::VoxparlyBackend> backend(parly_tools::TestModelOptions options = {}, serve::Cli cli = {}) {
    auto written = parly_tools::write_test_model(dir, options);
    EXPECT_TRUE(written.has_value()) << written.error();
    return backend_over_folder(cli);
  }

  std::unique_ptr<serve::VoxparlyBackend> backend_over_folder(serve::Cli cli = {}) {
    auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
    EXPECT_TRUE(artifacts.has_value());
    auto settings = serve::resolve_voxparly_settings(cli, *artifacts);
    EXPECT_TRUE(settings.has_value()) << settings.error().chain();
    auto created = serve::VoxparlyBackend::create(std::move(*settings));
    EXPECT_TRUE(created.has_value()) << created.error().chain();
    return std::move(*created);
  }

  static std::vector<float> primed_history() { return std::vector<float>(240, 0.0f); }
};

std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
  return pcm;
}

TEST_F(VoxparlyBackendTest, ReportsTheModelsPromptShape) {
  parly_tools::TestModelOptions options;
  options.left_pad_tokens = 16;
  options.delay_ms = 560;
  auto b = backend(options);
  EXPECT_EQ(b->name(), "voxparly");
  EXPECT_EQ(b->left_pad_tokens(), 16u);
  EXPECT_EQ(b->right_pad_tokens(), 17u);
  EXPECT_EQ(b->delay_tokens(), 7u);
  EXPECT_EQ(b->prompt_prefix_len(), 24u);
  EXPECT_EQ(b->transcription_delay_ms(), 560u);
  EXPECT_TRUE(b->wants_realtime_ingest());
  ASSERT_TRUE(b->preprocessor().sample_tail().has_value());
  EXPECT_EQ(*b->preprocessor().sample_tail(), primed_history());
  EXPECT_FALSE(b->realtime_engine_total_us().has_value());
}

TEST_F(VoxparlyBackendTest, RefusalsBeforeTheEngine) {
  auto b = backend();
  const auto pcm = tone(1280);
  for (const bool is_final : {false, true}) {
    auto wrong_rate = b->transcribe_pcm16(pcm, 44100, is_final, 8);
    ASSERT_FALSE(wrong_rate.has_value());
    EXPECT_EQ(wrong_rate.error().chain(), "voxparly backend expects 16000Hz mono PCM16 input");
    auto empty = b->transcribe_pcm16({}, 16000, is_final, 8);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
  }
  // A final call without a budget changes nothing, the kept front end included.
  auto no_budget = b->transcribe_pcm16(pcm, 16000, true, 0);
  ASSERT_TRUE(no_budget.has_value());
  EXPECT_FALSE(no_budget->has_value());
  EXPECT_EQ(b->mel_frames_total(), 0u);
  EXPECT_EQ(*b->preprocessor().sample_tail(), primed_history());
}

TEST_F(VoxparlyBackendTest, IngestFeedsTheKeptFrontEnd) {
  auto b = backend();
  // 240 samples of history plus one token of audio: (1520 - 400) / 160 + 1 = 8 frames.
  auto first = b->transcribe_pcm16(tone(1280), 16000, false, 4);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_FALSE(first->has_value()) << "ingest never returns text";
  EXPECT_EQ(b->mel_frames_last_chunk(), 8u);
  EXPECT_EQ(b->mel_values_last_chunk(), 8u * 128u);
  EXPECT_EQ(b->mel_frames_total(), 8u);
  ASSERT_TRUE(b->transcribe_pcm16(tone(1280), 16000, false, 4).has_value());
  EXPECT_EQ(b->mel_frames_total(), 16u);

  const auto stats = b->debug_stats();
  ASSERT_TRUE(stats.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"delayTokens", "leftPadTokens", "melFramesLastChunk", "melFramesTotal",
                                            "melValuesLastChunk", "promptPrefixLen", "runtime", "runtimeSummary"}));
  EXPECT_EQ((*stats)["melFramesTotal"], 16);
  EXPECT_EQ((*stats)["promptPrefixLen"], 39);

  b->reset_realtime_state();
  EXPECT_EQ(b->mel_frames_total(), 0u);
  EXPECT_EQ(b->mel_frames_last_chunk(), 0u);
  EXPECT_EQ(b->mel_values_last_chunk(), 0u);
  EXPECT_FALSE(b->realtime_engine_total_us().has_value());
  EXPECT_EQ(*b->preprocessor().sample_tail(), primed_history());
}

TEST_F(VoxparlyBackendTest, WithoutTokenizerIngestWorksButFinalDecodesFail) {
  ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
  fs::remove(dir / "tekken.json");
  auto b = backend_over_folder();
  EXPECT_EQ(b->left_pad_tokens(), 32u);
  ASSERT_TRUE(b->transcribe_pcm16(tone(1280), 16000, false, 0).has_value());
  const std::string message = "voxparly backend requires prompt token ids";
  auto whole = b->transcribe_pcm16(tone(1280), 16000, true, 4);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().chain(), message);
  serve::TranscribeOptions options;
  options.use_realtime_embeddings = true;
  auto streamed = b->transcribe_pcm16_with_options({}, 16000, true, 4, options);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().chain(), message);
}

TEST_F(VoxparlyBackendTest, WholeBufferDecodeTranscribes) {
  auto b = backend();
  auto ingested = b->transcribe_pcm16(tone(1280), 16000, false, 0);
  ASSERT_TRUE(ingested.has_value());
  auto result = b->transcribe_pcm16(tone(16000), 16000, true, 8);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(result->has_value()) << "a successful decode carries its transcript, even an empty one";
  // The whole-buffer path used its own front end and left a fresh one behind.
  EXPECT_EQ(*b->preprocessor().sample_tail(), primed_history());
  // (32 + 13 + 17) tokens of padded audio = 79360 samples, with 200 lead-in zeros: 495 frames.
  EXPECT_EQ(b->mel_frames_last_chunk(), 495u);
}

TEST_F(VoxparlyBackendTest, RealtimeEmbeddingsDecodeClearsItsWindow) {
  auto b = backend();
  serve::TranscribeOptions options;
  options.use_realtime_embeddings = true;
  options.decoder_window_tokens = 100;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->transcribe_pcm16(tone(1280), 16000, false, 0).has_value());
  auto partial = b->transcribe_pcm16_with_options({}, 16000, true, 4, options);
  // Cleared whatever the decode returned.
  EXPECT_FALSE(b->runtime().decoder_window_override().has_value());
  EXPECT_EQ(b->mel_frames_total(), 24u) << "a partial decode keeps the front end";
  ASSERT_TRUE(partial.has_value()) << partial.error().chain();
  EXPECT_TRUE(partial->has_value());

  options.final_decode = true;
  auto final = b->transcribe_pcm16_with_options(tone(1280), 16000, true, 0, options);
  ASSERT_TRUE(final.has_value());
  EXPECT_FALSE(final->has_value());
  EXPECT_EQ(b->mel_frames_total(), 32u) << "the chunk was ingested before the empty budget ended the call";
  EXPECT_EQ(*b->preprocessor().sample_tail(), primed_history()) << "a final call replaces the front end";
}

TEST_F(VoxparlyBackendTest, ServerStartsOverTheEngine) {
  ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
  serve_test::ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  serve::Cli cli;
  cli.port = 0;
  cli.model_dir = dir;
  std::ostringstream out;
  auto server = serve::Server::start(cli, serve::ServeHooks{.voxparly = &serve::make_voxparly_backend, .out = &out});
  ASSERT_TRUE(server.has_value()) << server.error().chain();
  serve_test::RunningServer running(std::move(*server));
  EXPECT_TRUE(out.str().starts_with("parly-serve listening on http://127.0.0.1:")) << out.str();
  for (const char* route : {"/v1/health", "/v1/status", "/v1/version", "/v1/models"}) {
    EXPECT_EQ(serve_test::http_get(running.port(), route).status, 200u) << route;
  }
  const auto status = nlohmann::json::parse(serve_test::http_get(running.port(), "/v1/status").body);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["backend"], "voxparly");
}

}  // namespace
