// The native decoder plan on the generated tiny model: dimensions and scratch offsets taken from
// the weights, the time-conditioning multipliers it binds, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

// Each test gets its own tiny Q4 model on disk and a runtime over it, both made in SetUp, and
// works on a CPU stream. Members are destroyed in reverse order of declaration, so the runtime
// goes before the directory its model was written to.
class NativePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = write_tiny_model(dir.path(), parly_tools::QuantMode::Q4);
    runtime = runtime_for(model);
  }
  // Casts to Float32 before reading, so plans of either dtype can be compared as plain floats. A
  // failed read is recorded as a test failure and yields an empty vector.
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

TEST_F(NativePlanTest, BindsEveryLayerWithItsOffsets) {
  // Both dtypes share one set of expected offsets, so the offsets count elements and not bytes.
  for (DType dtype : {DType::Float16, DType::Float32}) {
    auto plan = runtime->build_native_decoder_plan(2, 12, dtype, stream);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->n_layers, 2u);
    EXPECT_EQ(plan->delay_tokens, 12u);
    EXPECT_EQ(plan->dtype, dtype);
    // Tiny model: H 64, F 128, 4 query heads and 2 key/value heads of 16.
    EXPECT_EQ(plan->hidden_dim, 64);
    EXPECT_EQ(plan->ffn_dim, 128);
    EXPECT_EQ(plan->n_heads, 4);
    EXPECT_EQ(plan->n_kv_heads, 2);
    EXPECT_EQ(plan->head_dim, 16);
    EXPECT_EQ(plan->eps, 1e-5F);
    // A summary without rope_theta falls back to a base of 1000000.
    EXPECT_EQ(plan->rope_base, model.summary.rope_theta.value_or(1000000.0F));
    EXPECT_EQ(plan->head.out_dim, plan->token_embedding.vocab_size);
    ASSERT_EQ(plan->layers.size(), 2u);
    for (const auto& layer : plan->layers) {
      // The scratch ranges follow one another after the 64 hidden values: Q takes 4 * 16 = 64, so
      // K starts at 128; K takes 2 * 16 = 32, so V starts at 160. The feed-forward half lays out
      // the same space afresh, with 128 values ahead of the up output at 192.
      EXPECT_EQ(layer.hidden_offset, 64);
      EXPECT_EQ(layer.q_offset, 64);
      EXPECT_EQ(layer.k_offset, 64 + 64);
      EXPECT_EQ(layer.v_offset, 64 + 64 + 32);
      EXPECT_EQ(layer.up_offset, 64 + 128);
      ASSERT_TRUE(layer.ada_multiplier.has_value());
      EXPECT_EQ(layer.wq.kind(), QuantizedWeightKind::Q4Affine);
    }
  }
}

// The multipliers belong to the time condition the plan was built for.
TEST_F(NativePlanTest, TimeConditionChangesTheMultipliers) {
  auto a = runtime->build_native_decoder_plan(1, 12, DType::Float32, stream);
  auto b = runtime->build_native_decoder_plan(1, 13, DType::Float32, stream);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(values(*a->layers[0].ada_multiplier), values(*b->layers[0].ada_multiplier));
  // Repeating 12 after a plan for 13 has to give exactly the same floats, so no tolerance is used.
  auto again = runtime->build_native_decoder_plan(1, 12, DType::Float32, stream);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(values(*a->layers[0].ada_multiplier), values(*again->layers[0].ada_multiplier));
}

TEST_F(NativePlanTest, Refusals) {
  auto none = runtime->build_native_decoder_plan(0, 12, DType::Float16, stream);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "native decoder plan requires at least one decoder layer");
  // A layer the weights do not hold fails with the loader's error.
  EXPECT_FALSE(runtime->build_native_decoder_plan(3, 12, DType::Float16, stream).has_value());
  auto summary = model.summary;
  // Only the summary loses the field and the weights stay whole, so the head count must come from
  // the configuration and is not inferred from the Q matrix.
  summary.n_heads.reset();
  TestRuntime headless(model.weights, model.config, model.tokenizer, summary);
  auto plan = headless.build_native_decoder_plan(1, 12, DType::Float16, stream);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(), "native decoder requires model_config.n_heads");
}

TEST_F(NativePlanTest, SessionConfigFromLayerZero) {
  // The runtime was built in SetUp, before these switches are installed, yet its result must
  // follow them: the session dtype is read when the config is requested.
  for (std::int32_t dtype : {switches::kSessionDtypeFloat16, switches::kSessionDtypeFloat32}) {
    switches::EngineSwitchValues values;
    values.native_decoder_session_dtype = dtype;
    switches::ScopedEngineSwitches scoped(values);
    auto c = runtime->native_decoder_session_config(2, 384);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // In order: layers, query heads, key/value heads, head size, hidden width, feed-forward width,
    // token budget, dtype.
    EXPECT_EQ(*c, (parly_mlx::NativeDecoderSessionConfig{2, 4, 2, 16, 64, 128, 384, static_cast<std::uint8_t>(dtype)}));
  }
  struct Bad {
    std::uint64_t layers, max_tokens;
    const char* message;
  };
  // Each zero size is tried on its own. Cut to 32 bits, 2^32 + 8 would read as 8.
  for (const Bad& b : {Bad{0, 384, "native decoder session config requires nonzero sizes"},
                       Bad{2, 0, "native decoder session config requires nonzero sizes"},
                       // A budget past 32 bits is refused, not wrapped into a small session.
                       Bad{2, (1ULL << 32) + 8, "native decoder session config exceeds i32 range"}}) {
    auto c = runtime->native_decoder_session_config(b.layers, b.max_tokens);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), b.message);
  }
  // A configuration whose head size does not divide the query width.
  auto summary = model.summary;
  // The weights still give widths of 64 and 32, while 4 * 12 = 48 and 2 * 12 = 24, so neither the
  // query nor the key side agrees.
  summary.head_dim = 12;
  TestRuntime odd(model.weights, model.config, model.tokenizer, summary);
  auto c = odd.native_decoder_session_config(2, 384);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "native decoder attention dims mismatch: wq=64, wk=32, n_heads=4, n_kv_heads=2, "
            "head_dim=12");
}

}  // namespace
}  // namespace voxparly::runtime_tests
