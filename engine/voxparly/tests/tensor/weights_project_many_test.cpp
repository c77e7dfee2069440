// Several projections of one input at once: the results equal one project call per weight bit for
// bit in both stored forms, a mix the shared call cannot take (two forms, two input widths) runs
// weight by weight with project's own outcome, and a failure leaves no partial result.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

using parly_tools::QuantMode;

std::vector<float> read_f32(const Array& a, const Stream& stream) {
  auto f = a.astype(parly_mlx::DType::Float32, stream);
  if (!f) return {};
  auto c = f->contiguous(false, stream);
  if (!c) return {};
  return c->to_vec_f32().value_or(std::vector<float>{});
}

Array random_rows(int32_t rows, int32_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(static_cast<std::size_t>(rows) * cols);
  for (auto& v : values) v = dist(rng);
  const int32_t shape[] = {rows, cols};
  return std::move(*Array::from_f32_slice(values, shape));
}

struct Loaded {
  ScratchDir dir;
  TinyModel model;
  std::unique_ptr<TestRuntime> runtime;
  explicit Loaded(QuantMode quant) : model(write_tiny_model(dir.path(), quant)), runtime(runtime_for(model)) {}
  RuntimeQuantizedLinearWeight weight(const std::string& prefix) {
    auto w = runtime->load_quantized_linear(prefix);
    EXPECT_TRUE(w.has_value()) << prefix;
    return std::move(*w);
  }
};

// Each weight's own project result next to the shared call's.
void expect_same_as_project(std::span<const RuntimeQuantizedLinearWeight* const> weights, const Array& x,
                            const Stream& stream, const std::string& label) {
  auto together = RuntimeQuantizedLinearWeight::project_many(weights, x, stream);
  ASSERT_TRUE(together.has_value()) << label << ": " << together.error().message();
  ASSERT_EQ(together->size(), weights.size()) << label;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    auto alone = weights[i]->project(x, stream);
    ASSERT_TRUE(alone.has_value()) << label;
    EXPECT_EQ((*together)[i].shape(), alone->shape()) << label << " weight " << i;
    EXPECT_EQ((*together)[i].dtype().value(), alone->dtype().value()) << label << " weight " << i;
    EXPECT_EQ(read_f32((*together)[i], stream), read_f32(*alone, stream)) << label << " weight " << i;
  }
}

TEST(ProjectMany, EqualsOneProjectPerWeightInBothForms) {
  ReturningMlxErrors errors;
  const Stream stream = Stream::default_cpu();
  for (const QuantMode quant : {QuantMode::Q4, QuantMode::Mxfp8}) {
    Loaded loaded(quant);
    const auto wq = loaded.weight("decoder.layers.0.attention.wq");
    const auto wk = loaded.weight("decoder.layers.0.attention.wk");
    const auto wv = loaded.weight("decoder.layers.0.attention.wv");
    const auto w1 = loaded.weight("decoder.layers.1.feed_forward_w1");
    const auto w3 = loaded.weight("decoder.layers.1.feed_forward_w3");
    const RuntimeQuantizedLinearWeight* qkv[] = {&wq, &wk, &wv};
    const RuntimeQuantizedLinearWeight* gate_up[] = {&w1, &w3};
    for (const int32_t rows : {1, 4, 13}) {
      const Array x = random_rows(rows, wq.in_dim, 3 + rows);
      const std::string label = std::string(quant_name(quant)) + " rows " + std::to_string(rows);
      expect_same_as_project(qkv, x, stream, label + " qkv");
      expect_same_as_project(gate_up, x, stream, label + " gate/up");
    }
  }
}

TEST(ProjectMany, MixesTheSharedCallCannotTakeRunWeightByWeight) {
  ReturningMlxErrors errors;
  const Stream stream = Stream::default_cpu();
  Loaded q4(QuantMode::Q4);
  Loaded fp8(QuantMode::Mxfp8);
  const auto q4_wq = q4.weight("decoder.layers.0.attention.wq");
  const auto fp8_wk = fp8.weight("decoder.layers.0.attention.wk");
  const auto q4_w2 = q4.weight("decoder.layers.0.feed_forward_w2");
  ASSERT_EQ(q4_wq.in_dim, fp8_wk.in_dim);
  ASSERT_NE(q4_wq.in_dim, q4_w2.in_dim);

  // Two stored forms over one input: each weight's own product.
  const RuntimeQuantizedLinearWeight* forms[] = {&q4_wq, &fp8_wk};
  expect_same_as_project(forms, random_rows(4, q4_wq.in_dim, 9), stream, "q4 with mxfp8");

  // Two input widths: the weight the input does not fit fails as its own project call does.
  const Array x = random_rows(2, q4_wq.in_dim, 10);
  const RuntimeQuantizedLinearWeight* widths[] = {&q4_wq, &q4_w2};
  auto together = RuntimeQuantizedLinearWeight::project_many(widths, x, stream);
  auto alone = q4_w2.project(x, stream);
  ASSERT_FALSE(alone.has_value());
  ASSERT_FALSE(together.has_value());
  EXPECT_EQ(together.error().message(), alone.error().message());
}

}  // namespace
}  // namespace voxparly::runtime_tests
