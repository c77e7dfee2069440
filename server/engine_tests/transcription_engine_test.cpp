// A file transcription through the real engine backend on a generated tiny model: the whole-
// recording call with its budget and resets, and the upload route of a server over the engine.
#include "parly_testing/wav.h"
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "../tests/test_support.h"
#include "engine_backend/startup_checks.h"
#include "engine_backend/voxparly_backend.h"
#include "tensor/voxparly/model.h"
#include "engine_test_support.h"
#include "live_client.h"
#include "mlx/c/error.h"
#include "serve/audio_decode/audio_decode.h"
#include "serve/audio_decode/batch.h"
#include "serve/model_dir.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

using engine_test::ReturningMlxErrors;

// Sweeps upward while it plays: the phase (200 + 400t)·t has the slope 200 + 800t, so the pitch
// starts at 200 Hz and reaches 1000 Hz after one second. The peak of 8000 stays well inside the
// 16-bit range. Nothing here is random, so two calls with the same length give identical samples,
// which the repeat comparisons below rely on.
std::vector<std::int16_t> chirp(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * (200.0 + 400.0 * t) * t));
  }
  return pcm;
}

std::string wav(const std::vector<std::int16_t>& pcm) {
  return parly_testing::mono_wav(pcm);
}

// Writes a new tiny model for each test into that test's own temporary folder, so a test may
// damage its model files without touching another's. A failed write is a fatal failure in SetUp,
// and GoogleTest then skips the test body.
class EngineTranscription : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before the other members and destroyed after them.
  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  // Built from tmp, so it has to stay declared below it: members are initialised in declaration
  // order.
  fs::path dir = tmp.path() / "tiny";

  void SetUp() override { ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value()); }
};

TEST_F(EngineTranscription, WholeRecordingCallOnTheEngineBackend) {
  auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  ASSERT_TRUE(artifacts.has_value());
  auto settings = serve::resolve_voxparly_settings(serve::BackendSettings{}, *artifacts);
  ASSERT_TRUE(settings.has_value()) << settings.error().chain();
  auto backend = serve::VoxparlyBackend::create(std::move(*settings));
  ASSERT_TRUE(backend.has_value()) << backend.error().chain();
  // Only a reference; backend keeps the ownership and has to stay alive for as long as engine is
  // used.
  serve::VoxparlyBackend& engine = **backend;

  // One second at the defaults (left 32, right 17, delay 480 ms): 12 whole tokens, 61 in all,
  // a prefix of 39, so 22 new tokens at most.
  EXPECT_EQ(serve::audio_decode::batch_max_new_tokens(engine.left_pad_tokens(), engine.right_pad_tokens(),
                                                      engine.prompt_prefix_len(), 16000),
            22u);
  // A live stream first: the batch call must neither see its audio nor disturb it.
  const auto live = engine.open_stream().value();
  // One token of audio, 1280 samples, which gives the live stream the 8 mel frames that are
  // checked again after the batch call.
  ASSERT_TRUE(engine.append_audio(live, chirp(1280)).has_value());
  const auto pcm = chirp(16000);
  // Takes the engine and the samples but no stream id: the call opens a stream of its own, so the
  // count of 1 below can only be the live stream.
  const auto first = serve::audio_decode::transcribe_batch_pcm16(engine, pcm);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_EQ(engine.open_stream_count(), 1u) << "the call's own stream is gone afterwards";
  EXPECT_EQ(engine.stream(live)->mel_frames_total(), 8u) << "the live stream kept what it heard";
  engine.close_stream(live);
  // Runs with the live stream closed, whereas the first call ran beside it. Equal results
  // therefore also show that an open stream has no influence on the words.
  const auto again = serve::audio_decode::transcribe_batch_pcm16(engine, pcm);
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  EXPECT_EQ(*again, *first) << "the same recording gives the same words";
}

// Runs four decodes of one recording on one stream: without a flag, with an unset flag, with a set
// flag, and without a flag again. Comparing token ids as well as text catches a change that
// happens to produce the same words.
TEST_F(EngineTranscription, ACancelFlagStopsTheRecordingAndUnsetChangesNoToken) {
  auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  ASSERT_TRUE(artifacts.has_value());
  auto settings = serve::resolve_voxparly_settings(serve::BackendSettings{}, *artifacts);
  ASSERT_TRUE(settings.has_value()) << settings.error().chain();
  auto backend = serve::VoxparlyBackend::create(std::move(*settings));
  ASSERT_TRUE(backend.has_value()) << backend.error().chain();
  serve::VoxparlyBackend& engine = **backend;
  const auto stream = engine.open_stream().value();
  // Two seconds are 32000 samples, exactly 25 tokens of 1280. By the arithmetic of the test above
  // the budget is 32 + 25 + 17 - 39 = 35 new tokens.
  const auto pcm = chirp(2 * 16000);
  const std::size_t budget = serve::audio_decode::batch_max_new_tokens(
      engine.left_pad_tokens(), engine.right_pad_tokens(), engine.prompt_prefix_len(), pcm.size());
  // Looks the stream up again on every call and returns a copy of the ids. A saved result such as
  // plain_tokens is thus a snapshot that later decodes on the same stream cannot overwrite.
  const auto tokens = [&] { return engine.stream(stream)->decode_state().last_generated_token_ids; };

  const auto plain = engine.transcribe_recording(stream, pcm, budget);
  ASSERT_TRUE(plain.has_value()) << plain.error().chain();
  const auto plain_tokens = tokens();
  // Without at least one token the comparisons below would hold trivially, empty list against
  // empty list.
  ASSERT_FALSE(plain_tokens.empty());

  serve::CancelFlag unset{false};
  const auto watched = engine.transcribe_recording(stream, pcm, budget, &unset);
  ASSERT_TRUE(watched.has_value()) << watched.error().chain();
  EXPECT_EQ(*watched, *plain);
  EXPECT_EQ(tokens(), plain_tokens) << "a flag that is never set changes no token";

  // Already set before the call starts, so the outcome does not depend on timing or on a second
  // thread.
  serve::CancelFlag set{true};
  const auto cancelled = engine.transcribe_recording(stream, pcm, budget, &set);
  ASSERT_FALSE(cancelled.has_value());
  // Cancellation arrives as an error, not as an empty transcript, and callers can tell it from a
  // real failure with is_engine_cancelled. The next check pins the text as well: no outer context
  // is added around it.
  EXPECT_TRUE(serve::is_engine_cancelled(cancelled.error())) << cancelled.error().chain();
  EXPECT_EQ(cancelled.error().chain(), "cancelled");

  // The stream is usable after a cancelled call, and hears what it heard before.
  const auto after = engine.transcribe_recording(stream, pcm, budget);
  ASSERT_TRUE(after.has_value()) << after.error().chain();
  // Equal ids show that the cancelled call left nothing behind in the stream that would alter the
  // next decode.
  EXPECT_EQ(tokens(), plain_tokens);
  engine.close_stream(stream);
}

TEST_F(EngineTranscription, UploadRouteOverTheEngine) {
  // Both environment settings are made before the server starts and, being declared earlier, are
  // destroyed after it. The runtime folder lies under the test's temporary folder, and the request
  // below carries no authorization header.
  serve_test::ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  serve_test::ScopedEnv key("PARLY_API_KEY", std::nullopt);
  const auto engine_server = live_client::start_engine_server(dir);
  ASSERT_NE(engine_server, nullptr);
  // Refers to an object reached through engine_server, which has to stay in scope until the last
  // request is done.
  serve_test::RunningServer& running = *engine_server->running;

  const std::string boundary = "engine-test-boundary";
  // Each part opens with two dashes and the boundary, and the closing line adds two more dashes at
  // its end. The empty line separates the part's headers from the file, and the CRLF before the
  // closing boundary belongs to the delimiter, not to the WAV. The string carries its own length,
  // so zero bytes in the samples survive the concatenation.
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chirp.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           wav(chirp(16000)) + "\r\n--" + boundary + "--\r\n";
  // Never run: connect, write and read below are the blocking forms and need no event loop.
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), running.port()});
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/v1/audio/transcriptions", 11};
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::content_type, "multipart/form-data; boundary=" + boundary);
  request.set("x-parly-profile", "1");
  request.body() = body;
  // Has to follow the body assignment, because it derives the Content-Length header from the
  // body's size.
  request.prepare_payload();
  bhttp::write(stream, request);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(stream, buffer, response);
  // Fatal on purpose: an error reply should be printed here instead of reaching the JSON parser,
  // which throws on text it cannot parse.
  ASSERT_EQ(response.result_int(), 200u) << response.body();
  const auto reply = nlohmann::json::parse(response.body());
  ASSERT_TRUE(reply.is_object());
  // The profile figures travel in response headers, so the JSON body holds nothing besides the
  // text.
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_TRUE(reply["text"].is_string());
  // The sample count comes through the WAV decoding unchanged, and 16000 samples at 16 kHz are
  // 1000 ms.
  EXPECT_EQ(response["x-parly-audio-samples"], "16000");
  EXPECT_EQ(response["x-parly-audio-ms"], "1000");
}

// The server's own array-runtime error handler, as the program installs it, for one test.
class ServerArrayErrors {
 public:
  ServerArrayErrors() { serve::install_returning_array_error_handler(); }
  // Null arguments take the installed handler out again, so it does not stay in force for later
  // tests in the same process.
  ~ServerArrayErrors() { mlx_set_error_handler(nullptr, nullptr, nullptr); }
};

TEST_F(EngineTranscription, ALateArrayRuntimeFailureIsThatRequestsErrorAndTheServerGoesOn) {
  // Declared ahead of the server, so it is installed before the server starts and removed only
  // after the server has been destroyed.
  ServerArrayErrors handler;
  serve_test::ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  serve_test::ScopedEnv key("PARLY_API_KEY", std::nullopt);
  const auto engine_server = live_client::start_engine_server(dir);
  ASSERT_NE(engine_server, nullptr);
  serve_test::RunningServer& running = *engine_server->running;

  // The weights passed the start-up checks; the file is cut short before the engine first reads
  // its tensors, so the array runtime fails in the middle of the first request (where its default
  // handler would end the process).
  const fs::path weights = dir / "consolidated.safetensors";
  const auto full_size = fs::file_size(weights);
  // The untouched copy is made before the cut and kept outside the model folder, so the folder's
  // set of files stays the same.
  const fs::path kept = tmp.path() / "kept.safetensors";
  fs::copy_file(weights, kept);
  // A safetensors file holds its header first and the tensor data after it, so cutting off the
  // second half takes tensor data away.
  fs::resize_file(weights, full_size / 2);

  const std::string boundary = "engine-test-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chirp.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           wav(chirp(16000)) + "\r\n--" + boundary + "--\r\n";
  // Sends the same bytes on each call, so the two different answers can only come from the state
  // of the weights file and the server.
  const auto post = [&] {
    return serve_test::http_request(running.port(), bhttp::verb::post, "/v1/audio/transcriptions",
                                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  };
  const auto failed = post();
  EXPECT_EQ(failed.status, 500u) << failed.body;
  // The message names each layer the error passed through, and its last part shows that it started
  // in the array runtime. A substring search is used because the reply wraps this text in more.
  EXPECT_NE(failed.body.find("backend transcription error: voxparly runtime decode failed: mlx-c call failed"),
            std::string::npos)
      << failed.body;

  // Still serving: health answers, and once the file is whole again the next upload is transcribed.
  EXPECT_EQ(serve_test::http_get(running.port(), "/v1/health").status, 200u);
  // The shortened file still exists, and copy_file reports an error for an existing target unless
  // overwriting is requested.
  fs::copy_file(kept, weights, fs::copy_options::overwrite_existing);
  // A 200 here shows that the failed first read was not remembered: the engine can still load its
  // weights on a later request.
  const auto served = post();
  EXPECT_EQ(served.status, 200u) << served.body;
}

}  // namespace
