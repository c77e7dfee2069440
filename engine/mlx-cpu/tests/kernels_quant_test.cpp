// Quantised products against a plain double-precision reference written here from the format
// description, the bit-for-bit agreement of multi-row and single-row products, and the codecs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "kernels/matrix_tasks.h"
#include "kernels/quant.h"
#include "runtime/dtype.h"

namespace parly::mlxrt::kernels {
namespace {

// A random 4-bit matrix with its scales and biases stored in the requested type.
struct Q4Fixture {
  int64_t rows, k, group;
  ScaleType type;
  std::vector<uint32_t> packed;
  std::vector<uint16_t> half_scales, half_biases;
  std::vector<float> f32_scales, f32_biases;

  Q4Fixture(int64_t rows_, int64_t k_, int64_t group_, ScaleType type_, uint32_t seed)
      : rows(rows_), k(k_), group(group_), type(type_) {
    std::mt19937 rng(seed);
    packed.resize(rows * k / 8);
    for (auto& w : packed) w = rng();
    std::uniform_real_distribution<float> s(0.001f, 0.05f), b(-0.4f, 0.1f);
    const int64_t n = rows * (k / group);
    for (int64_t i = 0; i < n; ++i) {
      const float sv = (i % 3 == 0) ? -s(rng) : s(rng);  // negative steps occur in real files
      const float bv = b(rng);
      switch (type) {
        case ScaleType::Float32:
          f32_scales.push_back(sv);
          f32_biases.push_back(bv);
          break;
        case ScaleType::Float16:
          half_scales.push_back(f32_to_f16(sv));
          half_biases.push_back(f32_to_f16(bv));
          break;
        case ScaleType::BFloat16:
          half_scales.push_back(f32_to_bf16(sv));
          half_biases.push_back(f32_to_bf16(bv));
          break;
      }
    }
  }
  float scale(int64_t i) const {
    switch (type) {
      case ScaleType::Float32:
        return f32_scales[i];
      case ScaleType::Float16:
        return f16_to_f32(half_scales[i]);
      default:
        return bf16_to_f32(half_scales[i]);
    }
  }
  float bias(int64_t i) const {
    switch (type) {
      case ScaleType::Float32:
        return f32_biases[i];
      case ScaleType::Float16:
        return f16_to_f32(half_biases[i]);
      default:
        return bf16_to_f32(half_biases[i]);
    }
  }
  Q4Matrix view() const {
    Q4Matrix m;
    m.packed = packed.data();
    m.scales = type == ScaleType::Float32 ? static_cast<const void*>(f32_scales.data()) : half_scales.data();
    m.biases = type == ScaleType::Float32 ? static_cast<const void*>(f32_biases.data()) : half_biases.data();
    m.scale_type = type;
    m.rows = rows;
    m.k = k;
    m.group_size = group;
    return m;
  }
  // Element (n, j) read straight from the packing rule.
  double value(int64_t n, int64_t j) const {
    const uint32_t word = packed[n * (k / 8) + j / 8];
    const uint32_t q = (word >> (4 * (j % 8))) & 0xF;
    const int64_t g = n * (k / group) + j / group;
    return static_cast<double>(scale(g)) * q + bias(g);
  }
};

std::vector<float> random_rows(int64_t m, int64_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(m * k);
  for (auto& v : x) v = d(rng);
  return x;
}

// Compares against the reference with a bound scaled by the sum of absolute terms, which is
// what float accumulation can lose.
template <class ValueFn>
void expect_matches_reference(const std::vector<float>& x, int64_t m, int64_t rows, int64_t k,
                              const std::vector<float>& out, ValueFn&& value) {
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t n = 0; n < rows; ++n) {
      double sum = 0, mag = 0;
      for (int64_t j = 0; j < k; ++j) {
        const double t = static_cast<double>(x[i * k + j]) * value(n, j);
        sum += t;
        mag += std::fabs(t);
      }
      ASSERT_NEAR(out[i * rows + n], sum, 1e-5 * mag + 1e-6) << "row " << i << " col " << n;
    }
  }
}

struct Q4Case {
  int64_t rows, k, group;
  ScaleType type;
  int64_t m;
};

class Q4Product : public ::testing::TestWithParam<Q4Case> {};

TEST_P(Q4Product, MatchesReferenceAndSingleRowSteps) {
  const auto c = GetParam();
  Q4Fixture w(c.rows, c.k, c.group, c.type, 7 + static_cast<uint32_t>(c.k));
  const auto x = random_rows(c.m, c.k, 11);
  std::vector<float> out(c.m * c.rows);
  q4_matmul_t(x.data(), c.m, w.view(), out.data());
  expect_matches_reference(x, c.m, c.rows, c.k, out, [&](int64_t n, int64_t j) { return w.value(n, j); });

  // A prefill of m rows must equal m one-row steps exactly.
  for (int64_t i = 0; i < c.m; ++i) {
    std::vector<float> one(c.rows);
    q4_matmul_t(x.data() + i * c.k, 1, w.view(), one.data());
    ASSERT_EQ(0, std::memcmp(one.data(), out.data() + i * c.rows, c.rows * sizeof(float))) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Q4Product,
    ::testing::Values(
        // small, every group size and scale type, ragged m
        Q4Case{5, 64, 32, ScaleType::BFloat16, 1}, Q4Case{7, 128, 64, ScaleType::Float16, 3},
        Q4Case{9, 256, 128, ScaleType::Float32, 5}, Q4Case{3, 32, 32, ScaleType::Float32, 2},
        // groups that the fast layouts do not cover
        Q4Case{6, 96, 24, ScaleType::BFloat16, 3}, Q4Case{4, 64, 8, ScaleType::Float16, 2},
        Q4Case{4, 64, 16, ScaleType::Float32, 1},
        // wide: several tiles of weight rows and of activation rows
        Q4Case{77, 1024, 64, ScaleType::BFloat16, 1}, Q4Case{77, 1024, 64, ScaleType::BFloat16, 70},
        Q4Case{50, 2048, 128, ScaleType::Float16, 9}, Q4Case{130, 512, 32, ScaleType::Float32, 131},
        // a few rows (encoder chunks, speculative drafts): blocks of four activation rows by two
        // weight rows with every ragged edge, and the first counts past the few-row path
        Q4Case{33, 256, 64, ScaleType::BFloat16, 2}, Q4Case{34, 256, 64, ScaleType::BFloat16, 4},
        Q4Case{35, 512, 128, ScaleType::Float16, 7}, Q4Case{41, 1024, 64, ScaleType::BFloat16, 8},
        Q4Case{19, 384, 32, ScaleType::Float32, 13}, Q4Case{40, 1024, 64, ScaleType::BFloat16, 16},
        Q4Case{40, 1024, 64, ScaleType::BFloat16, 17}, Q4Case{21, 192, 64, ScaleType::Float16, 18},
        // wide reductions taken in chunks of groups: chunks that end ragged, an odd weight row left
        // over, every tail of activation rows, and groups no fast layout covers
        Q4Case{37, 2048, 64, ScaleType::BFloat16, 19}, Q4Case{15, 2560, 128, ScaleType::Float16, 17},
        Q4Case{21, 3072, 256, ScaleType::Float32, 18}, Q4Case{9, 5120, 64, ScaleType::BFloat16, 16},
        // a streaming chunk's four to eight frames over the wide reductions take the chunks too
        Q4Case{13, 2048, 64, ScaleType::BFloat16, 4}, Q4Case{9, 2560, 128, ScaleType::Float16, 6},
        Q4Case{11, 5120, 64, ScaleType::BFloat16, 8},
        // long inputs cut into blocks of activation rows as well, with a ragged last block: blocks
        // that take the chunks, and blocks of the fewest rows
        Q4Case{19, 2560, 64, ScaleType::BFloat16, 67}, Q4Case{5, 8192, 64, ScaleType::Float16, 65}),
    [](const auto& info) {
      const auto& c = info.param;
      const char* t = c.type == ScaleType::Float32 ? "f32" : c.type == ScaleType::Float16 ? "f16" : "bf16";
      std::ostringstream name;
      name << "n" << c.rows << "_k" << c.k << "_g" << c.group << "_" << t << "_m" << c.m;
      return name.str();
    });

// MXFP8 fixture: random finite codes (NaN codes are placed by the tests that want them).
struct Fp8Fixture {
  int64_t rows, k;
  std::vector<uint8_t> elements, scales;
  Fp8Fixture(int64_t rows_, int64_t k_, uint32_t seed) : rows(rows_), k(k_) {
    std::mt19937 rng(seed);
    elements.resize(rows * k);
    for (auto& e : elements) {
      e = static_cast<uint8_t>(rng());
      if ((e & 0x7F) == 0x7F) e ^= 1;
    }
    scales.resize(rows * k / 32);
    for (auto& s : scales) s = static_cast<uint8_t>(112 + rng() % 12);  // 2^-15 .. 2^-4
  }
  Fp8Matrix view() const { return {elements.data(), scales.data(), rows, k}; }
  double value(int64_t n, int64_t j) const {
    return static_cast<double>(e4m3_to_f32(elements[n * k + j])) * std::ldexp(1.0, scales[n * (k / 32) + j / 32] - 127);
  }
};

struct Fp8Case {
  int64_t rows, k, m;
};
class Fp8Product : public ::testing::TestWithParam<Fp8Case> {};

TEST_P(Fp8Product, MatchesReferenceAndSingleRowSteps) {
  const auto c = GetParam();
  Fp8Fixture w(c.rows, c.k, 5 + static_cast<uint32_t>(c.rows));
  const auto x = random_rows(c.m, c.k, 3);
  std::vector<float> out(c.m * c.rows);
  fp8_matmul_t(x.data(), c.m, w.view(), out.data());
  expect_matches_reference(x, c.m, c.rows, c.k, out, [&](int64_t n, int64_t j) { return w.value(n, j); });
  for (int64_t i = 0; i < c.m; ++i) {
    std::vector<float> one(c.rows);
    fp8_matmul_t(x.data() + i * c.k, 1, w.view(), one.data());
    ASSERT_EQ(0, std::memcmp(one.data(), out.data() + i * c.rows, c.rows * sizeof(float))) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Fp8Product,
                         ::testing::Values(Fp8Case{3, 32, 1}, Fp8Case{5, 64, 4}, Fp8Case{9, 96, 2},
                                           Fp8Case{77, 1024, 1}, Fp8Case{77, 1024, 67}, Fp8Case{130, 2048, 5},
                                           Fp8Case{33, 256, 3}, Fp8Case{34, 512, 8}, Fp8Case{41, 256, 11},
                                           Fp8Case{40, 1024, 16}, Fp8Case{40, 1024, 17}, Fp8Case{13, 4096, 65}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           std::ostringstream name;
                           name << "n" << c.rows << "_k" << c.k << "_m" << c.m;
                           return name.str();
                         });

TEST(Fp8Product, NanCodeOrNanScalePoisonsOnlyItsRow) {
  // One row, a few rows and a batch: each path keeps the poison to its own row.
  for (int64_t m : {1, 6, 20}) {
    Fp8Fixture w(9, 64, 1);
    w.elements[2 * 64 + 40] = 0xFF;  // NaN element in row 2
    w.scales[5 * 2 + 1] = 0xFF;      // NaN scale in row 5
    w.elements[7 * 64 + 3] = 0x7E;   // 448 is a number, not NaN
    const auto x = random_rows(m, 64, 9);
    std::vector<float> out(m * 9);
    fp8_matmul_t(x.data(), m, w.view(), out.data());
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t n = 0; n < 9; ++n) {
        EXPECT_EQ(std::isnan(out[i * 9 + n]), n == 2 || n == 5) << "m " << m << " row " << n;
      }
    }
  }
}

// Each instruction set has its own reduction of a block's sums; on every one the rows of a product
// must still be the one-row steps of that instruction set, bit for bit: blocks of four rows by
// two, the chunked wide reduction, and a long input cut into tiles.
TEST(Q4Product, RowsMatchSingleRowStepsOnEveryInstructionSet) {
  const Q4Case cases[] = {{34, 1024, 64, ScaleType::BFloat16, 8},
                          {17, 2048, 64, ScaleType::BFloat16, 8},
                          {19, 2560, 64, ScaleType::BFloat16, 20},
                          {21, 512, 64, ScaleType::Float32, 67}};
  for (const Q4Case& c : cases) {
    Q4Fixture w(c.rows, c.k, c.group, c.type, 3 + static_cast<uint32_t>(c.m));
    const auto x = random_rows(c.m, c.k, 17);
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
      SCOPED_TRACE(::testing::Message() << hwy::TargetName(target) << " m " << c.m << " k " << c.k);
      hwy::SetSupportedTargetsForTest(target);
      std::vector<float> out(c.m * c.rows), ones(c.m * c.rows);
      q4_matmul_t(x.data(), c.m, w.view(), out.data());
      for (int64_t i = 0; i < c.m; ++i) q4_matmul_t(x.data() + i * c.k, 1, w.view(), ones.data() + i * c.rows);
      hwy::SetSupportedTargetsForTest(0);
      for (int64_t i = 0; i < c.m; ++i) {
        ASSERT_EQ(0, std::memcmp(ones.data() + i * c.rows, out.data() + i * c.rows, c.rows * sizeof(float)))
            << "row " << i;
      }
    }
  }
}

// Task lists are kept per shape: each key must get the value made for it, made once while it is
// kept, and a key pushed out by newer ones is made again rather than answered with another's.
TEST(KeptByKey, HandsOutEachKeysOwnValueAndMakesItOnceWhileKept) {
  KeptByKey<std::vector<int64_t>, std::vector<int64_t>, 4> kept;
  int made = 0;
  auto make = [&](const std::vector<int64_t>& key) {
    ++made;
    return std::vector<int64_t>{key[0] * 10, key[1]};
  };
  for (int round = 0; round < 3; ++round) {
    for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(kept.get({k, k + 1}, make), (std::vector<int64_t>{k * 10, k + 1}));
  }
  EXPECT_EQ(made, 4);
  // A fifth key replaces the oldest; every key still gets its own value.
  EXPECT_EQ(kept.get({9, 9}, make), (std::vector<int64_t>{90, 9}));
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(kept.get({k, k + 1}, make), (std::vector<int64_t>{k * 10, k + 1}));
  EXPECT_EQ(kept.get({9, 9}, make), (std::vector<int64_t>{90, 9}));
  EXPECT_GT(made, 5);
  // Keys that differ only in their last element stay apart.
  EXPECT_EQ(kept.get({1, 3}, make), (std::vector<int64_t>{10, 3}));
}

// The matrix task lists a decode step keeps: equal to a fresh list for every shape asked, in any order.
TEST(KeptByKey, KeptMatrixTasksEqualFreshOnes) {
  const std::vector<std::vector<int64_t>> shapes = {{64, 64, 64}, {100}, {64, 64, 64}, {5, 0, 7}, {100}};
  for (const int64_t per : {8, 16}) {
    for (const auto& rows : shapes) {
      std::vector<MatrixTask> fresh;
      matrix_tasks(rows, per, fresh);
      const std::vector<MatrixTask>& kept = kept_matrix_tasks(rows, per);
      ASSERT_EQ(kept.size(), fresh.size());
      for (size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(kept[i].matrix, fresh[i].matrix);
        EXPECT_EQ(kept[i].r0, fresh[i].r0);
        EXPECT_EQ(kept[i].r1, fresh[i].r1);
      }
    }
  }
}

TEST(Q4Product, ZeroRowsOrColumnsWriteNothing) {
  Q4Fixture w(0, 64, 32, ScaleType::Float32, 1);
  const auto x = random_rows(2, 64, 1);
  float sentinel = 42.0f;
  q4_matmul_t(x.data(), 2, w.view(), &sentinel);
  EXPECT_EQ(sentinel, 42.0f);
}

// ------------------------------------------------------------------------------------------
// Codecs.

TEST(E4m3, DecodesTheDefiningCodes) {
  struct Case {
    uint8_t code;
    float value;
  };
  const Case cases[] = {
      {0x00, 0.0f}, {0x01, 0x1p-9f}, {0x07, 7 * 0x1p-9f}, {0x08, 0x1p-6f}, {0x38, 1.0f},     {0x39, 1.125f},
      {0x40, 2.0f}, {0x7E, 448.0f},  {0xFE, -448.0f},     {0xB8, -1.0f},   {0x81, -0x1p-9f}, {0x77, 240.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(e4m3_to_f32(c.code), c.value) << int(c.code);
  EXPECT_TRUE(std::isnan(e4m3_to_f32(0x7F)));
  EXPECT_TRUE(std::isnan(e4m3_to_f32(0xFF)));
  EXPECT_TRUE(std::signbit(e4m3_to_f32(0x80)));
}

TEST(E4m3, EncodesWithNearestEvenAndSaturation) {
  struct Case {
    float value;
    uint8_t code;
  };
  const Case cases[] = {
      {1.0f, 0x38},          {448.0f, 0x7E},  {500.0f, 0x7E},
      {-1e9f, 0xFE},         {0x1p-9f, 0x01}, {0x1p-10f, 0x00},
      {3 * 0x1p-10f, 0x02},  // ties to even
      {1.0625f, 0x38},       {1.1875f, 0x3A}, {0x1p-6f, 0x08},
      {15 * 0x1p-10f, 0x08}, {-0.0f, 0x80},   {std::numeric_limits<float>::infinity(), 0x7E},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_e4m3(c.value), c.code) << c.value;
  EXPECT_EQ(f32_to_e4m3(std::numeric_limits<float>::quiet_NaN()) & 0x7F, 0x7F);
  for (int code = 0; code < 256; ++code) {
    if ((code & 0x7F) == 0x7F) continue;
    EXPECT_EQ(f32_to_e4m3(e4m3_to_f32(static_cast<uint8_t>(code))), code);
  }
}

TEST(E8m0, PowersOfTwo) {
  EXPECT_EQ(e8m0_to_f32(127), 1.0f);
  EXPECT_EQ(e8m0_to_f32(130), 8.0f);
  EXPECT_EQ(e8m0_to_f32(0), 0x1p-127f);
  EXPECT_EQ(e8m0_to_f32(254), 0x1p127f);
  EXPECT_TRUE(std::isnan(e8m0_to_f32(255)));
}

TEST(Q4Quantise, GroupParamsAnchorTheLargerExtremeAndKeepZero) {
  struct Case {
    std::vector<float> values;
    float scale, bias;
  };
  std::vector<float> down(32), up(32), flat(32, 0.0f);
  for (int i = 0; i < 32; ++i) {
    down[i] = -7.5f + 0.5f * (i % 16);  // min dominates: positive step from the minimum
    up[i] = 0.5f * (i % 16);            // max dominates: negative step from the maximum
  }
  const Case cases[] = {{down, 0.5f, -7.5f}, {up, -0.5f, 7.5f}};
  for (const auto& c : cases) {
    const auto p = q4_group_params(c.values.data(), 32);
    EXPECT_EQ(p.scale, c.scale);
    EXPECT_EQ(p.bias, c.bias);
    std::vector<uint8_t> codes(32);
    q4_encode_group(c.values.data(), 32, p, codes.data());
    for (int i = 0; i < 32; ++i) EXPECT_EQ(p.scale * codes[i] + p.bias, c.values[i]);
  }
  // An all-zero group decodes to zeros.
  const auto p = q4_group_params(flat.data(), 32);
  std::vector<uint8_t> codes(32);
  q4_encode_group(flat.data(), 32, p, codes.data());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p.scale * codes[i] + p.bias, 0.0f);
}

TEST(Q4Quantise, PacksLowNibbleFirst) {
  uint8_t codes[16];
  for (int i = 0; i < 16; ++i) codes[i] = static_cast<uint8_t>(i);
  uint32_t words[2];
  q4_pack_row(codes, 16, words);
  EXPECT_EQ(words[0], 0x76543210u);
  EXPECT_EQ(words[1], 0xFEDCBA98u);
}

TEST(Fp8Quantise, SharedExponentKeepsTheLargestInRange) {
  struct Case {
    float amax;
    uint8_t scale_code;
  };
  // 448 fits with scale 1; 449 needs 2; 1.0 fits with 2^-8 (1/2^-8 = 256 <= 448); 2.0 needs 2^-7.
  const Case cases[] = {{448.0f, 127}, {449.0f, 128}, {1.0f, 119}, {2.0f, 120}, {0.0f, 0}};
  for (const auto& c : cases) {
    std::vector<float> g(32, 0.0f);
    g[5] = -c.amax;
    g[6] = c.amax / 4;
    uint8_t codes[32];
    EXPECT_EQ(fp8_quantize_group(g.data(), codes), c.scale_code) << c.amax;
    const float scale = e8m0_to_f32(fp8_quantize_group(g.data(), codes));
    EXPECT_NEAR(e4m3_to_f32(codes[5]) * scale, -c.amax, c.amax / 16) << c.amax;
  }
  // A subnormal element survives: 2^-9 * 2^-8 at scale 2^-8.
  std::vector<float> g(32, 0.0f);
  g[0] = 1.0f;
  g[1] = 0x1p-17f;
  uint8_t codes[32];
  EXPECT_EQ(fp8_quantize_group(g.data(), codes), 119);
  EXPECT_EQ(codes[0], 0x78);  // 256 = 2^8: exponent field 15, mantissa 0
  EXPECT_EQ(codes[1], 0x01);
}

TEST(Dequantize, RowsFollowThePackingRule) {
  Q4Fixture w(3, 64, 32, ScaleType::BFloat16, 4);
  std::vector<float> out(2 * 64);
  q4_dequantize_rows(w.view(), 1, 3, out.data());
  for (int64_t n = 1; n < 3; ++n)
    for (int64_t j = 0; j < 64; ++j) EXPECT_FLOAT_EQ(out[(n - 1) * 64 + j], w.value(n, j));
  Fp8Fixture f(2, 64, 4);
  std::vector<float> fo(2 * 64);
  fp8_dequantize_rows(f.view(), 0, 2, fo.data());
  for (int64_t n = 0; n < 2; ++n)
    for (int64_t j = 0; j < 64; ++j) EXPECT_EQ(fo[n * 64 + j], static_cast<float>(f.value(n, j)));
}

}  // namespace
}  // namespace parly::mlxrt::kernels
