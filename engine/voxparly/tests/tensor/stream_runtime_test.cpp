// The realtime runtime end to end on generated tiny models: a stream ingested chunk by chunk with
// partial decodes and a final decode, against the whole-recording decode of the same audio, in
// both weight forms; and what a reset keeps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream_test_support.h"

namespace voxparly::stream_tests {
namespace {

using Prompt = std::optional<std::vector<std::int32_t>>;

std::size_t stored_rows(const TestRuntime& rt) {
  const auto& shape = rt.state.audio_embedding_shape;
  return shape.empty() ? 0 : static_cast<std::size_t>(shape[0]);
}

struct StreamRun {
  std::vector<RuntimeStepOutput> partials;
  RuntimeStepOutput final_output;
  std::vector<std::int32_t> final_ids;
  std::size_t rows = 0;
};

// Streams the padded recording in chunks of `tokens_per_chunk` audio tokens, asks for a partial
// after every chunk once the audio covers the prompt, then decodes the final.
// The final's budget is the one the server gives: every audio token fed, minus the prompt.
StreamRun run_stream(TestRuntime& rt, const GeneratedModel& model, std::span<const std::int16_t> padded,
                     std::size_t tokens_per_chunk) {
  StreamRun run;
  const std::vector<std::int32_t> prompt = model.prompt();
  rt.reset_realtime_state(rt.state);
  for (const audio::LogMelChunk& chunk : streamed_mel(padded, tokens_per_chunk)) {
    const RuntimeStepOutput ingested = rt.decode_step(rt.state, chunk, false, 0, std::nullopt);
    EXPECT_EQ(ingested.reason, chunk.n_frames == 0 ? "not_final_chunk_no_mel_frames" : "realtime_ingested")
        << ingested.error.value_or("");
    const std::size_t rows = stored_rows(rt);
    if (rows <= prompt.size()) continue;
    run.partials.push_back(rt.decode_realtime_audio_embeddings_step(rt.state, rows - prompt.size(), prompt, false));
    EXPECT_FALSE(run.partials.back().error.has_value()) << *run.partials.back().error;
  }
  run.rows = stored_rows(rt);
  run.final_output =
      rt.decode_realtime_audio_embeddings_step(rt.state, audio_tokens(padded) - prompt.size(), prompt, true);
  run.final_ids = rt.state.last_generated_token_ids;
  return run;
}

struct FormCase {
  const char* name;
  parly_tools::QuantMode quant;
};

class StreamRuntimeTest : public ::testing::TestWithParam<FormCase> {
 protected:
  void SetUp() override {
    model_ = std::make_unique<GeneratedModel>(std::string("stream_") + GetParam().name, ModelSpec{GetParam().quant});
  }
  runtime_tests::ReturningMlxErrors errors_;
  switches::ScopedEngineSwitches switches_{default_switch_values()};
  std::unique_ptr<GeneratedModel> model_;
};

TEST_P(StreamRuntimeTest, ShortStreamEndsWithTheWholeRecordingTranscript) {
  // 0.4 s of audio: with both pads the stream stays inside the encoder's attention window, so
  // streaming and whole-buffer encoding see the same context.
  const std::vector<std::int16_t> padded = padded_recording(6400);
  const std::size_t tokens = audio_tokens(padded);
  const std::vector<std::int32_t> prompt = model_->prompt();

  auto streaming = model_->runtime();
  const StreamRun run = run_stream(*streaming, *model_, padded, 3);
  ASSERT_FALSE(run.partials.empty());
  EXPECT_TRUE(run.final_output.transcript.has_value()) << run.final_output.error.value_or("");
  EXPECT_EQ(streaming->state.final_decode_calls, 1u);
  EXPECT_EQ(streaming->state.decoder_cache_last_event, "final_reset_after_decode");
  EXPECT_FALSE(streaming->state.realtime_decoder_cache.has_value());

  auto batch = model_->runtime();
  const RuntimeStepOutput whole =
      batch->decode_step(batch->state, whole_mel(padded), true, tokens - prompt.size(), prompt);
  ASSERT_TRUE(whole.transcript.has_value()) << whole.error.value_or("");
  EXPECT_EQ(run.final_output.transcript, whole.transcript);
  EXPECT_EQ(run.final_ids, batch->state.last_generated_token_ids);
  EXPECT_EQ(run.final_output.reason, whole.reason);
  EXPECT_EQ(streaming->state.last_stop_reason, batch->state.last_stop_reason);
}

TEST_P(StreamRuntimeTest, PartialsGrowIntoTheFinalAndOnlyNewTokensAreDecoded) {
  const std::vector<std::int16_t> padded = padded_recording(16000);
  auto rt = model_->runtime();
  const StreamRun run = run_stream(*rt, *model_, padded, 2);
  ASSERT_GE(run.partials.size(), 2u);
  const RuntimeDecodeState& s = rt->state;
  // The first partial prefills; each later partial and the final continue the kept state.
  EXPECT_EQ(s.decoder_cache_misses, 1u);
  EXPECT_EQ(s.decoder_cache_hits, run.partials.size());
  EXPECT_TRUE(run.final_output.transcript.has_value());
  // One token per audio row after the prompt, however many decodes it took.
  EXPECT_EQ(run.final_ids.size() + model_->prompt().size(), audio_tokens(padded));
}

TEST_P(StreamRuntimeTest, ResetForgetsTheStreamButKeepsTheWeights) {
  const std::vector<std::int16_t> padded = padded_recording(3200);
  auto rt = model_->runtime();
  const StreamRun first = run_stream(*rt, *model_, padded, 4);
  ASSERT_TRUE(rt->weights_loaded());
  const std::size_t linear_weights = rt->quantized_linear_cache_size();
  ASSERT_GT(linear_weights, 0u);

  rt->reset_realtime_state(rt->state);
  const RuntimeDecodeState& s = rt->state;
  EXPECT_EQ(s.decode_calls, 0u);
  EXPECT_EQ(s.ingest_calls, 0u);
  EXPECT_EQ(s.decoder_cache_misses, 0u);
  EXPECT_FALSE(s.audio_embeddings.has_value());
  EXPECT_TRUE(rt->weights_loaded());
  EXPECT_EQ(rt->quantized_linear_cache_size(), linear_weights);
  const RuntimeStepOutput empty = rt->decode_realtime_audio_embeddings_step(rt->state, 4, model_->prompt(), false);
  EXPECT_EQ(empty.reason, "realtime_no_audio_embeddings");

  // The same stream again gives the same final.
  const StreamRun second = run_stream(*rt, *model_, padded, 4);
  EXPECT_EQ(second.final_output, first.final_output);
  EXPECT_EQ(second.final_ids, first.final_ids);
}

INSTANTIATE_TEST_SUITE_P(BothForms, StreamRuntimeTest,
                         ::testing::Values(FormCase{"q4", parly_tools::QuantMode::Q4},
                                           FormCase{"mxfp8", parly_tools::QuantMode::Mxfp8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxparly::stream_tests
