// The runtime's per-stream state outside the decodes: what a new runtime holds, what a reset
// forgets, gives back and keeps, the last step record, dropping the decoder state kept between
// partial decodes, and how a decoded text becomes a step outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlx/c/memory.h"
#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

// Seeds runtime.state by hand and calls the runtime's state methods on it directly, without
// running a decode. The tests pass the state back to each method by reference, so a reference
// taken before a call sees its effects afterwards. One test loads a generated quantised model,
// because what a reset must keep can only be seen once weights are in memory. The last test feeds
// text to apply_decoded_transcript, which needs no runtime.
Array small_array() {
  const float values[] = {1, 2};
  const int32_t shape[] = {1, 2};
  return std::move(*Array::from_f32_slice(values, shape));
}

RealtimeDecoderCache some_decoder_cache() {
  RealtimeDecoderCache cache;
  cache.prompt_tokens = {1, 32, 32};
  cache.generated_token_ids = {5};
  cache.context_tokens = 4;
  return cache;
}

// The paths are only stored: nothing is loaded at construction, so the files named here need not
// exist.
TEST(RuntimeStateTest, NewRuntimeStoresItsInputsAndStartsFresh) {
  config::ModelConfigSummary summary;
  summary.n_layers = 3;
  const TestRuntime runtime("/m/w.safetensors", "/m/config.json", "/m/tekken.json", summary);
  EXPECT_EQ(runtime.config_state().weights_path, std::filesystem::path("/m/w.safetensors"));
  EXPECT_EQ(runtime.config_state().config_path, std::filesystem::path("/m/config.json"));
  EXPECT_EQ(runtime.config_state().tokenizer_path, std::filesystem::path("/m/tekken.json"));
  EXPECT_EQ(runtime.config_state().model_config, summary);
  EXPECT_FALSE(runtime.weights_loaded());

  const RuntimeDecodeState& s = runtime.state;
  EXPECT_EQ(s.decode_calls, 0u);
  EXPECT_EQ(s.final_decode_calls, 0u);
  EXPECT_EQ(s.ingest_calls, 0u);
  EXPECT_FALSE(s.decoder_window_override.has_value());
  EXPECT_FALSE(s.audio_embeddings.has_value());
  EXPECT_TRUE(s.audio_embedding_shape.empty());
  EXPECT_TRUE(s.encoder_caches.empty());
  EXPECT_FALSE(s.realtime_decoder_cache.has_value());
  EXPECT_FALSE(s.native_decoder_cache.has_value());
  EXPECT_EQ(s.last_step_output, RuntimeStepOutput{});
  EXPECT_TRUE(s.last_stop_reason.empty());
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_TRUE(s.decoder_cache_last_event.empty());
}

TEST(RuntimeStateTest, ResetForgetsTheStreamButKeepsTheModel) {
  ReturningMlxErrors errors;
  ScratchDir dir;
  const TinyModel model = write_tiny_model(dir.path(), parly_tools::QuantMode::Q4);
  auto runtime = runtime_for(model);
  // Loading one linear also brings in the weights and fills the linear cache, so both are there
  // before the reset. The count is kept to compare afterwards.
  ASSERT_TRUE(runtime->load_quantized_linear("decoder.layers.0.attention.wq").has_value());
  const std::size_t linear_weights = runtime->quantized_linear_cache_size();
  ASSERT_GT(linear_weights, 0u);

  RuntimeDecodeState& s = runtime->state;
  // Counters, optionals, vectors and the window override all get non-default values, since a field
  // left at its default would pass the checks below even if the reset missed it.
  s.decode_calls = 7;
  s.mel_frames = 80;
  s.decoder_cache_hits = 2;
  s.audio_embeddings = small_array();
  s.audio_embedding_shape = {1, 2};
  s.audio_embedding_segments.push_back(small_array());
  s.encoder_caches.resize(32);
  s.realtime_decoder_cache = some_decoder_cache();
  s.native_decoder_cache = NativeRealtimeDecoderCache{};
  s.last_error = "boom";
  s.last_generated_token_ids = {1, 2, 3};
  s.decoder_layer_total_us_by_layer = {4, 5};
  runtime->state.decoder_window_override = 384;
  { const Array dropped = small_array(); }  // its block waits in the array runtime's cache
  // The array dropped just above leaves its buffer cached. A non-zero reading here is what gives
  // the 0 after the reset its meaning.
  std::size_t cached = 0;
  ASSERT_EQ(mlx_get_cache_memory(&cached), 0);
  EXPECT_GT(cached, 0u);

  runtime->reset_realtime_state(runtime->state);

  // What the last stream freed goes back to the system rather than staying cached.
  ASSERT_EQ(mlx_get_cache_memory(&cached), 0);
  EXPECT_EQ(cached, 0u);

  const RuntimeDecodeState& fresh = runtime->state;
  EXPECT_EQ(fresh.decode_calls, 0u);
  EXPECT_EQ(fresh.mel_frames, 0u);
  EXPECT_EQ(fresh.decoder_cache_hits, 0u);
  EXPECT_FALSE(fresh.audio_embeddings.has_value());
  EXPECT_TRUE(fresh.audio_embedding_shape.empty());
  EXPECT_TRUE(fresh.audio_embedding_segments.empty());
  EXPECT_TRUE(fresh.encoder_caches.empty());
  EXPECT_FALSE(fresh.realtime_decoder_cache.has_value());
  EXPECT_FALSE(fresh.native_decoder_cache.has_value());
  EXPECT_FALSE(fresh.last_error.has_value());
  EXPECT_TRUE(fresh.last_generated_token_ids.empty());
  EXPECT_TRUE(fresh.decoder_layer_total_us_by_layer.empty());
  EXPECT_FALSE(runtime->state.decoder_window_override.has_value());

  // The weights, the cached linears and the configuration belong to the model and not to the
  // stream, so the reset must leave them in place.
  EXPECT_TRUE(runtime->weights_loaded());
  EXPECT_EQ(runtime->quantized_linear_cache_size(), linear_weights);
  EXPECT_EQ(runtime->config_state().model_config, model.summary);
}

TEST(RuntimeStateTest, StoresACopyOfTheLastStepOutput) {
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  RuntimeStepOutput output{"runtime_decode_failed", std::nullopt, "bad", 44, true, false};
  runtime.store_decode_step_output(runtime.state, output);
  // Changing the caller's object after the call tells a stored copy from a reference to it.
  output.reason = "changed afterwards";
  EXPECT_EQ(runtime.state.last_step_output,
            (RuntimeStepOutput{"runtime_decode_failed", std::nullopt, "bad", 44, true, false}));
}

// The count goes up once per call that dropped something, not once per cache: both caches present
// gives 1, neither gives 0. The event is recorded in every case, even when there was nothing to
// drop.
TEST(RuntimeStateTest, InvalidatingDropsDecoderStateAndCountsOnlyRealResets) {
  struct Case {
    bool realtime;
    bool native;
    std::uint64_t resets;
  };
  for (const Case c : {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 1}, Case{true, true, 1}}) {
    TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    RuntimeDecodeState& s = runtime.state;
    if (c.realtime) s.realtime_decoder_cache = some_decoder_cache();
    if (c.native) s.native_decoder_cache = NativeRealtimeDecoderCache{};
    runtime.invalidate_realtime_decoder_cache(runtime.state, "final_reset_after_decode");
    EXPECT_FALSE(s.realtime_decoder_cache.has_value());
    EXPECT_FALSE(s.native_decoder_cache.has_value());
    EXPECT_EQ(s.decoder_cache_resets, c.resets) << c.realtime << c.native;
    EXPECT_EQ(s.decoder_cache_last_event, "final_reset_after_decode");
  }
}

TEST(RuntimeStateTest, ResetCounterSaturates) {
  TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  RuntimeDecodeState& s = runtime.state;
  s.decoder_cache_resets = std::numeric_limits<std::uint64_t>::max();
  // A cache must be present, or the call would count nothing and the test would pass without
  // trying the increment. A plain unsigned increment at the maximum would wrap to 0.
  s.realtime_decoder_cache = some_decoder_cache();
  runtime.invalidate_realtime_decoder_cache(runtime.state, "miss");
  EXPECT_EQ(s.decoder_cache_resets, std::numeric_limits<std::uint64_t>::max());
}

TEST(RuntimeStateTest, CreatingARuntimeLetsTheSwitchesAskTheDevice) {
  // Constructing the runtime installs the probe that the switch set asks below, so this object has
  // to come first although it is not used again.
  const TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    std::optional<std::string> unavailable_switch;
    bool available;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"1", false}}) {
    // The guard must be in place before metal_available is called. The unset round expects true,
    // so it passes only where the probe finds Metal.
    const EnvGuard env("PARLY_MLX_SYS_METAL_UNAVAILABLE", c.unavailable_switch);
    // A switch set of its own, so the value is computed now, through the installed probe.
    const switches::EngineSwitchSet fresh(switches::environment_from({}));
    EXPECT_EQ(fresh.metal_available(), c.available);
  }
}

TEST(StepOutcomeTest, BlankTextIsNoTokensButStaysTheTranscript) {
  struct Case {
    std::string text;
    bool ready;
    std::string reason;
  };
  // Unicode spaces count as blank too: U+3000 and U+00A0 give no tokens, while a single accented
  // letter is enough to be ready.
  const std::vector<Case> cases = {
      {"", false, "runtime_forward_no_tokens"},
      {"   \t\n", false, "runtime_forward_no_tokens"},
      {"\u3000\u00a0", false, "runtime_forward_no_tokens"},
      {"hello", true, "runtime_forward_tokenizer"},
      {"  hi  ", true, "runtime_forward_tokenizer"},
      {"\u00e9", true, "runtime_forward_tokenizer"},
  };
  for (const auto& c : cases) {
    RuntimeStepOutput output;
    output.attempted_decode = true;
    apply_decoded_transcript(output, c.text);
    // The text is stored unchanged, so "  hi  " keeps its spaces. Blank text is still a
    // transcript, which leaves decode_ready to tell whether there is anything to use.
    EXPECT_EQ(output.transcript, c.text);
    EXPECT_EQ(output.decode_ready, c.ready) << "[" << c.text << "]";
    EXPECT_EQ(output.reason, c.reason) << "[" << c.text << "]";
  }
}

}  // namespace
}  // namespace voxparly::runtime_tests
