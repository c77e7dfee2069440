// The native greedy decode on generated tiny models: every native switch set gives the array-graph
// decoder's tokens (up to near ties), across a kept-state continuation; the cache decision and its
// events; the plan rebuilt for a new time condition; the loader's plan and warm-up; a ring session
// under a budget far beyond its context; and a whole stream giving the same text as without the
// native decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mlx/c/memory.h"
#include "native_test_support.h"

namespace voxparly::native_tests {
namespace {

using stream_tests::first_rows;
using stream_tests::GeneratedModel;
using stream_tests::ModelSpec;

const GeneratedModel& random_model() {
  return stream_tests::shared_model("native_random", ModelSpec{});
}

std::vector<std::int32_t> prompt_with_delay(const GeneratedModel& model, std::uint64_t delay) {
  std::vector<std::int32_t> out;
  for (const std::uint32_t id :
       types::build_prompt_token_sequence(stream_tests::kLeftPadTokens, delay, static_cast<std::uint32_t>(model.bos()),
                                          static_cast<std::uint32_t>(model.pad()))) {
    out.push_back(static_cast<std::int32_t>(id));
  }
  return out;
}

Result<CachedGreedyDecodeProbe> decode(TestRuntime& rt, std::span<const std::int32_t> prompt, const Array& audio,
                                       std::int32_t rows, std::uint64_t budget) {
  return rt.cached_greedy_decode_from_audio_embeddings(rt.state, prompt, first_rows(audio, rows), 32, budget);
}

struct SwitchCase {
  const char* name;
  NativeSwitches switches;
  std::optional<std::uint64_t> window;
};

const SwitchCase kSwitchSets[] = {
    {"layer_step", {}, std::nullopt},
    {"prebind", {.prebind = true}, std::nullopt},
    {"prebind_embedding", {.prebind = true, .embedding = true}, std::nullopt},
    {"fused_token_rows", {.prebind = true, .fused_token = true}, std::nullopt},
    {"fused_token_embedding", {.prebind = true, .embedding = true, .fused_token = true}, std::nullopt},
    {"multi_token", {.prebind = true, .embedding = true, .fused_token = true, .multi_token = true}, std::nullopt},
    {"chained_multi_token",
     {.prebind = true, .embedding = true, .fused_token = true, .multi_token = true, .chained = true},
     std::nullopt},
    {"float16_fused_token", {.prebind = true, .fused_token = true, .float32_session = false}, std::nullopt},
    // A window below the prompt: a ring of P + 1 positions that wraps during the decode.
    {"ring_chained",
     {.prebind = true, .embedding = true, .fused_token = true, .multi_token = true, .chained = true},
     12},
    {"ring_prebind", {.prebind = true}, 12},
};

bool plan_path(const NativeSwitches& s) {
  return s.prebind || s.embedding || s.fused_token || s.multi_token;
}

// Two decodes over a growing audio array (the second continues the first's kept session), then
// the tokens against the array graph fed the same tokens.
TEST(NativeGreedyDecodeTest, EverySwitchSetGivesTheArrayGraphTokens) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  const std::vector<std::int32_t> prompt = model.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  for (const SwitchCase& c : kSwitchSets) {
    SCOPED_TRACE(c.name);
    NativeSwitchScope scope(c.switches);
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    const std::int32_t rows = audio.shape()[0];
    ASSERT_GT(rows, p + 12);
    rt->state.decoder_window_override = c.window;

    auto first = decode(*rt, prompt, audio, p + 8, 8);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(rt->state.decoder_cache_last_event, "native_miss_empty");
    auto second = decode(*rt, prompt, audio, rows, static_cast<std::uint64_t>(rows - p));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    const RuntimeDecodeState& s = rt->state;
    // The first decode stopped only at its budget when its tokens were all generated.
    if (first->generated_token_ids.size() == 8) {
      EXPECT_EQ(s.decoder_cache_last_event, "native_hit");
      EXPECT_EQ(s.decoder_cache_hits, 1u);
    }
    EXPECT_FALSE(s.realtime_decoder_cache.has_value());
    ASSERT_TRUE(s.native_decoder_cache.has_value());
    const NativeRealtimeDecoderCache& kept = *s.native_decoder_cache;
    EXPECT_TRUE(kept.session.has_value());
    EXPECT_EQ(rt->native_decoder_plan().has_value(), plan_path(c.switches));

    const std::vector<std::int32_t>& ids = second->generated_token_ids;
    ASSERT_GE(ids.size(), first->generated_token_ids.size());
    EXPECT_TRUE(std::equal(first->generated_token_ids.begin(), first->generated_token_ids.end(), ids.begin()));
    EXPECT_EQ(second->final_context_tokens, prompt.size() + ids.size());
    EXPECT_EQ(kept.context_tokens, second->final_context_tokens);
    EXPECT_EQ(second->prefix_shape, (std::vector<std::int32_t>{p, 64}));
    EXPECT_EQ(second->last_logits_shape, (std::vector<std::int32_t>{1, kept.vocab_size}));
    const std::uint64_t session_tokens = kept.max_tokens;
    const auto cache_rows = static_cast<std::int32_t>(std::min<std::uint64_t>(session_tokens, kept.context_tokens));
    EXPECT_EQ(second->final_cache_k_shape, (std::vector<std::int32_t>{1, kept.n_kv_heads, cache_rows, kept.head_dim}));
    if (c.window) {
      EXPECT_EQ(session_tokens, prompt.size() + 1);
    } else {
      EXPECT_EQ(session_tokens, 2048u);
    }

    const auto window = c.window ? std::optional<std::uint64_t>(session_tokens) : std::nullopt;
    const auto reference = graph_logits(*rt, prompt, audio, prompt.size(), stream_tests::kDelayTokens, ids, window);
    expect_graph_tokens(reference, ids, kept.pending_token_id);
  }
}

// The wide model's widths (1024 and 2048, groups of 64) take the kernels' group-64 paths.
TEST(NativeGreedyDecodeTest, WideModelGivesTheArrayGraphTokens) {
  runtime_tests::ReturningMlxErrors errors;
  static runtime_tests::TempFolder dir("parly_native_wide_");
  static const TinyModel m = [] {
    parly_tools::TestModelOptions options;
    options.seed = 5;
    options.threads = 4;
    options.dims = parly_tools::DimsPreset::Wide;
    return runtime_tests::write_tiny_model(dir.path(), options);
  }();
  const GeneratedModel& ids = random_model();
  const std::vector<std::int32_t> prompt = ids.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  const SwitchCase cases[] = {
      {"layer_step", {}, std::nullopt},
      {"prebind_float16", {.prebind = true, .float32_session = false}, std::nullopt},
      {"fused_token_embedding_float16",
       {.prebind = true, .embedding = true, .fused_token = true, .float32_session = false},
       std::nullopt},
      {"chained_multi_token",
       {.prebind = true, .embedding = true, .fused_token = true, .multi_token = true, .chained = true},
       std::nullopt},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    NativeSwitchScope scope(c.switches);
    TestRuntime rt(m.weights, m.config, m.tokenizer, m.summary);
    const Array audio = encoded_rows(rt);
    auto probe = decode(rt, prompt, audio, p + 10, 10);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    const std::uint64_t delay = greedy::delay_tokens_for(m.summary, prompt.size());
    const auto reference =
        graph_logits(rt, prompt, audio, prompt.size(), delay, probe->generated_token_ids, std::nullopt);
    expect_graph_tokens(reference, probe->generated_token_ids, rt.state.native_decoder_cache->pending_token_id);
  }
}

TEST(NativeGreedyDecodeTest, CacheDecisionEvents) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  NativeSwitchScope scope({.prebind = true});
  auto rt = model.runtime();
  const Array audio = encoded_rows(*rt);
  const std::vector<std::int32_t> prompt = model.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  const RuntimeDecodeState& s = rt->state;

  struct Step {
    const char* name;
    std::vector<std::int32_t> prompt;
    std::int32_t rows;
    std::uint64_t budget;
    std::string event;
  };
  std::vector<std::int32_t> other_prompt = prompt;
  other_prompt[1] = other_prompt[0];
  const Step steps[] = {
      {"first", prompt, p + 10, 4, "native_miss_empty"},
      {"larger_budget", prompt, p + 10, 6, "native_hit"},
      {"more_rows", prompt, p + 12, 8, "native_hit"},
      {"shorter", prompt, p + 12, 2, "native_miss_requested_shorter_decode"},
      {"other_prompt", other_prompt, p + 12, 2, "native_miss_prompt_mismatch"},
      // Positions past the audio rows ran without audio: new rows invalidate them.
      {"past_rows", prompt, p + 2, 6, "native_miss_prompt_mismatch"},
      {"rows_after_context", prompt, p + 4, 6, "native_miss_audio_rows_changed_after_context"},
  };
  std::uint64_t hits = 0, misses = 0;
  std::size_t previous_generated = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto probe = decode(*rt, step.prompt, audio, step.rows, step.budget);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    EXPECT_EQ(s.decoder_cache_last_event, step.event);
    const bool hit = step.event == "native_hit";
    (hit ? hits : misses) += 1;
    EXPECT_EQ(s.decoder_cache_hits, hits);
    EXPECT_EQ(s.decoder_cache_misses, misses);
    if (hit) {
      // No prefill: only the tokens past the kept ones ran.
      EXPECT_EQ(s.decoder_prefill_last_us, 0u);
      EXPECT_GE(probe->generated_token_ids.size(), previous_generated);
    } else {
      EXPECT_GT(s.decoder_prefill_last_us, 0u);
    }
    previous_generated = probe->generated_token_ids.size();
  }
  const nlohmann::json stats = rt->debug_stats(rt->state)["realtime"];
  EXPECT_EQ(stats["nativeDecoderCache"]["present"], true);
  EXPECT_EQ(stats["nativeDecoderCache"]["maxTokens"], 2048);
  EXPECT_EQ(stats["nativeDecoderCache"]["contextTokens"], s.native_decoder_cache->context_tokens);
  EXPECT_EQ(stats["nativeDecoderPlan"]["present"], true);
  EXPECT_EQ(stats["decoderCache"]["present"], false);
}

// The plan of one time condition is not used for another: the decode builds one of its own and
// the model's stays as the load left it.
TEST(NativeGreedyDecodeTest, PlanRebuiltForANewTimeCondition) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  NativeSwitchScope scope({.prebind = true, .fused_token = true});
  auto summary = model.model().summary;
  summary.default_delay_tokens.reset();  // t follows the prompt's delay pads
  TestRuntime rt(model.model().weights, model.model().config, model.model().tokenizer, summary);
  const Array audio = encoded_rows(rt);
  for (const std::uint64_t t : {12u, 13u}) {
    SCOPED_TRACE(t);
    const std::vector<std::int32_t> prompt = prompt_with_delay(model, t);
    auto probe = decode(rt, prompt, audio, static_cast<std::int32_t>(prompt.size()) + 6, 6);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    ASSERT_TRUE(rt.native_decoder_plan().has_value());
    EXPECT_EQ(rt.native_decoder_plan()->delay_tokens, 0u);
    const auto reference = graph_logits(rt, prompt, audio, prompt.size(), t, probe->generated_token_ids, std::nullopt);
    expect_graph_tokens(reference, probe->generated_token_ids, rt.state.native_decoder_cache->pending_token_id);
  }
}

// Fused tokens need every layer's multiplier; the staged path runs a layer without one.
TEST(NativeGreedyDecodeTest, LayerWithoutTimeConditioning) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  runtime_tests::TempFolder dir("parly_native_no_ada_");
  copy_model_without(model.model(), dir.path(), ada_tensors(1));
  auto summary = model.model().summary;
  TestRuntime probe_rt(dir.path() / "consolidated.safetensors", dir.path() / "config.json", dir.path() / "tekken.json",
                       summary);
  const Array audio = encoded_rows(probe_rt);
  const std::vector<std::int32_t> prompt = model.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  {
    NativeSwitchScope scope({.prebind = true, .fused_token = true});
    TestRuntime rt(dir.path() / "consolidated.safetensors", dir.path() / "config.json", dir.path() / "tekken.json",
                   summary);
    auto failed = decode(rt, prompt, audio, p + 4, 4);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "native fused token requires decoder ada multiplier");
    // Refused before the cache decision and any session work; the model keeps its plan.
    EXPECT_EQ(rt.state.decoder_cache_misses, 0u);
    EXPECT_FALSE(rt.state.native_decoder_cache.has_value());
    EXPECT_TRUE(rt.native_decoder_plan().has_value());
  }
  {
    // The loader's warm-up runs fused tokens too: it fails, and the plan is not kept.
    NativeSwitchScope scope({.prebind = true, .prewarm = true});
    TestRuntime rt(dir.path() / "consolidated.safetensors", dir.path() / "config.json", dir.path() / "tekken.json",
                   summary);
    auto loaded = rt.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "native fused token requires decoder ada multiplier");
    EXPECT_TRUE(rt.weights_loaded());
    EXPECT_FALSE(rt.native_decoder_plan().has_value());
  }
  for (const NativeSwitches& n : {NativeSwitches{}, NativeSwitches{.prebind = true}}) {
    SCOPED_TRACE(n.prebind ? "prebind" : "layer_step");
    NativeSwitchScope scope(n);
    TestRuntime rt(dir.path() / "consolidated.safetensors", dir.path() / "config.json", dir.path() / "tekken.json",
                   summary);
    auto probe = decode(rt, prompt, audio, p + 8, 8);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    if (n.prebind) {
      ASSERT_TRUE(rt.native_decoder_plan().has_value());
      EXPECT_TRUE(rt.native_decoder_plan()->layers[0].ada_multiplier.has_value());
      EXPECT_FALSE(rt.native_decoder_plan()->layers[1].ada_multiplier.has_value());
    }
    const auto reference = graph_logits(rt, prompt, audio, prompt.size(), stream_tests::kDelayTokens,
                                        probe->generated_token_ids, std::nullopt);
    expect_graph_tokens(reference, probe->generated_token_ids, rt.state.native_decoder_cache->pending_token_id);
  }
}

TEST(NativeGreedyDecodeTest, LoaderBuildsAndWarmsThePlan) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  const TinyModel& m = model.model();
  for (const bool prewarm : {false, true}) {
    SCOPED_TRACE(prewarm);
    NativeSwitchScope scope({.prebind = true, .fused_token = true, .prewarm = prewarm});
    TestRuntime rt(m.weights, m.config, m.tokenizer, m.summary);
    auto loaded = rt.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_TRUE(rt.native_decoder_plan().has_value());
    EXPECT_EQ(rt.native_decoder_plan()->n_layers, *m.summary.n_layers);
    EXPECT_EQ(rt.native_decoder_plan()->delay_tokens, m.summary.default_delay_tokens.value_or(0));
    EXPECT_EQ(rt.native_decoder_plan()->dtype, DType::Float32);
    // The warm-up leaves nothing in the stream's state.
    const RuntimeDecodeState& s = rt.state;
    EXPECT_FALSE(s.native_decoder_cache.has_value());
    EXPECT_EQ(s.decoder_cache_misses, 0u);
    EXPECT_EQ(s.decoder_cache_last_event, "");
  }
  // Without a layer count the plan step fails, but the weights stay loaded.
  NativeSwitchScope scope({.prebind = true});
  auto summary = m.summary;
  summary.n_layers.reset();
  TestRuntime rt(m.weights, m.config, m.tokenizer, summary);
  auto loaded = rt.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "native decoder prebind requires model_config.n_layers");
  EXPECT_TRUE(rt.weights_loaded());
  EXPECT_FALSE(rt.native_decoder_plan().has_value());
}

// The warm-up's session and arrays are gone when it returns, with or without a window.
TEST(NativeGreedyDecodeTest, PrewarmLeavesNoSessionBehind) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  NativeSwitchScope scope({});
  auto rt = model.runtime();
  const Stream stream = Stream::default_cpu();
  auto plan = rt->build_native_decoder_plan(2, 6, DType::Float32, stream);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // A first warm-up lets every lazily made operand settle.
  ASSERT_TRUE(rt->prewarm_native_decoder_plan(std::nullopt, *plan, stream).has_value());
  for (const std::optional<std::uint64_t> window :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(64)}) {
    std::size_t before = 0, after = 0;
    ASSERT_EQ(mlx_get_active_memory(&before), 0);
    auto warmed = rt->prewarm_native_decoder_plan(window, *plan, stream);
    ASSERT_TRUE(warmed.has_value()) << warmed.error().message();
    ASSERT_EQ(mlx_get_active_memory(&after), 0);
    EXPECT_EQ(after, before);
  }
  EXPECT_FALSE(rt->state.native_decoder_cache.has_value());
  EXPECT_FALSE(rt->native_decoder_plan().has_value());
  EXPECT_EQ(rt->state.decoder_cache_last_event, "");
}

// A ring session of the window's size under a budget far beyond it: chained calls stay below the
// session's context, positions wrap, and the tokens are the windowed graph's. The model has no
// "</s>", so only the budget ends the decode.
TEST(NativeGreedyDecodeTest, RingSessionUnderALongBudget) {
  runtime_tests::ReturningMlxErrors errors;
  runtime_tests::TempFolder dir("parly_native_ring_");
  parly_tools::TestModelOptions options;
  options.seed = 11;
  options.no_eos = true;
  options.threads = 2;
  const TinyModel m = runtime_tests::write_tiny_model(dir.path(), options);
  for (const bool chained : {true, false}) {
    SCOPED_TRACE(chained);
    NativeSwitchScope scope(
        {.prebind = true, .embedding = true, .fused_token = true, .multi_token = true, .chained = chained});
    TestRuntime rt(m.weights, m.config, m.tokenizer, m.summary);
    const Array audio = encoded_rows(rt);
    const GeneratedModel& ids = random_model();
    std::vector<std::int32_t> prompt = prompt_with_delay(ids, stream_tests::kDelayTokens + 1);
    ASSERT_EQ(prompt.size(), 40u);
    const std::uint64_t delay = greedy::delay_tokens_for(m.summary, prompt.size());
    rt.state.decoder_window_override = 384;
    auto probe = rt.cached_greedy_decode_from_audio_embeddings(rt.state, prompt, audio.try_clone().value(), 32, 1000);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    const NativeRealtimeDecoderCache& kept = *rt.state.native_decoder_cache;
    EXPECT_EQ(kept.max_tokens, 384u);
    EXPECT_EQ(probe->generated_token_ids.size(), 1000u);
    EXPECT_EQ(probe->final_context_tokens, 1040u);
    EXPECT_EQ(probe->final_cache_k_shape[2], 384);
    if (chained) {
      const auto reference = graph_logits(rt, prompt, audio, prompt.size(), delay, probe->generated_token_ids, 384);
      expect_graph_tokens(reference, probe->generated_token_ids, kept.pending_token_id);
    }
  }
}

// The native kernels take 4-bit affine weights only: an MXFP8 model is refused with an error
// value on every path, and the failed decode keeps no session.
TEST(NativeGreedyDecodeTest, Mxfp8WeightsAreRefused) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = stream_tests::shared_model("native_mxfp8", ModelSpec{parly_tools::QuantMode::Mxfp8});
  const std::vector<std::int32_t> prompt = model.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  struct Case {
    const char* name;
    NativeSwitches switches;
    const char* message;
  };
  const Case cases[] = {
      {"layer_step", {}, "native q4 decoder requires affine 4-bit weights"},
      {"prebind", {.prebind = true}, "native q4 decoder requires affine 4-bit weights"},
      {"embedding", {.prebind = true, .embedding = true}, "native q4 decoder requires affine 4-bit embeddings"},
      {"fused_token", {.prebind = true, .fused_token = true}, "native q4 decoder requires affine 4-bit weights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeSwitchScope scope(c.switches);
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    // Whatever plan the load leaves, the failed decode leaves it alone.
    ASSERT_TRUE(rt->load().has_value());
    const bool loaded_plan = rt->native_decoder_plan().has_value();
    auto probe = decode(*rt, prompt, audio, p + 4, 4);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().message(), c.message);
    EXPECT_FALSE(rt->state.native_decoder_cache.has_value());
    EXPECT_EQ(rt->native_decoder_plan().has_value(), loaded_plan);
  }
}

// A budget whose session would pass 32-bit positions is refused before any session exists.
TEST(NativeGreedyDecodeTest, BudgetBeyond32BitPositionsIsRefused) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  const std::vector<std::int32_t> prompt = model.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  for (const NativeSwitches& n : {NativeSwitches{}, NativeSwitches{.prebind = true}}) {
    SCOPED_TRACE(n.prebind ? "plan" : "layer_step");
    NativeSwitchScope scope(n);
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    auto probe = decode(*rt, prompt, audio, p + 4, std::uint64_t{1} << 31);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().message(), "native decoder session config exceeds i32 range");
    EXPECT_FALSE(rt->state.native_decoder_cache.has_value());
  }
}

// With decoder-op profiling every token row counts as a profiled embedding step, and fused calls
// are recorded as layer 0's time.
TEST(NativeGreedyDecodeTest, ProfilingCountsRowsAndFusedCalls) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  const std::vector<std::int32_t> prompt = model.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  struct Case {
    const char* name;
    NativeSwitches switches;
    bool rows_while_generating;  // false: the multi-token call builds its own rows
    bool fused_calls;
  };
  const Case cases[] = {
      {"layer_step", {}, true, false},
      {"prebind_embedding", {.prebind = true, .embedding = true}, true, false},
      {"fused_token_rows", {.prebind = true, .fused_token = true}, true, true},
      {"multi_token", {.prebind = true, .fused_token = true, .multi_token = true}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switches::EngineSwitchValues values = native_values(c.switches);
    values.profile_decoder_ops = true;
    switches::ScopedEngineSwitches scope(values);
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    auto probe = decode(*rt, prompt, audio, p + 6, 6);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    const RuntimeDecodeState& s = rt->state;
    const std::uint64_t generated = probe->generated_token_ids.size();
    EXPECT_EQ(s.decoder_profiled_tokens, static_cast<std::uint64_t>(p) + (c.rows_while_generating ? generated : 0));
    EXPECT_EQ(!s.decoder_layer_total_us_by_layer.empty(), c.fused_calls);
  }
}

// The array-graph decoder with the engine's own single-token attention kernel keeps its tokens,
// over growing and ring caches alike.
TEST(NativeGreedyDecodeTest, GraphDecoderWithTheNativeAttentionKernel) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  const std::vector<std::int32_t> prompt = model.prompt();
  const auto p = static_cast<std::int32_t>(prompt.size());
  for (const std::optional<std::uint64_t> window :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(p + 4)}) {
    SCOPED_TRACE(window.value_or(0));
    switches::EngineSwitchValues values = stream_tests::default_switch_values();
    values.native_decoder_attention = true;
    values.gpu_token_q4_embedding = false;  // host tokens: one row per decoder run
    values.speculative_pad_decode_tokens.reset();
    auto rt = model.runtime();
    const Array audio = encoded_rows(*rt);
    const std::int32_t rows = audio.shape()[0];
    std::vector<std::int32_t> ids;
    {
      switches::ScopedEngineSwitches scope(values);
      rt->state.decoder_window_override = window;
      auto probe = decode(*rt, prompt, audio, rows, static_cast<std::uint64_t>(rows - p));
      ASSERT_TRUE(probe.has_value()) << probe.error().message();
      ids = probe->generated_token_ids;
      rt->state.decoder_window_override.reset();
    }
    ASSERT_FALSE(ids.empty());
    switches::ScopedEngineSwitches plain(stream_tests::default_switch_values());
    const auto reference = graph_logits(*rt, prompt, audio, prompt.size(), stream_tests::kDelayTokens, ids, window);
    expect_graph_tokens(reference, ids, std::nullopt);
  }
}

// A whole stream with partial decodes and a final: the native decoder gives the text the array
// graph gives.
TEST(NativeGreedyDecodeTest, StreamTextMatchesTheArrayGraph) {
  runtime_tests::ReturningMlxErrors errors;
  const GeneratedModel& model = random_model();
  const std::vector<std::int16_t> padded = stream_tests::padded_recording(16000);
  const std::vector<std::int32_t> prompt = model.prompt();

  struct Run {
    std::optional<std::string> transcript;
    std::vector<std::int32_t> ids;
    std::uint64_t hits = 0;
  };
  // The backend sets the window around each partial and final decode and clears it after.
  const auto stream_once = [&](const switches::EngineSwitchValues& values, std::optional<std::uint64_t> window) {
    switches::ScopedEngineSwitches scope(values);
    auto rt = model.runtime();
    Run run;
    for (const audio::LogMelChunk& chunk : stream_tests::streamed_mel(padded, 3)) {
      rt->decode_step(rt->state, chunk, false, 0, std::nullopt);
      const auto& shape = rt->state.audio_embedding_shape;
      const std::size_t rows = shape.empty() ? 0 : static_cast<std::size_t>(shape[0]);
      if (rows <= prompt.size()) continue;
      rt->state.decoder_window_override = window;
      const RuntimeStepOutput partial =
          rt->decode_realtime_audio_embeddings_step(rt->state, rows - prompt.size(), prompt, false);
      rt->state.decoder_window_override.reset();
      EXPECT_FALSE(partial.error.has_value()) << *partial.error;
    }
    run.hits = rt->state.decoder_cache_hits;
    rt->state.decoder_window_override = window;
    const RuntimeStepOutput final_output = rt->decode_realtime_audio_embeddings_step(
        rt->state, stream_tests::audio_tokens(padded) - prompt.size(), prompt, true);
    rt->state.decoder_window_override.reset();
    EXPECT_FALSE(final_output.error.has_value()) << *final_output.error;
    run.transcript = final_output.transcript;
    run.ids = rt->state.last_generated_token_ids;
    return run;
  };
  const Run graph = stream_once(stream_tests::default_switch_values(), std::nullopt);
  ASSERT_TRUE(graph.transcript.has_value());
  for (const SwitchCase& c : kSwitchSets) {
    if (c.window) continue;
    SCOPED_TRACE(c.name);
    const Run native = stream_once(native_values(c.switches), std::nullopt);
    EXPECT_EQ(native.transcript, graph.transcript);
    EXPECT_EQ(native.ids, graph.ids);
    EXPECT_GT(native.hits, 0u);
  }

  // A window above the prompt that the stream outgrows: the plan path's ring wraps and attends
  // to the same positions as the graph's window. (The layer-step session holds every position
  // and attends to all of them, so it does not follow a window.)
  const std::uint64_t window = prompt.size() + 9;
  const Run windowed = stream_once(stream_tests::default_switch_values(), window);
  ASSERT_TRUE(windowed.transcript.has_value());
  ASSERT_GT(windowed.ids.size() + prompt.size(), window);
  const SwitchCase ring_sets[] = {
      {"prebind", {.prebind = true}, window},
      {"chained_multi_token",
       {.prebind = true, .embedding = true, .fused_token = true, .multi_token = true, .chained = true},
       window},
  };
  for (const SwitchCase& c : ring_sets) {
    SCOPED_TRACE(c.name);
    const Run native = stream_once(native_values(c.switches), window);
    EXPECT_EQ(native.transcript, windowed.transcript);
    EXPECT_EQ(native.ids, windowed.ids);
    EXPECT_GT(native.hits, 0u);
  }
}

}  // namespace
}  // namespace voxparly::native_tests
