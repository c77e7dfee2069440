// The cached realtime decode on generated tiny models: continuing a kept decoder state gives the
// ids a fresh decode gives, in every generation mode and window routing; each reason a kept state
// is refused; the end-of-sequence endings of the host and device modes; and the set-up failures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stream_test_support.h"

namespace voxparly::stream_tests {
namespace {

using parly_tools::QuantMode;
using parly_tools::WeightsMode;

// Audio rows of the test recording (padded, about 1 s) encoded once per model.
Array encoded_rows(TestRuntime& rt) {
  // The tests ask for up to 60 rows of this one recording and take the first rows of it, so a
  // longer decode sees the same audio as a shorter one plus new rows at the end.
  const std::vector<std::int16_t> padded = padded_recording(16000);
  const audio::LogMelChunk mel = whole_mel(padded);
  auto encoded = rt.encoder_audio_embeddings_arrays_from_mel_values(mel.values, mel.values.size(), mel.n_mels,
                                                                    mel.n_frames, 4, Stream::default_cpu());
  EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().message());
  return std::move(encoded->embeddings);
}

// Decodes on `rt.state`, which outlives the call: two calls on one runtime are how a test gets a
// continuation, and a new runtime is how it gets a fresh decode. `encoder_layers` matters here as
// something the kept state is compared on; a second call with another value is refused.
Result<CachedGreedyDecodeProbe> decode(TestRuntime& rt, std::span<const std::int32_t> prompt, const Array& audio,
                                       std::int32_t rows, std::uint64_t budget, std::uint64_t encoder_layers = 32) {
  return rt.cached_greedy_decode_from_audio_embeddings(rt.state, prompt, first_rows(audio, rows), encoder_layers,
                                                       budget);
}

// A generation mode: the switches it fixes, the window the caller gives, and whether speculative
// steps may run.
struct ModeCase {
  const char* name;
  bool gpu_token;
  bool pending_cache;
  bool speculation;
  bool dry_run;
  std::optional<std::uint64_t> window;
};

// Covers only the fields that are engine switches. `dry_run` goes through an environment variable
// in decode_twice, and `window` is put on the runtime's state by the helpers that decode.
switches::EngineSwitchValues values_for(const ModeCase& mode) {
  switches::EngineSwitchValues v = default_switch_values();
  v.gpu_token_q4_embedding = mode.gpu_token;
  v.gpu_pending_token_cache = mode.pending_cache;
  v.speculative_pad_decode_tokens = mode.speculation ? std::optional<std::uint64_t>(16) : std::nullopt;
  return v;
}

// Everything off and no window. This is the mode whose fresh decode serves as the reference for
// all of kModes.
constexpr ModeCase kHostTokens{"host_tokens", false, false, false, false, std::nullopt};

// Other tests pick entries by index: 1 and 2 are the device chain modes of the end-of-sequence
// test, and 3 is the speculative mode of the draft length test. Add new modes at the end, or
// update those indices.
const ModeCase kModes[] = {
    kHostTokens,
    {"chain_pending_token", true, true, false, false, std::nullopt},
    {"chain_host_pending", true, false, false, false, std::nullopt},
    {"speculative", true, true, true, false, std::nullopt},
    {"speculative_dry_run", true, true, true, true, std::nullopt},
};

// With a window: ring caches in the host-token and chain modes, trimmed caches with speculation.
const ModeCase kWindowModes[] = {
    {"ring_host_tokens", false, false, false, false, 12},
    {"ring_chain", true, true, false, false, 12},
    {"trim_speculative", true, true, true, false, 12},
    {"trim_dry_run", true, true, true, true, 12},
};

struct ModelCase {
  const char* name;
  ModelSpec spec;
};

// Also used by index: 0 is the random model and 1 the echo model. Tests outside the parameterized
// suite pass the names "cached_random" and "cached_echo" with these specs, the same pairs the
// fixture builds from `name` and `spec`, so a changed name has to be changed there too.
const ModelCase kModels[] = {
    {"random", ModelSpec{QuantMode::Q4, WeightsMode::Random, 2, 7}},
    // The echo model repeats the prompt's last token, the streaming pad: speculative drafts run.
    {"echo", ModelSpec{QuantMode::Q4, WeightsMode::Echo, 2, 7}},
};

// Decodes 50 rows with its budget, then 60 rows with a larger one; returns both probes.
struct TwoDecodes {
  CachedGreedyDecodeProbe first;
  CachedGreedyDecodeProbe second;
  std::string second_event;
  std::uint64_t hits = 0;
  std::uint64_t verify_calls = 0;
};

// Both decodes run on one runtime, so the second finds the state the first one kept. The switches
// and the dry run variable are set before the runtime is created and stay in force until both
// decodes are done.
TwoDecodes decode_twice(const GeneratedModel& model, const ModeCase& mode) {
  switches::ScopedEngineSwitches fixed(values_for(mode));
  runtime_tests::EnvGuard dry("PARLY_VOXPARLY_SPEC_DRY_RUN",
                              mode.dry_run ? std::optional<std::string>("1") : std::nullopt);
  auto rt = model.runtime();
  const Array audio = encoded_rows(*rt);
  const std::vector<std::int32_t> prompt = model.prompt();
  TwoDecodes out;
  // Set once, ahead of the first decode. A window that differed between the two calls would have
  // the kept state refused as decoder_sliding_window_mismatch.
  rt->state.decoder_window_override = mode.window;
  // The budget is what the rows leave after the prompt, so prompt and generated tokens together
  // fill the rows exactly. With a prompt of 39 tokens, for example, the budgets would be 11 and
  // 21: ten more rows, ten more tokens.
  auto first = decode(*rt, prompt, audio, 50, 50 - prompt.size());
  // The text after a check is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(first.has_value()) << first.error().message();
  auto second = decode(*rt, prompt, audio, 60, 60 - prompt.size());
  EXPECT_TRUE(second.has_value()) << second.error().message();
  // A failed decode is already recorded by the check above; its probe then stays default
  // constructed and the comparisons in the calling test go on.
  if (first) out.first = *first;
  if (second) out.second = *second;
  out.second_event = rt->state.decoder_cache_last_event;
  out.hits = rt->state.decoder_cache_hits;
  out.verify_calls = rt->state.spec_verify_calls;
  return out;
}

// The ids of a single decode on a new runtime. The "miss_empty" check proves that no earlier state
// took part, which is what makes the result usable as a reference.
std::vector<std::int32_t> fresh_ids(const GeneratedModel& model, const ModeCase& mode, std::int32_t rows) {
  switches::ScopedEngineSwitches fixed(values_for(mode));
  auto rt = model.runtime();
  const Array audio = encoded_rows(*rt);
  const std::vector<std::int32_t> prompt = model.prompt();
  rt->state.decoder_window_override = mode.window;
  auto probe = decode(*rt, prompt, audio, rows, rows - prompt.size());
  EXPECT_TRUE(probe.has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "miss_empty");
  return probe ? probe->generated_token_ids : std::vector<std::int32_t>{};
}

class CachedDecodeModesTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  // A member, so it is in place before the test body runs and covers the runtimes that the helpers
  // create.
  runtime_tests::ReturningMlxErrors errors_;
  const GeneratedModel& model() const {
    return shared_model(std::string("cached_") + GetParam().name, GetParam().spec);
  }
};

TEST_P(CachedDecodeModesTest, ContinuingAKeptStateGivesTheIdsOfAFreshDecodeInEveryMode) {
  const std::vector<std::int32_t> reference = fresh_ids(model(), kHostTokens, 60);
  // Checks that the whole budget was spent. An end-of-sequence token would cut the reference
  // short, and the modes would then be compared over fewer tokens than intended.
  ASSERT_EQ(reference.size(), 60u - model().prompt().size());
  for (const ModeCase& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TwoDecodes run = decode_twice(model(), mode);
    EXPECT_EQ(run.second_event, "hit");
    // Only the second decode can hit, as the first one starts on an empty state.
    EXPECT_EQ(run.hits, 1u);
    EXPECT_EQ(run.second.generated_token_ids, reference);
    // The context counts the prompt and the generated tokens: with a prompt of P tokens and a
    // budget of 60 - P it comes to 60.
    EXPECT_EQ(run.second.final_context_tokens, 60u);
    EXPECT_EQ(run.second.prefix_shape, run.first.prefix_shape);
    // The continuation starts where the first decode stopped.
    EXPECT_TRUE(std::equal(run.first.generated_token_ids.begin(), run.first.generated_token_ids.end(),
                           run.second.generated_token_ids.begin()));
  }
}

TEST_P(CachedDecodeModesTest, WindowedModesAgreeWhetherRingOrTrimmed) {
  // The reference is itself windowed, with the same 12 tokens as the other entries. It is not
  // compared with the decodes without a window, since a model that sees less context may pick
  // other tokens.
  const std::vector<std::int32_t> reference = fresh_ids(model(), kWindowModes[0], 60);
  for (const ModeCase& mode : kWindowModes) {
    SCOPED_TRACE(mode.name);
    // The fresh decode is checked ahead of the continued one, so a failure here points to the
    // window routing itself and a failure only further down to the continuation.
    EXPECT_EQ(fresh_ids(model(), mode, 60), reference);
    const TwoDecodes run = decode_twice(model(), mode);
    EXPECT_EQ(run.second_event, "hit");
    EXPECT_EQ(run.second.generated_token_ids, reference);
  }
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores,
// and must be unique among the models.
INSTANTIATE_TEST_SUITE_P(Models, CachedDecodeModesTest, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CachedDecodeSpeculationTest, DraftLengthIsBoundedByTheBudgetLeft) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("cached_echo", kModels[1].spec);
  // The speculative mode allows drafts of up to 16 pads, far above both budgets below, so it is
  // the budget that limits the draft.
  switches::ScopedEngineSwitches fixed(values_for(kModes[3]));
  const std::vector<std::int32_t> prompt = model.prompt();
  struct Case {
    std::uint64_t budget;
    std::uint64_t verify_calls;
    std::uint64_t drafted;
  };
  // Budget 1 leaves a draft of one row: a plain step. Budget 5: one draft of five rows whose
  // pads the echo model confirms.
  for (const Case c : {Case{1, 0, 0}, Case{5, 1, 4}}) {
    SCOPED_TRACE(c.budget);
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    auto probe = decode(*rt, prompt, audio, 60, c.budget);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    EXPECT_EQ(probe->generated_token_ids, std::vector<std::int32_t>(c.budget, model.pad()));
    EXPECT_EQ(rt->state.spec_verify_calls, c.verify_calls);
    EXPECT_EQ(rt->state.spec_drafted_tokens, c.drafted);
    // Each drafted pad is accepted because the echo model predicts a pad after a pad. For budget 5
    // that is four drafted and four accepted, with five pads returned; for budget 1 both counts
    // are zero.
    EXPECT_EQ(rt->state.spec_accepted_tokens, c.drafted);
    EXPECT_FALSE(rt->state.speculative_decoder_window.has_value());
  }
}

// ---- Refused states ----

struct MissCase {
  // The event is this text with "miss_" in front.
  const char* reason;
  // Edits the state kept by the first decode, which stands in for a state made under other
  // conditions without needing a second model or configuration.
  std::function<void(RealtimeDecoderCache&)> change_state;
  std::function<void(std::vector<std::int32_t>& prompt, std::int32_t& rows, std::uint64_t& budget,
                     std::uint64_t& encoder_layers, std::optional<std::uint64_t>& window)>
      change_call;
};

// Fillers for the side of a case that changes nothing.
void keep(RealtimeDecoderCache&) {}
void same_call(std::vector<std::int32_t>&, std::int32_t&, std::uint64_t&, std::uint64_t&,
               std::optional<std::uint64_t>&) {}

// Most cases change one thing only, on the kept state or on the call. The second window case
// changes both, so that two set windows that differ (384 and 512) are covered besides a set one
// against none. Only one reason is recorded per decode, so a change must not trip a check that
// comes before the one it is meant for.
const MissCase kMisses[] = {
    {"prompt_mismatch", keep, [](auto& prompt, auto&, auto&, auto&, auto&) { prompt[1] = prompt[0]; }},
    {"decoder_layers_mismatch", [](RealtimeDecoderCache& c) { c.decoder_layers = 3; }, same_call},
    {"delay_tokens_mismatch", [](RealtimeDecoderCache& c) { c.delay_tokens += 1; }, same_call},
    {"encoder_layers_mismatch", keep, [](auto&, auto&, auto&, auto& layers, auto&) { layers = 31; }},
    {"prefix_tokens_mismatch", [](RealtimeDecoderCache& c) { c.prefix_tokens -= 1; }, same_call},
    {"decoder_sliding_window_mismatch", [](RealtimeDecoderCache& c) { c.window = 384; }, same_call},
    {"decoder_sliding_window_mismatch", [](RealtimeDecoderCache& c) { c.window = 384; },
     [](auto&, auto&, auto&, auto&, auto& window) { window = 512; }},
    {"cache_position_offset_mismatch", [](RealtimeDecoderCache& c) { c.cache_position_offset = c.context_tokens + 1; },
     same_call},
    {"audio_dim_mismatch", [](RealtimeDecoderCache& c) { c.audio_width += 1; }, same_call},
    {"cache_layer_mismatch", [](RealtimeDecoderCache& c) { c.layer_caches.pop_back(); }, same_call},
    {"context_token_mismatch", [](RealtimeDecoderCache& c) { c.context_tokens += 1; }, same_call},
    {"requested_shorter_decode", keep, [](auto&, auto&, auto& budget, auto&, auto&) { budget = 3; }},
    // The kept state decoded past its audio rows; one more row has arrived since.
    {"audio_rows_changed_after_context", [](RealtimeDecoderCache& c) { c.audio_rows = c.context_tokens - 1; },
     same_call},
};

TEST(CachedDecodeMissTest, EveryRefusedStateIsNamedAndDecodesAfresh) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("cached_random", kModels[0].spec);
  switches::ScopedEngineSwitches fixed(values_for(kHostTokens));
  for (const MissCase& c : kMisses) {
    SCOPED_TRACE(c.reason);
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    std::vector<std::int32_t> prompt = model.prompt();
    // A budget of 8 here and 11 below: an unchanged second call asks for more tokens than are
    // kept, so it is not refused as a shorter decode. The budget case lowers it to 3 to get
    // exactly that.
    ASSERT_TRUE(decode(*rt, prompt, audio, 50, 8).has_value());
    ASSERT_TRUE(rt->state.realtime_decoder_cache.has_value());
    c.change_state(*rt->state.realtime_decoder_cache);

    std::int32_t rows = 50;
    std::uint64_t budget = 11;
    std::uint64_t encoder_layers = 32;
    std::optional<std::uint64_t> window;
    c.change_call(prompt, rows, budget, encoder_layers, window);
    rt->state.decoder_window_override = window;
    auto probe = decode(*rt, prompt, audio, rows, budget, encoder_layers);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    EXPECT_EQ(rt->state.decoder_cache_last_event, std::string("miss_") + c.reason);
    // The first decode counts as a miss too, on the empty state, so the refusal is the second.
    EXPECT_EQ(rt->state.decoder_cache_misses, 2u);
    EXPECT_EQ(rt->state.decoder_cache_hits, 0u);

    // A miss prefills: the same call on a fresh runtime gives the same ids.
    auto fresh = model.runtime();
    // The fresh runtime needs the same window as the refused call, or the two would decode under
    // different conditions.
    fresh->state.decoder_window_override = window;
    auto expected = decode(*fresh, prompt, audio, rows, budget, encoder_layers);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(probe->generated_token_ids, expected->generated_token_ids);
  }
}

TEST(CachedDecodeMissTest, AStateDecodedPastItsAudioIsKeptWhileNoRowArrives) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("cached_random", kModels[0].spec);
  switches::ScopedEngineSwitches fixed(values_for(kHostTokens));
  auto rt = model.runtime();
  const Array audio = encoded_rows(*rt);
  const std::vector<std::int32_t> prompt = model.prompt();
  // 45 rows, budget 10: positions 45..48 have no audio row.
  ASSERT_TRUE(decode(*rt, prompt, audio, 45, 10).has_value());
  // Same rows, larger budget: the positions without audio would come out the same again, so the
  // state is still good.
  ASSERT_TRUE(decode(*rt, prompt, audio, 45, 12).has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "hit");
  // Position 45 was decoded without audio, and the 46th row now belongs to it. The tokens from
  // there on may differ, so the state cannot be continued. The budget stays at 12 so that the row
  // is the only change.
  ASSERT_TRUE(decode(*rt, prompt, audio, 46, 12).has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "miss_audio_rows_changed_after_context");
}

TEST(CachedDecodeMissTest, AFailedDecodeLeavesNoStateBehind) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("cached_random", kModels[0].spec);
  // The chain mode with the pending token cache, so the failure is met on the device path.
  switches::ScopedEngineSwitches fixed(values_for(kModes[1]));
  auto rt = model.runtime();
  const Array audio = encoded_rows(*rt);
  std::vector<std::int32_t> prompt = model.prompt();
  ASSERT_TRUE(decode(*rt, prompt, audio, 50, 4).has_value());
  std::vector<std::int32_t> bad = prompt;
  bad.back() = 100000;  // not in the vocabulary: the prefill fails after the decision
  auto failed = decode(*rt, bad, audio, 50, 4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "token id out of range: 100000");
  // The old state is gone although the new decode produced nothing: it was refused for its prompt
  // before the prefill failed.
  EXPECT_FALSE(rt->state.realtime_decoder_cache.has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "miss_prompt_mismatch");
  // The first prompt again. It would have matched the old state, so "miss_empty" shows that
  // nothing of it was left to continue.
  ASSERT_TRUE(decode(*rt, prompt, audio, 50, 4).has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "miss_empty");
}

// ---- End-of-sequence endings ----

// With this seed the model's every prediction is id 23, and "</s>" is placed at that id; a prompt
// ending in 329 makes the first generated token 329, so "</s>" follows one token.
const ModelSpec kEosModel{QuantMode::Q4, WeightsMode::Random, 23, 14};

// Replaces the last token and keeps the prompt's length, so budgets and positions are those of the
// usual prompt.
std::vector<std::int32_t> eos_prompt(const GeneratedModel& model) {
  std::vector<std::int32_t> prompt = model.prompt();
  prompt.back() = 329;
  return prompt;
}

TEST(CachedDecodeEosTest, DeviceChainCutsAtTheEndOfSequenceAndKeepsNoState) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("cached_eos", kEosModel);
  for (const ModeCase& mode : {kModes[1], kModes[2]}) {
    SCOPED_TRACE(mode.name);
    switches::ScopedEngineSwitches fixed(values_for(mode));
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    auto probe = decode(*rt, eos_prompt(model), audio, 60, 8);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    // One token out of a budget of 8; the end-of-sequence token itself is not among the returned
    // ids.
    EXPECT_EQ(probe->generated_token_ids, std::vector<std::int32_t>{329});
    EXPECT_FALSE(rt->state.realtime_decoder_cache.has_value());
    EXPECT_EQ(rt->state.decoder_cache_last_event, "gpu_token_q4_embedding_eos_no_cache");
  }
}

TEST(CachedDecodeEosTest, HostTokenStateEndedByEosIsRedecodedOnceNewAudioArrives) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("cached_eos", kEosModel);
  switches::ScopedEngineSwitches fixed(values_for(kHostTokens));
  auto rt = model.runtime();
  const Array audio = encoded_rows(*rt);
  const std::vector<std::int32_t> prompt = eos_prompt(model);
  auto first = decode(*rt, prompt, audio, 50, 8);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->generated_token_ids, std::vector<std::int32_t>{329});
  ASSERT_TRUE(rt->state.realtime_decoder_cache.has_value());
  // The end-of-sequence token is held as the pending token, predicted but not returned. This is
  // how the kept state records that the decode has ended.
  EXPECT_EQ(rt->state.realtime_decoder_cache->pending_token_id, model.eos());

  // The same audio: the kept state stands, and the end-of-sequence token still ends it.
  ASSERT_TRUE(decode(*rt, prompt, audio, 50, 9).has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "hit");
  // New audio rows: the decode starts over on all of them instead of staying frozen.
  auto later = decode(*rt, prompt, audio, 55, 14);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "miss_audio_rows_changed_after_eos");
  // The ids are the same as before because this model predicts the same token whatever the audio,
  // so only the event above shows that the decode started over.
  EXPECT_EQ(later->generated_token_ids, std::vector<std::int32_t>{329});
}

// ---- Set-up failures ----

TEST(CachedDecodeSetupTest, RefusesWhatCannotBeDecoded) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = shared_model("cached_random", kModels[0].spec);
  auto rt = model.runtime();
  const Array audio = encoded_rows(*rt);
  const std::vector<std::int32_t> prompt = model.prompt();
  // An array with one dimension, where the decode expects rows of embeddings; the error reports
  // its shape.
  const float flat_values[] = {0, 0, 0};
  const std::int32_t flat_shape[] = {3};
  const Array flat = std::move(*Array::from_f32_slice(flat_values, flat_shape));

  EXPECT_EQ(
      rt->cached_greedy_decode_from_audio_embeddings(rt->state, prompt, first_rows(audio, 50), 32, 0).error().message(),
      "cached greedy decode requires max_steps > 0");
  EXPECT_EQ(rt->cached_greedy_decode_from_audio_embeddings(rt->state, prompt, std::move(*flat.try_clone()), 32, 4)
                .error()
                .message(),
            "audio embeddings shape mismatch: [3]");
  EXPECT_EQ(
      rt->cached_greedy_decode_from_audio_embeddings(rt->state, prompt, first_rows(audio, 0), 32, 4).error().message(),
      "cached greedy decode produced zero prefix tokens");

  // The same model files with a summary that lacks the layer count, so the missing count is the
  // only reason to refuse.
  config::ModelConfigSummary no_layers = model.model().summary;
  no_layers.n_layers.reset();
  TestRuntime without(model.model().weights, model.model().config, model.model().tokenizer, no_layers);
  EXPECT_EQ(without.cached_greedy_decode_from_audio_embeddings(without.state, prompt, first_rows(audio, 50), 32, 4)
                .error()
                .message(),
            "voxparly cached greedy requires model_config.n_layers");
  // The refusals on `rt` come before the kept state is looked at, so none of them counts as a
  // miss. `without` has a state of its own and does not enter into this count.
  EXPECT_EQ(rt->state.decoder_cache_misses, 0u);
}

}  // namespace
}  // namespace voxparly::stream_tests
