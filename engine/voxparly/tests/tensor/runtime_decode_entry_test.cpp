// The two decode entry points without a working decoder: every refusal with its reason code and
// cache event, the counters each path moves, the last records, and failures of the ingest and of
// the decode reported as outputs (here through weights that cannot be loaded).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

using Prompt = std::optional<std::vector<std::int32_t>>;

// Drives both decode entry points up to the place where weights would be needed, and compares the
// returned output with what the call leaves in runtime.state. decode_step ingests a non-final
// chunk and decodes a final one, while the realtime entry works from audio embeddings already in
// the state. The tests seed that state by hand with stale errors, tokens or a kept decoder cache,
// because a fresh runtime could not show that a call clears them.
audio::LogMelChunk chunk_of(std::size_t frames, std::size_t bands = 128) {
  return audio::LogMelChunk{std::vector<float>(frames * bands, -0.5f), bands, frames};
}

// Only the layer count is set. That is enough to get past the missing_model_config refusal, and it
// also makes a non-final chunk with frames go on to the encoder.
config::ModelConfigSummary layered_summary() {
  config::ModelConfigSummary summary;
  summary.n_layers = 2;
  return summary;
}

RealtimeDecoderCache kept_decoder_state() {
  RealtimeDecoderCache cache;
  cache.prompt_tokens = {1, 32};
  return cache;
}

Array audio_rows() {
  const float values[] = {0, 0, 0, 0};
  const int32_t shape[] = {2, 2};
  return std::move(*Array::from_f32_slice(values, shape));
}

TEST(DecodeStepIngestTest, ChunkWithoutFramesOnlyCountsTheCall) {
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, layered_summary());
  // The prompt is counted even when nothing is decoded, so its three tokens give the 3 in the
  // output while attempted_decode stays false.
  const RuntimeStepOutput out = runtime.decode_step(runtime.state, chunk_of(0), false, 10, Prompt{{1, 32, 32}});
  EXPECT_EQ(out, (RuntimeStepOutput{"not_final_chunk_no_mel_frames", std::nullopt, std::nullopt, 3, false, false}));
  const RuntimeDecodeState& s = runtime.state;
  EXPECT_EQ(s.decode_calls, 1u);
  EXPECT_EQ(s.ingest_calls, 1u);
  EXPECT_EQ(s.final_decode_calls, 0u);
  EXPECT_EQ(s.mel_chunks, 0u);
  EXPECT_EQ(s.mel_frames, 0u);
  EXPECT_EQ(s.mel_values, 0u);
  EXPECT_EQ(s.mel_bins, 0u);
  EXPECT_TRUE(s.last_stop_reason.empty());
  EXPECT_EQ(s.last_step_output, out);
}

TEST(DecodeStepIngestTest, IngestFailureIsReportedAndRecorded) {
  // A configuration with layers makes the ingest encode, which needs weights this runtime
  // cannot load.
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, layered_summary());
  const RuntimeStepOutput out = runtime.decode_step(runtime.state, chunk_of(8), false, 0, std::nullopt);
  EXPECT_EQ(out.reason, "realtime_ingest_failed");
  EXPECT_EQ(out.error, "voxparly backend requires a weights path");
  EXPECT_FALSE(out.attempted_decode);
  EXPECT_EQ(out.prompt_tokens_used, 0u);
  const RuntimeDecodeState& s = runtime.state;
  EXPECT_EQ(s.last_error, out.error);
  EXPECT_EQ(s.ingest_calls, 1u);
  // The mel counters move before the encode is tried, so they include a chunk whose ingest failed:
  // 1 chunk, 8 frames and 8 * 128 = 1024 values. Counting only after success would break this.
  EXPECT_EQ(s.mel_chunks, 1u);
  EXPECT_EQ(s.mel_frames, 8u);
  EXPECT_EQ(s.mel_values, 8u * 128u);
  EXPECT_FALSE(s.audio_embeddings.has_value());
  EXPECT_TRUE(s.audio_embedding_segments.empty());
}

// One refusal of a final decode_step. An absent prompt (nullopt) and an empty one are different
// inputs that must give the same reason.
struct FinalCase {
  const char* name;
  bool config;
  Prompt prompt;
  std::size_t frames;
  std::size_t budget;
  const char* reason;
};

class FinalDecodeStepTest : public ::testing::TestWithParam<FinalCase> {};

TEST_P(FinalDecodeStepTest, RefusesBeforeDecodingAndDropsTheStreamingDecoderState) {
  const FinalCase& c = GetParam();
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt,
                      c.config ? std::optional(layered_summary()) : std::nullopt);
  runtime.state.realtime_decoder_cache = kept_decoder_state();
  runtime.state.last_generated_token_ids = {4, 5};
  runtime.state.last_error = "earlier";

  const RuntimeStepOutput out = runtime.decode_step(runtime.state, chunk_of(c.frames), true, c.budget, c.prompt);
  // The prompt length is reported on a refusal too, for example 3 for no_config and 0 when the
  // prompt is absent or empty.
  EXPECT_EQ(out,
            (RuntimeStepOutput{c.reason, std::nullopt, std::nullopt, c.prompt ? c.prompt->size() : 0, true, false}));
  const RuntimeDecodeState& s = runtime.state;
  EXPECT_EQ(s.decode_calls, 1u);
  EXPECT_EQ(s.final_decode_calls, 1u);
  EXPECT_EQ(s.ingest_calls, 0u);
  EXPECT_EQ(s.last_stop_reason, "none");
  EXPECT_TRUE(s.last_generated_token_ids.empty());
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_FALSE(s.realtime_decoder_cache.has_value());
  EXPECT_EQ(s.decoder_cache_resets, 1u);
  // The event is the same for every refusal here, unlike the realtime entry, whose final events
  // name the refusal.
  EXPECT_EQ(s.decoder_cache_last_event, "final_mel_decode_reset");
  EXPECT_EQ(s.last_step_output, out);
}

// The combined cases fix the order of the checks: configuration, prompt, frames, budget.
// no_config_before_prompt fails all four and reports the configuration; frames_before_budget has 0
// frames and a budget of 0 and reports the frames.
INSTANTIATE_TEST_SUITE_P(
    Refusals, FinalDecodeStepTest,
    ::testing::Values(
        FinalCase{"no_config", false, Prompt{{1, 32, 32}}, 8, 5, "missing_model_config"},
        FinalCase{"no_config_before_prompt", false, std::nullopt, 0, 0, "missing_model_config"},
        FinalCase{"absent_prompt", true, std::nullopt, 8, 5, "missing_prompt_tokens"},
        FinalCase{"empty_prompt", true, Prompt{std::vector<std::int32_t>{}}, 8, 5, "missing_prompt_tokens"},
        FinalCase{"prompt_before_budget", true, Prompt{std::vector<std::int32_t>{}}, 8, 0, "missing_prompt_tokens"},
        FinalCase{"no_frames", true, Prompt{{1, 32}}, 0, 5, "no_mel_frames"},
        FinalCase{"frames_before_budget", true, Prompt{{1, 32}}, 0, 0, "no_mel_frames"},
        FinalCase{"no_budget", true, Prompt{{1, 32}}, 8, 0, "no_decodable_tokens"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FinalDecodeStepFailureTest, DecodeErrorBecomesTheOutputAndTheLastError) {
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, layered_summary());
  const RuntimeStepOutput out = runtime.decode_step(runtime.state, chunk_of(16), true, 4, Prompt{{1, 32, 32}});
  EXPECT_EQ(out.reason, "runtime_decode_failed");
  EXPECT_EQ(out.error, "voxparly backend requires a weights path");
  EXPECT_FALSE(out.transcript.has_value());
  EXPECT_TRUE(out.attempted_decode);
  EXPECT_FALSE(out.decode_ready);
  EXPECT_EQ(out.prompt_tokens_used, 3u);
  EXPECT_EQ(runtime.state.last_error, out.error);
  // The inputs pass every refusal check, so the decode starts and fails for want of weights. The
  // stop reason still reads "none" here, whereas the realtime entry writes runtime_decode_failed.
  EXPECT_EQ(runtime.state.last_stop_reason, "none");
}

struct RealtimeCase {
  const char* name;
  bool config;
  Prompt prompt;
  std::size_t budget;
  bool audio;
  const char* reason;
  const char* final_event;
};

class RealtimeDecodeStepTest : public ::testing::TestWithParam<std::tuple<RealtimeCase, bool>> {};

TEST_P(RealtimeDecodeStepTest, RefusalsDropTheDecoderStateOnlyWhenFinal) {
  const auto& [c, is_final] = GetParam();
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt,
                      c.config ? std::optional(layered_summary()) : std::nullopt);
  RuntimeDecodeState& s = runtime.state;
  s.realtime_decoder_cache = kept_decoder_state();
  // A marker for the partial runs: it must survive them, as a refused partial decode leaves the
  // cache record alone.
  s.decoder_cache_last_event = "hit";
  if (c.audio) s.audio_embedding_segments.push_back(audio_rows());

  const RuntimeStepOutput out =
      runtime.decode_realtime_audio_embeddings_step(runtime.state, c.budget, c.prompt, is_final);
  EXPECT_EQ(out,
            (RuntimeStepOutput{c.reason, std::nullopt, std::nullopt, c.prompt ? c.prompt->size() : 0, true, false}));
  EXPECT_EQ(s.decode_calls, 1u);
  EXPECT_EQ(s.final_decode_calls, is_final ? 1u : 0u);
  EXPECT_EQ(s.last_stop_reason, "none");
  // A partial refusal keeps the cache for the next step, while a final one drops it, counts 1
  // reset and records why.
  EXPECT_EQ(s.realtime_decoder_cache.has_value(), !is_final);
  EXPECT_EQ(s.decoder_cache_resets, is_final ? 1u : 0u);
  EXPECT_EQ(s.decoder_cache_last_event, is_final ? c.final_event : "hit");
  EXPECT_EQ(s.last_step_output, out);
}

// Five cases times two values of is_final give ten tests. no_budget has no audio either and
// empty_prompt_before_budget has a budget of 0, so the prompt is checked before the budget and the
// budget before the audio.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RealtimeDecodeStepTest,
    ::testing::Combine(
        ::testing::Values(RealtimeCase{"no_config", false, Prompt{{1, 32}}, 4, true, "missing_model_config",
                                       "final_reset_missing_model_config"},
                          RealtimeCase{"absent_prompt", true, std::nullopt, 4, true, "missing_prompt_tokens",
                                       "final_reset_missing_prompt_tokens"},
                          RealtimeCase{"empty_prompt_before_budget", true, Prompt{std::vector<std::int32_t>{}}, 0, true,
                                       "missing_prompt_tokens", "final_reset_missing_prompt_tokens"},
                          RealtimeCase{"no_budget", true, Prompt{{1, 32}}, 0, false, "no_decodable_tokens",
                                       "final_reset_no_decodable_tokens"},
                          RealtimeCase{"nothing_ingested", true, Prompt{{1, 32}}, 4, false,
                                       "realtime_no_audio_embeddings", "final_reset_no_audio_embeddings"}),
        ::testing::Bool()),
    [](const auto& info) {
      // Each case runs twice and GoogleTest rejects duplicate names within a suite, so no_config
      // becomes no_config_partial and no_config_final.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_final" : "_partial");
    });

TEST(RealtimeDecodeStepFailureTest, DecodeErrorSetsTheStopReasonAndStillResetsWhenFinal) {
  for (const bool is_final : {false, true}) {
    TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, layered_summary());
    runtime.state.audio_embeddings = audio_rows();
    const RuntimeStepOutput out =
        runtime.decode_realtime_audio_embeddings_step(runtime.state, 4, Prompt{{1, 32}}, is_final);
    EXPECT_EQ(out.reason, "runtime_decode_failed");
    EXPECT_EQ(out.error, "voxparly backend requires a weights path");
    const RuntimeDecodeState& s = runtime.state;
    EXPECT_EQ(s.last_error, out.error);
    EXPECT_EQ(s.last_stop_reason, "runtime_decode_failed");
    // The final reset event is recorded after a failed decode too, and here without a kept decoder
    // cache, as none was put in the state.
    EXPECT_EQ(s.decoder_cache_last_event, is_final ? "final_reset_after_decode" : "");
    // The store stays for the next try.
    EXPECT_TRUE(s.audio_embeddings.has_value());
  }
}

TEST(RealtimeDecodeStepTest, AfterResetNothingIsIngestedAnyMore) {
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, layered_summary());
  runtime.state.audio_embeddings = audio_rows();
  runtime.state.decode_calls = 9;
  runtime.reset_realtime_state(runtime.state);
  EXPECT_EQ(runtime.state.decode_calls, 0u);
  // Configuration, prompt and budget are all good, so the refusal can only come from the
  // embeddings the reset removed.
  const RuntimeStepOutput out = runtime.decode_realtime_audio_embeddings_step(runtime.state, 4, Prompt{{1, 32}}, false);
  EXPECT_EQ(out.reason, "realtime_no_audio_embeddings");
  EXPECT_EQ(runtime.state.decode_calls, 1u);
}

}  // namespace
}  // namespace voxparly::runtime_tests
