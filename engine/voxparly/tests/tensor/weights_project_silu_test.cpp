// The feed-forward's down projection with its activation inside the product: bit for bit
// silu_multiply followed by project (and the bias), in both stored forms and for one row and
// several, and bfloat16 operands (which cannot be fused) give the two-step result too.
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
  auto c = a.astype(parly_mlx::DType::Float32, stream);
  if (!c) return {};
  auto d = c->contiguous(false, stream);
  if (!d) return {};
  const auto v = d->to_vec_f32().value_or(std::vector<float>{});
  std::vector<std::uint32_t> bits(v.size());
  std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
  return bits;
}

Array random_rows(int32_t rows, int32_t cols, unsigned seed, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<float> values(static_cast<std::size_t>(rows) * cols);
  for (auto& v : values) v = dist(rng);
  const int32_t shape[] = {rows, cols};
  return std::move(*Array::from_f32_slice(values, shape));
}

TEST(ProjectSilu, EqualsSiluMultiplyThenProject) {
  ReturningMlxErrors errors;
  const Stream stream = Stream::default_cpu();
  for (const QuantMode quant : {QuantMode::Q4, QuantMode::Mxfp8}) {
    ScratchDir dir;
    const TinyModel model = write_tiny_model(dir.path(), quant);
    auto runtime = runtime_for(model);
    const std::string name = "encoder.transformer_layers.0.feed_forward_w2";
    auto w2 = runtime->load_quantized_linear(name);
    ASSERT_TRUE(w2.has_value()) << w2.error().message();
    auto bias = runtime->optional_bias(name + ".bias");
    ASSERT_TRUE(bias.has_value());
    const Array* addend = bias->has_value() ? &**bias : nullptr;
    for (const int32_t rows : {1, 4, 13}) {
      for (const bool bf16 : {false, true}) {
        const std::string label =
            std::string(quant_name(quant)) + " rows " + std::to_string(rows) + (bf16 ? " bfloat16" : "");
        Array gate = random_rows(rows, w2->in_dim, 7 + rows, 6.0f);
        Array up = random_rows(rows, w2->in_dim, 11 + rows, 1.0f);
        if (bf16) {
          gate = std::move(*gate.astype(parly_mlx::DType::BFloat16, stream));
          up = std::move(*up.astype(parly_mlx::DType::BFloat16, stream));
        }
        auto activated = gate.silu_multiply(up, stream);
        ASSERT_TRUE(activated.has_value()) << label;
        for (const Array* a : {static_cast<const Array*>(nullptr), addend}) {
          auto want = w2->project(*activated, stream, a);
          ASSERT_TRUE(want.has_value()) << label;
          auto got = w2->project_silu(gate, up, stream, a);
          ASSERT_TRUE(got.has_value()) << label << ": " << got.error().message();
          EXPECT_EQ(got->shape(), want->shape()) << label;
          EXPECT_EQ(got->dtype().value(), want->dtype().value()) << label;
          EXPECT_EQ(f32_bits(*got, stream), f32_bits(*want, stream)) << label << (a ? " with bias" : "");
          if (!addend) break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace voxparly::runtime_tests
