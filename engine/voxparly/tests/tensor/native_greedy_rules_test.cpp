// The native greedy decode's pure rules: the session context for each window and ring setting,
// the kept-state comparison with each miss reason, and the cutting of a multi-token run into shim
// calls the session can hold, up to the 32-bit position limit.
#include "tensor/voxparly/native_greedy_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace voxparly::native_rules {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(NativeSessionContextTest, MaxTokensTable) {
  struct Case {
    const char* name;
    ContextRequest request;
    std::uint64_t max_tokens;
    bool ring;
  };
  const Case cases[] = {
      {"ring_window", {true, 384, true, 40, 1000}, 384, true},
      {"ring_off_budget", {true, 384, false, 40, 1000}, 1041, false},
      {"no_window_plan", {true, std::nullopt, true, 10, 20}, 2048, false},
      {"no_window_layer_step", {false, std::nullopt, true, 10, 20}, 2048, false},
      // The ring holds at least the prompt and one generated position.
      {"ring_window_below_prompt", {true, 20, true, 40, 1000}, 41, true},
      // Only the plan path wraps; the layer-step session holds prompt and budget.
      {"layer_step_never_rings", {false, 384, true, 40, 1000}, 1041, false},
      {"layer_step_small_window", {false, 64, true, 10, 20}, 64, false},
      // A zero window is no window for the plan path, but a value for the layer-step path.
      {"zero_window_plan", {true, 0, true, 10, 20}, 2048, false},
      {"zero_window_layer_step", {false, 0, true, 10, 20}, 31, false},
      {"budget_saturates", {true, std::nullopt, true, 10, kMax64}, kMax64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_max_tokens(c.request), c.max_tokens);
    EXPECT_EQ(ring_positions(c.request), c.ring);
  }
}

TEST(NativeCacheDecisionTest, EachComparisonNamesItsMiss) {
  const std::vector<std::int32_t> prompt = {1, 32, 32, 32};
  NativeRealtimeDecoderCache kept;
  kept.prompt_tokens = prompt;
  kept.generated_token_ids = {5, 6, 7};
  kept.decoder_layers = 2;
  kept.delay_tokens = 6;
  kept.encoder_layers_ran = 32;
  kept.prefix_tokens = 4;
  kept.context_tokens = 7;
  kept.max_tokens = 2048;
  kept.audio_rows = 10;
  kept.audio_width = 64;
  kept.pending_token_id = 9;
  kept.session.reset();
  const std::vector<std::int32_t> other_prompt = {1, 32, 32, 33};
  const std::vector<std::int32_t> short_prompt = {1, 32, 32};
  const NativeCallFacts base{prompt, 2, 6, 32, 4, 64, 10, 20, false, 2};

  struct Case {
    const char* name;
    NativeCallFacts facts;
    std::optional<std::string> reason;
  };
  const auto with = [&](auto change) {
    NativeCallFacts f = base;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"prompt_ids", with([&](auto& f) { f.prompt = other_prompt; }), "prompt_mismatch"},
      {"prompt_length", with([&](auto& f) { f.prompt = short_prompt; }), "prompt_mismatch"},
      {"layers", with([](auto& f) { f.decoder_layers = 3; }), "decoder_layers_mismatch"},
      {"delay", with([](auto& f) { f.delay_tokens = 7; }), "delay_tokens_mismatch"},
      {"encoder", with([](auto& f) { f.encoder_layers_ran = 31; }), "encoder_layers_mismatch"},
      {"prefix", with([](auto& f) { f.prefix_tokens = 3; }), "prefix_tokens_mismatch"},
      {"width", with([](auto& f) { f.audio_width = 32; }), "audio_dim_mismatch"},
      {"shorter", with([](auto& f) { f.max_steps = 2; }), "requested_shorter_decode"},
      // P + budget + 1 = 2049 positions do not fit a session of 2048 ...
      {"longer", with([](auto& f) { f.max_steps = 2044; }), "requested_longer_decode"},
      // ... unless the positions wrap around a ring.
      {"longer_ring", with([](auto& f) {
         f.max_steps = 2044;
         f.ring = true;
       }),
       "session_missing"},
      // Rows may grow while the kept state ran only positions that had audio rows.
      {"more_rows", with([](auto& f) { f.audio_rows = 12; }), "session_missing"},
      // The pending end-of-sequence id would end every later decode at once.
      {"eos_pending_new_rows", with([](auto& f) {
         f.eos = 9;
         f.audio_rows = 12;
       }),
       "audio_rows_changed_after_eos"},
      {"eos_pending_same_rows", with([](auto& f) { f.eos = 9; }), "session_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reason = cache_miss_reason(kept, c.facts);
    EXPECT_EQ(reason ? std::optional<std::string>(*reason) : std::nullopt, c.reason);
  }

  // A state that ran positions past its audio rows is only valid for the same rows.
  NativeRealtimeDecoderCache beyond;
  beyond.prompt_tokens = prompt;
  beyond.decoder_layers = 2;
  beyond.delay_tokens = 6;
  beyond.encoder_layers_ran = 32;
  beyond.prefix_tokens = 4;
  beyond.context_tokens = 12;
  beyond.max_tokens = 2048;
  beyond.audio_rows = 10;
  beyond.audio_width = 64;
  EXPECT_EQ(cache_miss_reason(beyond, with([](auto& f) { f.audio_rows = 11; })),
            std::optional<std::string_view>("audio_rows_changed_after_context"));
  EXPECT_EQ(cache_miss_reason(beyond, base), std::optional<std::string_view>("session_missing"));
}

TEST(NativeMultiTokenCallTest, CallsStayInsideTheSessionAndThe32BitPositions) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
  struct Case {
    const char* name;
    std::uint64_t position, remaining, max_tokens;
    bool chained;
    std::int32_t steps;
    bool chained_call;
  };
  const Case cases[] = {
      // A ring session of 384 under a budget of 960: a chained call holds 383 steps.
      {"ring_chained", 40, 960, 384, true, 383, true},
      {"ring_host_loop", 40, 960, 384, false, 960, false},
      {"fits_chained", 40, 20, 2048, true, 20, true},
      // One position leaves no room for a token history: the host loop runs instead.
      {"single_position", 0, 5, 1, true, 5, false},
      {"near_position_limit", kLimit - 10, 100, 2048, false, 10, false},
      {"steps_fit_i32", 0, kMax64, kMax64, false, std::numeric_limits<std::int32_t>::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = next_multi_token_call(c.position, c.remaining, c.max_tokens, c.chained);
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->steps, c.steps);
    EXPECT_EQ(call->chained, c.chained_call);
  }
  for (const std::uint64_t position : {kLimit, kLimit + 1, kMax64}) {
    auto call = next_multi_token_call(position, 1, 2048, true);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().message(), "native decoder context exceeds i32 range");
    auto checked = checked_position(position);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "native decoder context exceeds i32 range");
  }
  EXPECT_EQ(checked_position(kLimit - 1).value_or(0), std::numeric_limits<std::int32_t>::max());

  // A long run walks the calls to its end: every chained call below the session's context.
  std::uint64_t position = 40, done = 0;
  while (done < 1000) {
    auto call = next_multi_token_call(position, 1000 - done, 384, true);
    ASSERT_TRUE(call.has_value());
    ASSERT_GT(call->steps, 0);
    EXPECT_LT(static_cast<std::uint64_t>(call->steps), 384u);
    position += static_cast<std::uint64_t>(call->steps);
    done += static_cast<std::uint64_t>(call->steps);
  }
  EXPECT_EQ(done, 1000u);
}

}  // namespace
}  // namespace voxparly::native_rules
