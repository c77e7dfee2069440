// The native layer stages on the tiny model's bound plan against the array-graph decoder layer:
// the same hidden rows, position after position with each path keeping its own cache, give the
// same layer output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <variant>
#include <vector>

#include "lib/native_decoder_session.h"
#include "mlx/c/parly/decoder_stages.h"
#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

using parly_mlx::NativeDecoderSession;
using parly_mlx::QuantizedMatrix;

// Used for the unit-weight norm on both sides of compare_layers and for the graph's final norm in
// the stack test. The session's own stages take plan.eps instead, so the two values must agree for
// the stack test's logits to match.
constexpr float kEps = 1e-5F;

// Members are destroyed in reverse order, so the runtime goes before the model and the scratch
// directory it was built from. Everything runs on the one CPU stream declared last.
class NativeLayerStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = write_tiny_model(dir.path(), parly_tools::QuantMode::Q4);
    runtime = runtime_for(model);
  }
  template <class R>
  Array must(R r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // MLX arrays are lazy, so the converted array is evaluated here: its raw handle goes straight
  // into the C stage call, outside the array graph.
  Array operand(const Array& a, DType dtype) {
    auto r = parly_mlx::native_operand(a, dtype, stream);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(Array::eval_many({std::cref(*r)}).has_value());
    return std::move(*r);
  }
  void compare_layers(DType dtype, double tolerance);
  // Widens to Float32 first, so a float16 session's output can be compared with the graph's as
  // plain floats. A failed read records a failure and yields an empty vector.
  std::vector<float> values(const Array& a) {
    auto f = a.astype(DType::Float32, stream);
    EXPECT_TRUE(f.has_value());
    auto v = f->to_vec_f32();
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::vector<float>{};
  }

  ReturningMlxErrors errors;
  ScratchDir dir;
  TinyModel model;
  std::unique_ptr<TestRuntime> runtime;
  parly_mlx::Stream stream = parly_mlx::Stream::default_cpu();
};

// Both layers of the model, six positions each, in a session of `dtype`; `tolerance` on the
// unit-normed outputs.
void NativeLayerStagesTest::compare_layers(DType dtype, double tolerance) {
  // The plan and the graph's layer call must get the same delay; the plan carries a ready ada
  // multiplier per layer, while the graph is handed the delay itself.
  constexpr std::uint64_t kDelay = 12;
  auto plan_r = runtime->build_native_decoder_plan(2, kDelay, dtype, stream);
  ASSERT_TRUE(plan_r.has_value()) << plan_r.error().message();
  const RuntimeNativeDecoderPlan& plan = *plan_r;
  const std::int32_t h = plan.hidden_dim, f = plan.ffn_dim;
  // The usual 1/sqrt(d) scale of dot-product attention; a head_dim of 64 would give 0.125.
  const float attention_scale = 1.0F / std::sqrt(static_cast<float>(plan.head_dim));
  // With unit weights the norm only divides a row by its root mean square. Both outputs pass
  // through it, so the tolerance applies to values of about unit size whatever the magnitude of
  // the hidden rows.
  const Array ones = must(Array::from_f32_slice(std::vector<float>(h, 1.0F), std::vector<std::int32_t>{h}));

  // Each layer is tested alone, with a fresh session, a fresh graph cache and its own random rows,
  // so an error in layer 0 cannot reach layer 1.
  for (std::uint64_t layer = 0; layer < 2; ++layer) {
    SCOPED_TRACE(layer);
    const RuntimeNativeDecoderLayerWeights& lw = plan.layers[layer];
    ASSERT_TRUE(lw.ada_multiplier.has_value());
    // The session takes its element type as a number: 9 for Float16 and 10 for any other dtype, so
    // a third type would need its own case here.
    auto session_r = NativeDecoderSession::create({2, plan.n_heads, plan.n_kv_heads, plan.head_dim, h, f, 8,
                                                   static_cast<std::uint8_t>(dtype == DType::Float16 ? 9 : 10)},
                                                  stream);
    ASSERT_TRUE(session_r.has_value());
    NativeDecoderSession& session = *session_r;
    // std::get throws std::bad_variant_access when the weight holds anything but a
    // QuantizedMatrix, so these tests need a quantized model.
    const auto& q = [](const RuntimeQuantizedLinearWeight& w) -> const QuantizedMatrix& {
      return std::get<QuantizedMatrix>(w.matrix);
    };
    // The feed-forward stage binds its arrays as they are: bring them to the session's type.
    const Array ffn_norm = operand(lw.ffn_norm, dtype), ada = operand(*lw.ada_multiplier, dtype);
    // Filled as weight, scales, biases for w1, w3 and w2 in turn: weights land at 0, 3 and 6,
    // scales at 1, 4 and 7, biases at 2, 5 and 8. The stage call below relies on this order. Only
    // scales and biases change type; the packed weights stay as they are.
    std::vector<Array> ffn;
    for (const auto* m : {&lw.w1, &lw.w3, &lw.w2}) {
      ffn.push_back(must(q(*m).weight.contiguous(false, stream)));
      ffn.push_back(operand(q(*m).scales, dtype));
      ffn.push_back(operand(q(*m).biases, dtype));
    }
    // The contiguous weights are still lazy at this point; operand has already evaluated the
    // scales and biases.
    ASSERT_TRUE(Array::eval_many({std::cref(ffn[0]), std::cref(ffn[3]), std::cref(ffn[6])}).has_value());

    std::optional<DecoderKvCache> cache;
    // Fixed seeds, 40 for layer 0 and 41 for layer 1, so a failing row comes back on the next run.
    std::mt19937 gen(static_cast<std::uint32_t>(40 + layer));
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    for (std::int32_t pos = 0; pos < 6; ++pos) {
      SCOPED_TRACE(pos);
      std::vector<float> row(static_cast<size_t>(h));
      for (float& v : row) v = dist(gen);
      const Array x = must(Array::from_f32_slice(row, std::vector<std::int32_t>{1, h}));

      // The graph's position is its cache's token count (no further offset).
      auto graph = runtime->decoder_layer_output_from_hidden_with_cache(
          runtime->state, layer, x, cache ? &*cache : nullptr, kDelay, 0, std::nullopt, stream);
      ASSERT_TRUE(graph.has_value()) << graph.error().message();
      // The returned cache feeds the next iteration and is what moves the graph on to the next
      // position; without it every row would be run as position 0.
      cache = std::move(graph->second);
      const auto want = values(must(graph->first.rms_norm(ones, kEps, stream)));

      // The session steps share state and must run in this order: load the row, attention,
      // feed-forward, norm into the scratch, copy. Reloading at each position replaces the
      // previous layer output, while the attention keys and values of earlier positions stay in
      // the session.
      ASSERT_TRUE(session.load_hidden(x, 0, stream).has_value());
      // Positions must run from 0 without gaps, because the session's cache grows by one each
      // time. At pos 3 the call gets 4, the count including this row, and 3, the position itself.
      auto rows = session.attention_layer_fused_to_hidden(
          lw.attention_norm, 0, 0, q(lw.wq), q(lw.wk), q(lw.wv), q(lw.wo), plan.eps, plan.rope_base, 1.0F,
          attention_scale, lw.q_offset, lw.k_offset, lw.v_offset, 0, static_cast<std::int32_t>(layer), pos + 1, pos,
          plan.n_heads, plan.n_kv_heads, plan.head_dim, pos, 1, stream);
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      ASSERT_EQ(
          mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
              session.raw(), ffn_norm.raw(), ada.raw(), 1, 0, ffn[0].raw(), ffn[1].raw(), ffn[2].raw(), plan.eps,
              ffn[3].raw(), ffn[4].raw(), ffn[5].raw(), ffn[6].raw(), ffn[7].raw(), ffn[8].raw(), q(lw.w1).group_size,
              q(lw.w3).group_size, q(lw.w2).group_size, h, lw.up_offset, h, 0, 1, stream.raw()),
          0);
      // The session's hidden state is read through a unit-weight norm into the scratch.
      ASSERT_TRUE(session.rms_norm_hidden_to_scratch(ones, 1, 0, stream, kEps).has_value());
      const auto got = values(must(session.copy_scratch(0, h, stream)));
      // Fatal, because the loop below indexes want by the size of got.
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
    }
  }
}

TEST_F(NativeLayerStagesTest, Float32SessionMatchesArrayGraphLayer) {
  compare_layers(DType::Float32, 2e-3);
}

// The wide model's widths (1024 and 2048, groups of 64) take the group-64 matrix kernels in a
// float16 session and the generic ones in a float32 session.
TEST_F(NativeLayerStagesTest, WideModelMatchesArrayGraphLayer) {
  parly_tools::TestModelOptions options;
  options.seed = 7;
  options.threads = 4;
  options.dims = parly_tools::DimsPreset::Wide;
  // SetUp has already written a model into the scratch directory, so this one gets a subdirectory.
  // The runtime has to be rebuilt too, or compare_layers would still run the first model.
  model = write_tiny_model(dir.path() / "wide", options);
  runtime = runtime_for(model);
  compare_layers(DType::Float32, 2e-3);
  // The bound is 15 times looser than for float32: float16 values between 1 and 2 are about 0.001
  // apart, and the rounding adds up over the stages.
  compare_layers(DType::Float16, 3e-2);
}

// Both float16 attention kernels (parallel softmax by default, serial when the switch says a
// false word; an upper-case word keeps the default) agree with the graph.
TEST_F(NativeLayerStagesTest, Float16SessionMatchesArrayGraphLayerWithEitherSoftmax) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("off"),
        std::optional<std::string>("OFF")}) {
    SCOPED_TRACE(value.value_or("unset"));
    // Set before compare_layers builds its plan and sessions, and held until the iteration ends,
    // so the whole comparison runs under one value.
    EnvGuard guard("PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX", value);
    compare_layers(DType::Float16, 3e-2);
  }
}

// The whole stack and the output head: native tokens equal the graph's argmax except at near
// ties (top two graph logits within 1e-3, where the native pick must be one of them).
TEST_F(NativeLayerStagesTest, StagedStackPicksTheGraphsTokens) {
  constexpr std::uint64_t kDelay = 12;
  for (DType dtype : {DType::Float32, DType::Float16}) {
    SCOPED_TRACE(dtype == DType::Float16 ? "float16" : "float32");
    auto plan_r = runtime->build_native_decoder_plan(2, kDelay, dtype, stream);
    ASSERT_TRUE(plan_r.has_value());
    const RuntimeNativeDecoderPlan& plan = *plan_r;
    const std::int32_t h = plan.hidden_dim;
    const float attention_scale = 1.0F / std::sqrt(static_cast<float>(plan.head_dim));
    auto session_r = NativeDecoderSession::create({2, plan.n_heads, plan.n_kv_heads, plan.head_dim, h, plan.ffn_dim, 8,
                                                   static_cast<std::uint8_t>(dtype == DType::Float16 ? 9 : 10)},
                                                  stream);
    ASSERT_TRUE(session_r.has_value());
    NativeDecoderSession& session = *session_r;
    const auto q = [](const RuntimeQuantizedLinearWeight& w) -> const QuantizedMatrix& {
      return std::get<QuantizedMatrix>(w.matrix);
    };
    struct FfnArrays {
      std::vector<Array> a;  // ffn norm, ada, then gate, up, down triples
    };
    // Indices run two higher than in compare_layers, since the norm and ada come first: w1 is at 2
    // to 4, w3 at 5 to 7, w2 at 8 to 10.
    std::vector<FfnArrays> ffn(2);
    for (int l = 0; l < 2; ++l) {
      const auto& lw = plan.layers[static_cast<size_t>(l)];
      ffn[l].a.push_back(operand(lw.ffn_norm, dtype));
      ffn[l].a.push_back(operand(*lw.ada_multiplier, dtype));
      for (const auto* m : {&lw.w1, &lw.w3, &lw.w2}) {
        ffn[l].a.push_back(must(q(*m).weight.contiguous(false, stream)));
        ASSERT_TRUE(Array::eval_many({std::cref(ffn[l].a.back())}).has_value());
        ffn[l].a.push_back(operand(q(*m).scales, dtype));
        ffn[l].a.push_back(operand(q(*m).biases, dtype));
      }
    }
    // One cache per layer, since each layer's position is the token count of its own cache.
    std::vector<std::optional<DecoderKvCache>> caches(2);
    std::mt19937 gen(77);
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    int near_ties = 0;
    for (std::int32_t pos = 0; pos < 6; ++pos) {
      SCOPED_TRACE(pos);
      std::vector<float> row(static_cast<size_t>(h));
      for (float& v : row) v = dist(gen);
      Array current = must(Array::from_f32_slice(row, std::vector<std::int32_t>{1, h}));
      // Loaded once per position, not once per layer: layer 1 runs on what the session's own layer
      // 0 left behind, so differences from the graph can build up through the stack as they would
      // in a decode.
      ASSERT_TRUE(session.load_hidden(current, 0, stream).has_value());
      for (int l = 0; l < 2; ++l) {
        auto graph = runtime->decoder_layer_output_from_hidden_with_cache(runtime->state, static_cast<std::uint64_t>(l),
                                                                          current, caches[l] ? &*caches[l] : nullptr,
                                                                          kDelay, 0, std::nullopt, stream);
        ASSERT_TRUE(graph.has_value());
        current = std::move(graph->first);
        caches[l] = std::move(graph->second);

        const auto& lw = plan.layers[static_cast<size_t>(l)];
        // The second argument is 0 straight after load_hidden and 1 when the input is the previous
        // layer's feed-forward output. compare_layers passes 0 throughout because it reloads the
        // row before each attention call.
        ASSERT_TRUE(session
                        .attention_layer_fused_to_hidden(
                            lw.attention_norm, l == 0 ? 0 : 1, 0, q(lw.wq), q(lw.wk), q(lw.wv), q(lw.wo), plan.eps,
                            plan.rope_base, 1.0F, attention_scale, lw.q_offset, lw.k_offset, lw.v_offset, 0, l, pos + 1,
                            pos, plan.n_heads, plan.n_kv_heads, plan.head_dim, pos, 1, stream)
                        .has_value());
        const auto& a = ffn[l].a;
        ASSERT_EQ(mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
                      session.raw(), a[0].raw(), a[1].raw(), 1, 0, a[2].raw(), a[3].raw(), a[4].raw(), plan.eps,
                      a[5].raw(), a[6].raw(), a[7].raw(), a[8].raw(), a[9].raw(), a[10].raw(), q(lw.w1).group_size,
                      q(lw.w3).group_size, q(lw.w2).group_size, h, lw.up_offset, h, 0, 1, stream.raw()),
                  0);
      }
      // Runs on the hidden state left by the last layer, so it must follow the layer loop. The
      // lines below repeat the same norm and head on the graph's row.
      auto native = session.logits_argmax_scaffold(1, plan.final_norm, q(plan.head), stream, plan.eps);
      ASSERT_TRUE(native.has_value()) << native.error().to_string();
      const Array normed = must(current.rms_norm(plan.final_norm, kEps, stream));
      auto logits_r = plan.head.project(normed, stream);
      ASSERT_TRUE(logits_r.has_value());
      const auto logits = values(*logits_r);
      ASSERT_EQ(logits.size(), static_cast<size_t>(plan.token_embedding.vocab_size));
      size_t best = 0;
      for (size_t i = 1; i < logits.size(); ++i) {
        // The strict comparison keeps the lowest id on an exact tie: logits 2, 5, 5 give best = 1.
        // A native pick of 2 would then differ by 0 and pass.
        if (logits[i] > logits[best]) best = i;
      }
      if (native->token_id != static_cast<std::int32_t>(best)) {
        ++near_ties;
        // Checked before the cast below, where a negative id would turn into a huge index.
        ASSERT_GE(native->token_id, 0);
        // A differing pick passes only if its graph logit is close to the best: 4.1000 against
        // 4.0995 is accepted, 4.1000 against 4.0980 fails.
        EXPECT_LE(logits[best] - logits[static_cast<size_t>(native->token_id)], 1e-3)
            << "native " << native->token_id << ", graph " << best;
      }
    }
    // Random rows rarely tie; the check above is what matters, this only reports it.
    if (near_ties > 0) std::printf("near ties accepted: %d\n", near_ties);
  }
}

}  // namespace
}  // namespace voxparly::runtime_tests
