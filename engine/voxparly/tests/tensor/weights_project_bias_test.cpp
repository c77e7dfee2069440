// Projections with their bias added inside the product: bit for bit the product followed by
// add_optional_bias, in both stored forms, one weight or several with some biases absent; and
// the bias lookup keeps add_optional_bias's answers (absent is none, not 1-D is refused).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

using parly_tools::QuantMode;

// Raw float32 bits, so that a difference in the last place (or in the sign of a zero) shows.
std::vector<std::uint32_t> f32_bits(const Array& a, const Stream& stream) {
  // The bits are only comparable if both sides are float32 to begin with, so another type is
  // reported here instead of being converted.
  EXPECT_EQ(a.dtype().value(), parly_mlx::DType::Float32);
  auto c = a.contiguous(false, stream);
  if (!c) return {};
  const auto v = c->to_vec_f32().value_or(std::vector<float>{});
  std::vector<std::uint32_t> bits(v.size());
  // A byte copy keeps each bit pattern as it is; a cast to an integer would convert the number and
  // lose the fraction.
  std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
  return bits;
}

// The seed fixes the generator, so a run can be repeated with the same input. Values lie between
// -1 and 1.
Array random_rows(int32_t rows, int32_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(static_cast<std::size_t>(rows) * cols);
  for (auto& v : values) v = dist(rng);
  const int32_t shape[] = {rows, cols};
  return std::move(*Array::from_f32_slice(values, shape));
}

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Completes a leaf name to its full name in the first encoder layer; the caller appends ".bias"
// for the matching bias.
std::string layer(const char* leaf) {
  return std::string("encoder.transformer_layers.0.") + leaf;
}

// For each stored form it computes the result in up to three ways: all weights in one call with
// their biases, product then bias, and one weight with its bias.
TEST(ProjectWithBias, EqualsTheProductFollowedByAddOptionalBias) {
  ReturningMlxErrors errors;
  const Stream stream = Stream::default_cpu();
  for (const QuantMode quant : {QuantMode::Q4, QuantMode::Mxfp8}) {
    ScratchDir dir;
    const TinyModel model = write_tiny_model(dir.path(), quant);
    auto runtime = runtime_for(model);
    // q and v have biases, k has none.
    const char* leaves[] = {"attention.wq", "attention.wk", "attention.wv"};
    std::vector<RuntimeQuantizedLinearWeight> weights;
    std::vector<std::optional<Array>> biases;
    for (const char* leaf : leaves) {
      auto w = runtime->load_quantized_linear(layer(leaf));
      ASSERT_TRUE(w.has_value()) << leaf;
      weights.push_back(std::move(*w));
      auto b = runtime->optional_bias(layer(leaf) + ".bias");
      ASSERT_TRUE(b.has_value()) << leaf;
      biases.push_back(std::move(*b));
    }
    // Pins down that the model really has a present and an absent bias, without which the mixed
    // case would go untested.
    ASSERT_TRUE(biases[0].has_value());
    ASSERT_FALSE(biases[1].has_value());
    // The addresses are taken only after both vectors are filled, because a later push_back could
    // move the elements and leave the pointers dangling.
    const RuntimeQuantizedLinearWeight* refs[] = {&weights[0], &weights[1], &weights[2]};
    // Entries match refs by position, and a null pointer stands for a weight without bias.
    const Array* addends[] = {&*biases[0], nullptr, &*biases[2]};
    for (const int32_t rows : {1, 4, 13}) {
      const std::string label = std::string(quant_name(quant)) + " rows " + std::to_string(rows);
      const Array x = random_rows(rows, weights[0].in_dim, 5 + rows);
      auto fused = RuntimeQuantizedLinearWeight::project_many(refs, x, stream, addends);
      ASSERT_TRUE(fused.has_value()) << label << ": " << fused.error().message();
      for (std::size_t i = 0; i < 3; ++i) {
        auto product = weights[i].project(x, stream);
        ASSERT_TRUE(product.has_value()) << label;
        auto want = runtime->add_optional_bias(std::move(*product), layer(leaves[i]) + ".bias", stream);
        ASSERT_TRUE(want.has_value()) << label;
        // The bits come back as a flat list that no longer shows the shape, so the shape is
        // compared separately.
        EXPECT_EQ((*fused)[i].shape(), want->shape()) << label << " weight " << i;
        EXPECT_EQ(f32_bits((*fused)[i], stream), f32_bits(*want, stream)) << label << " weight " << i;
        // Without a bias there is nothing to add in the single call, and the shared call has
        // already been compared with the plain product.
        if (addends[i] == nullptr) continue;
        auto one = weights[i].project(x, stream, addends[i]);
        ASSERT_TRUE(one.has_value()) << label;
        EXPECT_EQ(f32_bits(*one, stream), f32_bits(*want, stream)) << label << " weight " << i;
      }
    }
  }
}

TEST(ProjectWithBias, LookupKeepsAddOptionalBiasAnswers) {
  ReturningMlxErrors errors;
  ScratchDir dir;
  const auto weights = dir.path() / "weights.safetensors";
  // The same values stored with one and with two dimensions, so that rank alone decides between
  // the answers.
  write_safetensors(weights, {TensorBytes{"enc.bias", "F32", {4}, f32_bytes({1, 2, 3, 4})},
                              TensorBytes{"enc.bias_2d", "F32", {1, 4}, f32_bytes({1, 2, 3, 4})}});
  TestRuntime runtime(weights, std::nullopt, std::nullopt, std::nullopt);
  auto absent = runtime.optional_bias("enc.missing");
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(absent->has_value());
  auto found = runtime.optional_bias("enc.bias");
  // The second test runs only if the first holds, so the inner value is not looked for in a failed
  // result.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->shape(), (std::vector<int32_t>{4}));
  auto refused = runtime.optional_bias("enc.bias_2d");
  ASSERT_FALSE(refused.has_value());
  // The same text as add_optional_bias gives for this tensor, so callers of either see one
  // message.
  EXPECT_EQ(refused.error().message(), "bias tensor shape mismatch for enc.bias_2d: [1, 4]");
}

}  // namespace
}  // namespace voxparly::runtime_tests
