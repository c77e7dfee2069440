// The batch decode of a whole recording and the streaming final on generated tiny models: stop
// reasons and budgets, an end-of-sequence prefill, prompts longer than the audio, the time
// condition rule, how the streaming final joins the pending audio segments, and the reason codes
// the entry points give for decodes that ran.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream_test_support.h"
#include "tensor/voxparly/greedy_support.h"

namespace voxparly::stream_tests {
namespace {

using parly_tools::QuantMode;
using parly_tools::WeightsMode;

// The third field is the id at which "</s>" is placed: 2 here, 23 in kEosEverywhere. The two
// random specs differ in quantisation alone, so the q4 and mxfp8 cases can share their expected
// counts and reasons.
const ModelSpec kRandomQ4{QuantMode::Q4, WeightsMode::Random, 2, 7};
const ModelSpec kRandomMxfp8{QuantMode::Mxfp8, WeightsMode::Random, 2, 7};
const ModelSpec kEcho{QuantMode::Q4, WeightsMode::Echo, 2, 7};
// Every prediction of this model is id 23, where "</s>" is placed.
const ModelSpec kEosEverywhere{QuantMode::Q4, WeightsMode::Random, 23, 14};

// Cuts the half-open row range [from, to) at full width, so rows 10 to 13 of a {n, 64} array give
// {3, 64}. The slice is passed through contiguous() before it is returned, so the result is laid
// out as rows of its own and not as a strided cut.
Array rows_between(const Array& audio, std::int32_t from, std::int32_t to) {
  const std::vector<std::int32_t> shape = audio.shape();
  const std::int32_t start[] = {from, 0};
  const std::int32_t stop[] = {to, shape[1]};
  const std::int32_t strides[] = {1, 1};
  auto cut = audio.slice(start, stop, strides, Stream::default_cpu());
  EXPECT_TRUE(cut.has_value());
  return std::move(*cut->contiguous(false, Stream::default_cpu()));
}

// One row of the batch table: the model and budget to run with, then the expected results.
// stop_reason is what the decode loop stores in the state, while step_reason is what decode_step
// reports. They vary independently: echo spends its budget and still reports no tokens.
struct BatchCase {
  const char* name;
  ModelSpec spec;
  std::size_t budget;  // 0: one token per audio row after the prompt
  std::size_t generated;
  const char* stop_reason;
  const char* step_reason;
};

// Both members are built before the test body and destroyed after it, so the default switch values
// hold for the whole decode, whatever an earlier test had set.
class BatchDecodeTest : public ::testing::TestWithParam<BatchCase> {
 protected:
  runtime_tests::ReturningMlxErrors errors_;
  switches::ScopedEngineSwitches switches_{default_switch_values()};
};

TEST_P(BatchDecodeTest, DecodesTheWholeRecordingAndRecordsTheDecode) {
  const BatchCase& c = GetParam();
  const GeneratedModel& model = shared_model(std::string("greedy_") + c.name, c.spec);
  const std::vector<std::int16_t> padded = padded_recording(16000);
  const std::vector<std::int32_t> prompt = model.prompt();
  // A budget of 0 in the table becomes the number of audio rows left after the prompt. For this
  // recording that is 23, which is why the cases that run to the end of the audio expect 23
  // generated ids.
  const std::size_t budget = c.budget != 0 ? c.budget : audio_tokens(padded) - prompt.size();
  auto rt = model.runtime();

  // The true flag marks the chunk as final, so this one call encodes the whole mel and decodes it.
  // A non-final call would go to the realtime ingest instead.
  const RuntimeStepOutput out = rt->decode_step(rt->state, whole_mel(padded), true, budget, prompt);
  EXPECT_EQ(out.reason, c.step_reason) << out.error.value_or("");
  // Fatal, because the transcript is dereferenced below. It must be present even for echo and
  // eos_at_prefill, whose text is empty: a decode that ran returns a transcript, and only the
  // reason tells that it has no text.
  ASSERT_TRUE(out.transcript.has_value());
  const RuntimeDecodeState& s = rt->state;
  EXPECT_EQ(s.last_generated_token_ids.size(), c.generated);
  EXPECT_EQ(s.last_stop_reason, c.stop_reason);
  EXPECT_EQ(s.last_decode_budget, budget);
  EXPECT_EQ(s.last_transcript_len, out.transcript->size());
  EXPECT_FALSE(s.last_error.has_value());
  ASSERT_TRUE(s.last_probe.has_value());
  const CachedGreedyDecodeProbe& probe = *s.last_probe;
  // The shapes hold signed 32-bit values, so the prompt length is converted once here.
  const auto p = static_cast<std::int32_t>(prompt.size());
  EXPECT_EQ(probe.prefix_shape, (std::vector<std::int32_t>{p, 64}));
  EXPECT_EQ(probe.generated_token_ids, s.last_generated_token_ids);
  // The context counts the last generated token too. In budget_one the prefill of p rows yields
  // one id, that id is fed as one more row, and the context ends at p + 1. An end-of-sequence id
  // is neither counted nor fed, so eos_at_prefill ends at p.
  EXPECT_EQ(probe.final_context_tokens, prompt.size() + c.generated);
  // The generated models have 32 encoder layers but just 2 decoder layers, so a mix-up of the two
  // counts shows here.
  EXPECT_EQ(probe.encoder_layers_ran, 32u);
  EXPECT_EQ(probe.decoder_layers_ran, 2u);
  EXPECT_EQ(probe.cache_layers, 2u);
  // Two key/value heads of 16; every fed row is cached.
  EXPECT_EQ(probe.final_cache_k_shape,
            (std::vector<std::int32_t>{1, 2, static_cast<std::int32_t>(probe.final_context_tokens), 16}));
  EXPECT_EQ(probe.final_cache_v_shape, probe.final_cache_k_shape);
  // The last run is the prefill when nothing was generated, else one row.
  EXPECT_EQ(probe.last_logits_shape, (std::vector<std::int32_t>{c.generated == 0 ? p : 1, 384}));
  // The batch decode leaves the streaming state alone.
  EXPECT_FALSE(s.realtime_decoder_cache.has_value());
  EXPECT_EQ(s.decoder_cache_last_event, "final_mel_decode_reset");
}

// A case name also builds the model name, so "q4" becomes "greedy_q4". The tests below ask
// shared_model for that same name with kRandomQ4; keep the name and the spec together when you
// edit this table.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchDecodeTest,
    ::testing::Values(BatchCase{"q4", kRandomQ4, 0, 23, "lm_l0_budget_exhausted", "runtime_forward_tokenizer"},
                      BatchCase{"mxfp8", kRandomMxfp8, 0, 23, "lm_l0_budget_exhausted", "runtime_forward_tokenizer"},
                      BatchCase{"budget_one", kRandomQ4, 1, 1, "lm_l0_budget_exhausted", "runtime_forward_tokenizer"},
                      // The streaming pad is a control token: the text is empty.
                      BatchCase{"echo", kEcho, 0, 23, "lm_l0_budget_exhausted", "runtime_forward_no_tokens"},
                      BatchCase{"eos_at_prefill", kEosEverywhere, 0, 0, "lm_l0_eos", "runtime_forward_no_tokens"}),
    [](const auto& info) { return std::string(info.param.name); });

// The prompt has more tokens than the audio has rows, so the prefix must shrink to the audio. The
// budget does not shrink with it: 3 prefix rows and 4 generated ids give a context of 7, beyond
// the end of the audio.
TEST(BatchDecodeShortAudioTest, PromptBeyondTheAudioRowsIsCut) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("greedy_q4", kRandomQ4);
  const std::vector<std::int16_t> padded = padded_recording(16000);
  audio::LogMelChunk mel = whole_mel(padded);
  // Keep the first 24 frames: three audio rows.
  audio::LogMelChunk short_mel{{}, mel.n_mels, 24};
  // Mel values are stored frame after frame, so the first 24 * n_mels values are exactly the first
  // 24 frames. Eight mel frames make one audio row, hence 24 / 8 = 3 rows.
  short_mel.values.assign(mel.values.begin(), mel.values.begin() + static_cast<std::ptrdiff_t>(24 * mel.n_mels));
  auto rt = model.runtime();
  // The last argument is the budget. All 4 ids are generated, as this model does not predict its
  // end-of-sequence id within those steps.
  auto decoded = rt->transcribe_final_mel(rt->state, model.prompt(), short_mel, 4, 4);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const CachedGreedyDecodeProbe& probe = decoded->second;
  EXPECT_EQ(probe.prefix_shape, (std::vector<std::int32_t>{3, 64}));
  EXPECT_EQ(probe.generated_token_ids.size(), 4u);
  EXPECT_EQ(probe.final_context_tokens, 7u);
}

TEST(BatchDecodeShortAudioTest, RefusesAZeroBudgetAndAMissingLayerCount) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("greedy_q4", kRandomQ4);
  const audio::LogMelChunk mel = whole_mel(padded_recording(1280));
  auto rt = model.runtime();
  EXPECT_EQ(rt->transcribe_final_mel(rt->state, model.prompt(), mel, 4, 0).error().message(),
            "cached greedy decode probe requires max_steps > 0");
  // Works on a copy of the summary, because the shared model is also used by other tests. The
  // second runtime gets the same weights, configuration and tokenizer, so the missing layer count
  // is the one difference. Its budget of 3 is valid, which keeps the zero-budget refusal out of
  // the way.
  config::ModelConfigSummary no_layers = model.model().summary;
  no_layers.n_layers.reset();
  TestRuntime without(model.model().weights, model.model().config, model.model().tokenizer, no_layers);
  EXPECT_EQ(without.transcribe_final_mel(without.state, model.prompt(), mel, 4, 3).error().message(),
            "voxparly cached greedy probe requires model_config.n_layers");
}

// Without a configured delay the result is the prompt length minus 33, held at 0 for shorter
// prompts: 40 gives 7, 34 gives 1, 33 and 20 give 0. The delay is unsigned, so a plain subtraction
// for 20 would wrap to a huge number.
TEST(DelayTokensTest, ConfiguredDelayWinsElseThePromptGivesIt) {
  struct Case {
    std::optional<std::uint64_t> configured;
    bool with_config;
    std::size_t prompt;
    std::uint64_t delay;
  };
  // A missing summary and a summary without the field must behave alike, so a prompt of 40 appears
  // with both. The last case shows that a configured 0 counts as set: a prompt of 45 would
  // otherwise give 12.
  for (const Case& c : {Case{6, true, 40, 6}, Case{std::nullopt, true, 40, 7}, Case{std::nullopt, false, 40, 7},
                        Case{std::nullopt, false, 20, 0}, Case{std::nullopt, false, 33, 0},
                        Case{std::nullopt, false, 34, 1}, Case{0, true, 45, 0}}) {
    std::optional<ModelConfigSummary> summary;
    if (c.with_config) {
      summary.emplace();
      summary->default_delay_tokens = c.configured;
    }
    EXPECT_EQ(greedy::delay_tokens_for(summary, c.prompt), c.delay) << c.prompt << " " << c.with_config;
  }
}

// ---- Streaming final ----

class RealtimeFinalTest : public ::testing::Test {
 protected:
  // Encodes the recording once as a source of real rows, but stores none of them in the stream
  // state; each test chooses its own layout through store(). As no ingest runs, the encoder layer
  // count is set by hand, and the join test expects it back in the probe.
  void SetUp() override {
    auto encoded = rt_->encoder_audio_embeddings_arrays_from_mel_values(mel_.values, mel_.values.size(), mel_.n_mels,
                                                                        mel_.n_frames, 4, Stream::default_cpu());
    ASSERT_TRUE(encoded.has_value());
    audio_ = std::move(encoded->embeddings);
    rt_->state.encoder_layers_ran = 32;
  }
  // Lays out the state as an ingest could have left it. segment_ends are running row positions,
  // not lengths: store(10, {13, 15}) gives 10 materialised rows, then segments of 3 and 2 rows, 5
  // pending tokens and the shape {15, 64}. The shape covers both parts, the pending count just the
  // segments.
  void store(std::optional<std::int32_t> materialised, std::vector<std::int32_t> segment_ends) {
    RuntimeDecodeState& s = rt_->state;
    std::int32_t at = 0;
    if (materialised) {
      s.audio_embeddings = rows_between(*audio_, 0, *materialised);
      at = *materialised;
    }
    for (const std::int32_t end : segment_ends) {
      s.audio_embedding_segments.push_back(rows_between(*audio_, at, end));
      s.audio_embedding_pending_tokens += static_cast<std::uint64_t>(end - at);
      at = end;
    }
    s.audio_embedding_shape = {at, 64};
  }

  runtime_tests::ReturningMlxErrors errors_;
  switches::ScopedEngineSwitches switches_{default_switch_values()};
  // The declaration order matters: members are initialised from top to bottom, and rt_ is made
  // from model_.
  const GeneratedModel& model_ = shared_model("greedy_q4", kRandomQ4);
  std::unique_ptr<TestRuntime> rt_ = model_.runtime();
  audio::LogMelChunk mel_ = whole_mel(padded_recording(16000));
  std::optional<Array> audio_;
};

// All 15 rows must reach the prefix, so rows 10 to 14 can only have come from the pending
// segments. The join is also written back to the state: the segments and their count are emptied
// together, so a later call cannot add the same rows twice.
TEST_F(RealtimeFinalTest, JoinsTheMaterialisedRowsAndThePendingSegmentsForGood) {
  store(10, {13, 15});
  auto decoded = rt_->transcribe_realtime_final(rt_->state, model_.prompt(), 2);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->second.prefix_shape, (std::vector<std::int32_t>{15, 64}));
  const RuntimeDecodeState& s = rt_->state;
  ASSERT_TRUE(s.audio_embeddings.has_value());
  EXPECT_EQ(s.audio_embeddings->shape(), (std::vector<std::int32_t>{15, 64}));
  EXPECT_TRUE(s.audio_embedding_segments.empty());
  EXPECT_EQ(s.audio_embedding_pending_tokens, 0u);
  EXPECT_EQ(s.audio_embedding_shape, (std::vector<std::int32_t>{15, 64}));
  EXPECT_EQ(s.last_stop_reason, "lm_l0_budget_exhausted");
  EXPECT_EQ(decoded->second.encoder_layers_ran, 32u);
}

// With nothing materialised there is nothing to join to, so the single segment becomes the audio
// by itself. It still has to leave the pending list.
TEST_F(RealtimeFinalTest, UsesALoneSegmentAsItIs) {
  store(std::nullopt, {12});
  auto decoded = rt_->transcribe_realtime_final(rt_->state, model_.prompt(), 1);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->second.prefix_shape, (std::vector<std::int32_t>{12, 64}));
  EXPECT_EQ(rt_->state.audio_embedding_shape, (std::vector<std::int32_t>{12, 64}));
  EXPECT_TRUE(rt_->state.audio_embedding_segments.empty());
}

// The state must change only after the join has succeeded. If the segments were moved out first, a
// failure would lose audio that the stream cannot get back.
TEST_F(RealtimeFinalTest, AFailedJoinKeepsEveryPendingSegment) {
  store(10, {});
  // A segment of another width cannot be joined to the materialised rows.
  const std::vector<float> zeros(3 * 32, 0.0F);
  const std::int32_t shape[] = {3, 32};
  RuntimeDecodeState& s = rt_->state;
  s.audio_embedding_segments.push_back(std::move(*Array::from_f32_slice(zeros, shape)));
  s.audio_embedding_pending_tokens = 3;
  // Counts and shape agree with each other, 10 + 3 = 13 rows, so the array's width of 32 against
  // 64 is the one thing that can make the call fail.
  s.audio_embedding_shape = {13, 64};

  auto decoded = rt_->transcribe_realtime_final(rt_->state, model_.prompt(), 1);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(s.audio_embedding_segments.size(), 1u);
  EXPECT_EQ(s.audio_embedding_pending_tokens, 3u);
  ASSERT_TRUE(s.audio_embeddings.has_value());
  EXPECT_EQ(s.audio_embeddings->shape(), (std::vector<std::int32_t>{10, 64}));
  EXPECT_EQ(s.last_stop_reason, "");
}

// store() is not called, so the state has neither materialised rows nor segments; the rows made in
// SetUp live in the fixture alone.
TEST_F(RealtimeFinalTest, NeedsAudioEmbeddings) {
  auto decoded = rt_->transcribe_realtime_final(rt_->state, model_.prompt(), 1);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "voxparly realtime final requires audio embeddings");
}

// ---- Reason codes of decodes that ran ----

TEST(DecodeReasonTest, EntryPointsReportHowTheDecodeEnded) {
  runtime_tests::ReturningMlxErrors errors;
  switches::ScopedEngineSwitches fixed(default_switch_values());
  const std::vector<std::int16_t> padded = padded_recording(8000);
  // The ready and transcript flags separate three outcomes: text gives both, a decode without text
  // gives an empty transcript that is not ready, and a failed decode gives neither.
  struct Case {
    const char* name;
    ModelSpec spec;
    bool break_audio;  // replace the stream's rows by a 1-D array
    const char* reason;
    bool ready;
    bool transcript;
    const char* stop_reason;
  };
  const Case cases[] = {
      {"text", kRandomQ4, false, "runtime_forward_tokenizer", true, true, "lm_l0_budget_exhausted"},
      {"only_control_tokens", kEcho, false, "runtime_forward_no_tokens", false, true, "lm_l0_budget_exhausted"},
      {"eos_first", kEosEverywhere, false, "runtime_forward_no_tokens", false, true, "lm_l0_eos"},
      {"failed", kRandomQ4, true, "runtime_decode_failed", false, false, "runtime_decode_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeneratedModel& model = shared_model(std::string("reason_") + c.name, c.spec);
    const std::vector<std::int32_t> prompt = model.prompt();
    const std::size_t budget = audio_tokens(padded) - prompt.size();
    // Both entry points: the whole recording, and a stream's final over the same audio.
    auto batch = model.runtime();
    // Each entry point has its own runtime, so the events and stop reasons of one decode cannot
    // show up in the state of the other.
    auto stream = model.runtime();
    for (const audio::LogMelChunk& chunk : streamed_mel(padded, 4)) {
      // A non-final step just ingests its chunk, so the budget of 0 and the absent prompt are not
      // used for a decode here.
      stream->decode_step(stream->state, chunk, false, 0, std::nullopt);
    }
    if (c.break_audio) {
      const float values[] = {1, 2};
      const std::int32_t shape[] = {2};
      stream->state.audio_embeddings = *Array::from_f32_slice(values, shape);
      // With the pending segments gone, the 1-D array is the only audio left. The decode then
      // reaches its own shape check, whose message names [2], and not a failing join.
      stream->state.audio_embedding_segments.clear();
    }
    const RuntimeStepOutput streamed =
        stream->decode_realtime_audio_embeddings_step(stream->state, budget, prompt, true);
    EXPECT_EQ(streamed.reason, c.reason) << streamed.error.value_or("");
    EXPECT_EQ(streamed.decode_ready, c.ready);
    EXPECT_EQ(streamed.transcript.has_value(), c.transcript);
    EXPECT_EQ(stream->state.last_stop_reason, c.stop_reason);
    // The decoder cache is reset after the final in the failed case as well as in the successful
    // ones.
    EXPECT_EQ(stream->state.decoder_cache_last_event, "final_reset_after_decode");
    if (c.break_audio) {
      EXPECT_EQ(streamed.error, "audio embeddings shape mismatch: [2]");
      EXPECT_EQ(stream->state.last_error, streamed.error);
      // The batch path encodes its own mel and never sees the replaced rows, so it would succeed
      // here and not match the failed case.
      continue;
    }
    const RuntimeStepOutput whole = batch->decode_step(batch->state, whole_mel(padded), true, budget, prompt);
    EXPECT_EQ(whole.reason, c.reason);
    EXPECT_EQ(whole.decode_ready, c.ready);
    EXPECT_EQ(batch->state.last_stop_reason, c.stop_reason);
  }
}

}  // namespace
}  // namespace voxparly::stream_tests
