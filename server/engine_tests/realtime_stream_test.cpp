// A realtime session over the engine backend on a generated tiny model: a short recording streamed
// in 80 ms chunks with commits reaches the client as deltas and a final transcript, compared with
// the engine's own transcript of the whole recording.
#include <cstdlib>

#include <gtest/gtest.h>

#include "../tests/session_support.h"
#include "../tests/session_worker_support.h"
#include "../tests/test_support.h"
#include "engine_backend/voxparly_backend.h"
#include "engine_test_support.h"
#include "mlx/c/error.h"
#include "serve/model_dir.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
using namespace worker_test;

using engine_test::ReturningMlxErrors;

using engine_test::backend_over;

std::vector<std::int16_t> voice(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>((i * 53) % 3000 - 1500);
  return pcm;
}

json append_pcm(const std::vector<std::int16_t>& samples) {
  return {{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(samples)}};
}

// Streamed in 80 ms chunks with a commit after each, then a final commit. A live final decodes on
// from the stream over the last audio and the right pad, so it starts with what the deltas built
// and adds the words they had not shown yet; with PARLY_MLX_LIVE_FINAL_RECOMPUTE it is a
// fresh decode of the whole utterance and equals the engine's whole-recording transcript at the
// same budget.
TEST(RealtimeStream, StreamedRecordingGivesDeltasAndTheFinalTranscript) {
  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  const fs::path dir = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
  const auto audio = voice(1280 * 12);  // 0.96 s: with its pads well inside the encoder window

  for (const bool recompute : {false, true}) {
    SCOPED_TRACE(recompute ? "final recompute" : "final from the snapshot");
    if (recompute) setenv("PARLY_MLX_LIVE_FINAL_RECOMPUTE", "1", 1);
    WorkerHarness h(backend_over(dir));
    std::vector<json> events;
    for (std::size_t at = 0; at < audio.size(); at += 1280) {
      events.push_back(append_pcm({audio.begin() + at, audio.begin() + at + 1280}));
      events.push_back({{"type", "input_audio_buffer.commit"}});
    }
    events.push_back({{"type", "input_audio_buffer.commit"}, {"final", true}});
    auto sent = h.run_session(events, /*paced=*/true);
    unsetenv("PARLY_MLX_LIVE_FINAL_RECOMPUTE");

    for (const auto& s : sent) EXPECT_NE(s.value["type"], "error") << s.value.dump();
    const auto deltas = of_type(sent, "transcription.delta");
    ASSERT_FALSE(deltas.empty());
    std::string built;
    for (const auto& d : deltas) built += d["delta"].get<std::string>();
    EXPECT_FALSE(built.empty());
    const auto done = of_type(sent, "transcription.done");
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(sent.back().value["type"], "response.done");
    const json final_response = sent.back().value["response"];
    EXPECT_EQ(final_response["final"], true);
    EXPECT_EQ(final_response["prefix_len"], 39);

    if (!recompute) {
      const std::string transcript = done[0]["transcript"];
      EXPECT_TRUE(transcript.starts_with(built)) << "built \"" << built << "\", final \"" << transcript << "\"";
      continue;
    }
    auto whole_backend = backend_over(dir);
    ASSERT_TRUE(whole_backend);
    const auto whole_stream = whole_backend->open_stream().value();
    auto whole = whole_backend->transcribe_recording(whole_stream, audio,
                                                     final_response["decode_budget_tokens"].get<std::size_t>());
    ASSERT_TRUE(whole.has_value()) << whole.error().chain();
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ(done[0]["transcript"], **whole) << final_response.dump();
  }
}

}  // namespace
