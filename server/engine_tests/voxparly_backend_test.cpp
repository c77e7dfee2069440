// The engine backend on generated tiny models: construction from the model folder, a stream's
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
#include "engine_backend/voxparly_backend.h"
#include "tensor/voxparly/model.h"
#include "engine_test_support.h"
#include "mlx/c/error.h"
#include "mlx/c/parly/cpu_target.h"
#include "serve/model_dir.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;

using engine_test::ReturningMlxErrors;

// Has no SetUp that writes a model. Each test does that itself, so it can choose the model options
// or change the folder before the backend reads it.
class VoxparlyBackendTest : public ::testing::Test {
 protected:
  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  fs::path dir = tmp.path() / "tiny";

  // Writes the model and then loads it. The checks are the EXPECT kind because GoogleTest's ASSERT
  // macros need a function that returns void.
  std::unique_ptr<serve::VoxparlyBackend> backend(parly_tools::TestModelOptions options = {},
                                                  serve::BackendSettings cli = {}) {
    auto written = parly_tools::write_test_model(dir, options);
    EXPECT_TRUE(written.has_value()) << written.error().chain();
    return backend_over_folder(cli);
  }

  // Loads whatever the folder holds at that moment, so a model has to be written first. It is
  // separate from backend() so that a test can alter the files between writing and loading.
  std::unique_ptr<serve::VoxparlyBackend> backend_over_folder(serve::BackendSettings cli = {}) {
    auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
    EXPECT_TRUE(artifacts.has_value());
    auto settings = serve::resolve_voxparly_settings(cli, *artifacts);
    EXPECT_TRUE(settings.has_value()) << settings.error().chain();
    auto created = serve::VoxparlyBackend::create(std::move(*settings));
    EXPECT_TRUE(created.has_value()) << created.error().chain();
    // Moves the backend out of the result, which leaves the test as its sole owner.
    return std::move(*created);
  }
};

// A sawtooth from -1000 to 999 that wraps about every 54 samples: index 0 gives -1000, 1 gives
// -963, 54 gives 998 and 55 gives -965. The subtraction is done in unsigned arithmetic and wraps
// below zero, but the conversion to 16 bits brings back the intended negative value.
std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
  return pcm;
}

TEST_F(VoxparlyBackendTest, ReportsTheModelsPromptShape) {
  // Values other than the defaults of 32 and 480 ms, so the backend has to report what the folder
  // says. One token lasts 80 ms, so 560 ms are 7 tokens, and the prefix is 1 + 16 + 7 = 24.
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
  const auto stream = b->open_stream().value();
  ASSERT_NE(b->stream(stream), nullptr);
  EXPECT_EQ(b->stream(stream)->front_end(), nullptr) << "nothing is allocated before the stream's first audio";
  // The time is an empty optional, not zero, on a stream for which nothing has been decoded.
  EXPECT_FALSE(b->realtime_engine_total_us(stream).has_value());
}

TEST_F(VoxparlyBackendTest, RefusalsBeforeTheEngine) {
  auto b = backend();
  const auto stream = b->open_stream().value();
  // Appending no samples is accepted and counts as success.
  ASSERT_TRUE(b->append_audio(stream, {}).has_value());
  // Results have two levels: the outer one says whether the call failed, the inner one whether
  // there is a transcript. A zero budget or an empty recording gives success without a transcript,
  // so callers must test both levels.
  for (auto empty : {b->decode_final(stream, 0, std::nullopt), b->decode_partial(stream, 0, 100),
                     b->transcribe_recording(stream, {}, 8), b->transcribe_recording(stream, tone(1280), 0)}) {
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
  }
  // Still zero although one of the calls above brought 1280 samples: with a budget of 0 it returns
  // before any mel frame is counted.
  EXPECT_EQ(b->stream(stream)->mel_frames_total(), 0u);
  // A stream the backend never opened, or one already dropped.
  b->close_stream(stream);
  // A closed id gives a null pointer, so a pointer from stream() must not be kept across
  // close_stream.
  EXPECT_EQ(b->stream(stream), nullptr);
  auto closed = b->append_audio(stream, tone(1280));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().chain(), "no open engine stream " + std::to_string(stream));
  EXPECT_FALSE(b->debug_stats(stream).has_value());
  EXPECT_EQ(b->open_stream_count(), 0u);
}

TEST_F(VoxparlyBackendTest, IngestFeedsTheStreamsFrontEnd) {
  auto b = backend();
  const auto stream = b->open_stream().value();
  // 240 samples of history plus one token of audio: (1520 - 400) / 160 + 1 = 8 frames.
  ASSERT_TRUE(b->append_audio(stream, tone(1280)).has_value());
  // This pointer is used to the end of the test, across more audio, the opening of a second stream
  // and a reset. The stream object therefore has to stay at the same address through all of these.
  const auto* open = b->stream(stream);
  ASSERT_NE(open->front_end(), nullptr);
  EXPECT_EQ(open->mel_frames_last_chunk(), 8u);
  // Each frame has 128 mel values, so 8 frames make 1024.
  EXPECT_EQ(open->mel_values_last_chunk(), 8u * 128u);
  EXPECT_EQ(open->mel_frames_total(), 8u);
  // Eight frames advance by 8 × 160 = 1280 samples and leave 240 of the 1520 over. With the next
  // 1280 that is 1520 again, so each further token of audio adds another 8 frames.
  ASSERT_TRUE(b->append_audio(stream, tone(1280)).has_value());
  EXPECT_EQ(open->mel_frames_total(), 16u);

  const auto stats = b->debug_stats(stream);
  ASSERT_TRUE(stats.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats->items()) keys.push_back(k);
  // Listed alphabetically, the order in which nlohmann::json walks an object by default. A new
  // statistic has to be inserted at its sorted place here.
  EXPECT_EQ(keys, (std::vector<std::string>{"delayTokens", "leftPadTokens", "melFramesLastChunk", "melFramesTotal",
                                            "melValuesLastChunk", "promptPrefixLen", "runtime", "runtimeSummary"}));
  EXPECT_EQ((*stats)["melFramesTotal"], 16);
  // The default prompt: 1 + 32 left-pad tokens + 6 delay tokens (480 ms / 80 ms).
  EXPECT_EQ((*stats)["promptPrefixLen"], 39);

  // Another stream starts from nothing and leaves this one as it was.
  const auto other = b->open_stream().value();
  // Half a token: (240 + 640 - 400) / 160 + 1 = 4 frames.
  ASSERT_TRUE(b->append_audio(other, tone(640)).has_value());
  EXPECT_EQ((*b->debug_stats(other))["melFramesTotal"], 4);
  EXPECT_EQ(open->mel_frames_total(), 16u);

  // A reset clears the counters and drops the front end but keeps the stream open under the same
  // id, unlike close_stream.
  b->reset_stream(stream);
  EXPECT_EQ(open->mel_frames_total(), 0u);
  EXPECT_EQ(open->mel_frames_last_chunk(), 0u);
  EXPECT_EQ(open->mel_values_last_chunk(), 0u);
  EXPECT_FALSE(b->realtime_engine_total_us(stream).has_value());
  EXPECT_EQ(open->front_end(), nullptr);
  EXPECT_EQ(b->stream(other)->mel_frames_total(), 4u) << "a reset touches its own stream only";
  ASSERT_TRUE(b->append_audio(stream, tone(1280)).has_value());
  // Without the history the same audio would give only (1280 - 400) / 160 + 1 = 6 frames, with the
  // division rounded down.
  EXPECT_EQ(open->mel_frames_last_chunk(), 8u) << "a reset stream starts with the 240-sample history again";
}

TEST_F(VoxparlyBackendTest, WithoutTokenizerIngestWorksButFinalDecodesFail) {
  ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
  // Has to happen before the backend is built. The test then loads with backend_over_folder,
  // because backend() would write the model, tokenizer included, once more.
  fs::remove(dir / "tekken.json");
  auto b = backend_over_folder();
  EXPECT_EQ(b->left_pad_tokens(), 32u);
  const auto stream = b->open_stream().value();
  ASSERT_TRUE(b->append_audio(stream, tone(1280)).has_value());
  const std::string message = "voxparly backend requires prompt token ids";
  // Audio and budgets are all non-zero here, since an empty recording or a zero budget can end in
  // success without a transcript and would not show the missing prompt.
  for (auto refused : {b->transcribe_recording(stream, tone(1280), 4), b->decode_partial(stream, 4, std::nullopt),
                       b->decode_final(stream, 4, std::nullopt)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain(), message);
  }
}

TEST_F(VoxparlyBackendTest, WholeBufferDecodeTranscribes) {
  auto b = backend();
  const auto stream = b->open_stream().value();
  // Gives the stream a front end first, so that finding none after the whole-buffer decode is a
  // real change and not the initial state.
  ASSERT_TRUE(b->append_audio(stream, tone(1280)).has_value());
  // One second is 12.5 tokens of 1280 samples. The padded audio rounds this up to 13 tokens, so
  // the last half token is still heard.
  auto result = b->transcribe_recording(stream, tone(16000), 8);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(result->has_value()) << "a successful decode carries its transcript, even an empty one";
  // The whole-buffer path used its own front end and dropped the stream's.
  EXPECT_EQ(b->stream(stream)->front_end(), nullptr);
  // (32 + 13 + 17) tokens of padded audio = 79360 samples, with 200 lead-in zeros: 495 frames.
  EXPECT_EQ(b->stream(stream)->mel_frames_last_chunk(), 495u);
}

TEST_F(VoxparlyBackendTest, RealtimeEmbeddingsDecodeClearsItsWindow) {
  auto b = backend();
  const auto stream = b->open_stream().value();
  // Three tokens of audio at 8 frames each make the 24 frames expected below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->append_audio(stream, tone(1280)).has_value());
  auto partial = b->decode_partial(stream, 4, 100);
  // Cleared whatever the decode returned.
  EXPECT_FALSE(b->stream(stream)->decode_state().decoder_window_override.has_value());
  EXPECT_EQ(b->stream(stream)->mel_frames_total(), 24u) << "a partial decode keeps the front end";
  EXPECT_NE(b->stream(stream)->front_end(), nullptr);
  // Comes after the state checks, so the clean-up is also verified when the decode itself fails.
  ASSERT_TRUE(partial.has_value()) << partial.error().chain();
  EXPECT_TRUE(partial->has_value());

  // Continues on the front end that the partial decode kept, which takes the total from 24 to 32.
  ASSERT_TRUE(b->append_audio(stream, tone(1280)).has_value());
  // With a budget of 0 there is no transcript, yet the call is not without effect: it still gives
  // up the front end, while the frame total stays.
  auto final = b->decode_final(stream, 0, std::nullopt);
  ASSERT_TRUE(final.has_value());
  EXPECT_FALSE(final->has_value());
  EXPECT_EQ(b->stream(stream)->mel_frames_total(), 32u);
  EXPECT_EQ(b->stream(stream)->front_end(), nullptr) << "a final call replaces the front end";
}

TEST_F(VoxparlyBackendTest, ServerStartsOverTheEngine) {
  ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
  serve_test::ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  serve::Cli cli;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
  // read from running.port() afterwards.
  cli.port = 0;
  cli.model_dir = dir;
  // Receives the start-up line in place of the console. The server gets only its address, so it is
  // declared first and outlives the server.
  std::ostringstream out;
  auto server = serve::Server::start(cli, serve::ServeHooks{.voxparly = &serve::make_voxparly_backend, .out = &out});
  ASSERT_TRUE(server.has_value()) << server.error().chain();
  serve_test::RunningServer running(std::move(*server));
  // Compared up to the colon only, because the port that follows differs from run to run.
  EXPECT_TRUE(out.str().starts_with("parly-serve listening on http://127.0.0.1:")) << out.str();
  for (const char* route : {"/v1/health", "/v1/status", "/v1/version", "/v1/models"}) {
    EXPECT_EQ(serve_test::http_get(running.port(), route).status, 200u) << route;
  }
  const auto status = nlohmann::json::parse(serve_test::http_get(running.port(), "/v1/status").body);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["backend"], "voxparly");
  // The kernels' instruction-set cap this process started with, and the set it leaves them.
  EXPECT_EQ(status["cpuTarget"], mlx_parly_cpu_target());
  EXPECT_EQ(status["kernelInstructionSet"], mlx_parly_kernel_instruction_set());
  // The comparison above would also hold if both sides were empty, so this rules that case out.
  EXPECT_NE(status["kernelInstructionSet"], "");
}

}  // namespace
