// Several quantised matrices against one input in a single dispatch: every output must be bit for
// bit what the matrix's own call gives, whatever the row counts, activation rows, scale types,
// and when the matrices cannot share a dispatch (the call then runs them one by one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/quant.h"
#include "runtime/dtype.h"

namespace parly::mlxrt::kernels {
namespace {

// A random 4-bit matrix, its scales and biases in the given type.
struct Q4Weights {
  std::vector<uint32_t> packed;
  std::vector<uint16_t> half;  // scales then biases, for the 16-bit types
  std::vector<float> full;     // the same for float32
  Q4Matrix m;

  Q4Weights(int64_t rows, int64_t k, int64_t group, ScaleType type, uint32_t seed) {
    std::mt19937 rng(seed);
    packed.resize(rows * k / 8);
    for (auto& w : packed) w = rng();
    const int64_t n = rows * (k / group);
    std::uniform_real_distribution<float> s(0.001f, 0.05f), b(-0.4f, 0.1f);
    for (int64_t i = 0; i < 2 * n; ++i) {
      const float v = i < n ? ((i % 3 == 0) ? -s(rng) : s(rng)) : b(rng);
      if (type == ScaleType::Float32)
        full.push_back(v);
      else
        half.push_back(type == ScaleType::Float16 ? f32_to_f16(v) : f32_to_bf16(v));
    }
    const void* base = type == ScaleType::Float32 ? static_cast<const void*>(full.data()) : half.data();
    const size_t bytes = type == ScaleType::Float32 ? 4 : 2;
    m = {packed.data(), base, static_cast<const uint8_t*>(base) + n * bytes, type, rows, k, group};
  }
};

struct Fp8Weights {
  std::vector<uint8_t> elements, scales;
  Fp8Matrix m;
  Fp8Weights(int64_t rows, int64_t k, uint32_t seed) {
    std::mt19937 rng(seed);
    elements.resize(rows * k);
    for (auto& e : elements) {
      e = static_cast<uint8_t>(rng());
      if ((e & 0x7F) == 0x7F) e ^= 1;
    }
    scales.resize(rows * k / 32);
    for (auto& s : scales) s = static_cast<uint8_t>(112 + rng() % 12);
    m = {elements.data(), scales.data(), rows, k};
  }
};

std::vector<float> random_rows(int64_t m, int64_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(m * k);
  for (auto& v : x) v = d(rng);
  return x;
}

// Runs `together` on all matrices and `alone` on each, and compares the bytes.
template <class Matrix, class Together, class Alone>
void expect_same_as_separate(const std::vector<Matrix>& ws, const std::vector<float>& x, int64_t m, Together&& together,
                             Alone&& alone) {
  std::vector<std::vector<float>> got(ws.size()), want(ws.size());
  std::vector<float*> outs;
  for (size_t i = 0; i < ws.size(); ++i) {
    // NaN-filled, so an output the call forgets to write cannot match by accident.
    got[i].assign(m * ws[i].rows, std::numeric_limits<float>::quiet_NaN());
    want[i].resize(m * ws[i].rows);
    outs.push_back(got[i].data());
    alone(x.data(), m, ws[i], want[i].data());
  }
  together(x.data(), m, std::span<const Matrix>(ws), std::span<float* const>(outs));
  for (size_t i = 0; i < ws.size(); ++i) {
    // Byte by byte (so NaNs compare), and without memcmp: a matrix of no rows has no data pointer.
    ASSERT_TRUE(std::ranges::equal(std::as_bytes(std::span(got[i])), std::as_bytes(std::span(want[i]))))
        << "matrix " << i << " (" << ws[i].rows << " rows)";
  }
}

struct Q4ManyCase {
  std::vector<int64_t> rows;  // one matrix per entry
  int64_t k, group;
  std::vector<ScaleType> types;  // per matrix
  int64_t m;
};

class Q4Many : public ::testing::TestWithParam<Q4ManyCase> {};

TEST_P(Q4Many, EveryOutputMatchesItsOwnCall) {
  const auto c = GetParam();
  std::vector<Q4Weights> store;
  store.reserve(c.rows.size());
  std::vector<Q4Matrix> ws;
  for (size_t i = 0; i < c.rows.size(); ++i) {
    store.emplace_back(c.rows[i], c.k, c.group, c.types[i % c.types.size()], 31 + static_cast<uint32_t>(i));
    ws.push_back(store.back().m);
  }
  const auto x = random_rows(c.m, c.k, 5);
  expect_same_as_separate(ws, x, c.m, q4_matmul_t_many, q4_matmul_t);
}

constexpr auto kBf = ScaleType::BFloat16;
constexpr auto kF16 = ScaleType::Float16;
constexpr auto kF32 = ScaleType::Float32;

INSTANTIATE_TEST_SUITE_P(
    Shapes, Q4Many,
    ::testing::Values(
        // q next to narrower k and v, row counts off every task multiple
        Q4ManyCase{{203, 51, 51}, 1024, 64, {kBf}, 1}, Q4ManyCase{{203, 51, 51}, 1024, 64, {kBf}, 4},
        Q4ManyCase{{203, 51, 51}, 1024, 64, {kBf}, 13}, Q4ManyCase{{130, 37, 37}, 512, 64, {kBf}, 100},
        // gate and up; scale types differing between the matrices; other group sizes
        Q4ManyCase{{77, 77}, 256, 32, {kF16, kF32}, 1}, Q4ManyCase{{77, 77}, 256, 128, {kF32, kBf}, 4},
        Q4ManyCase{{9, 3, 130}, 2048, 128, {kBf, kF16, kF32}, 13},
        // a reduction wide enough, with enough rows, to run in chunks
        Q4ManyCase{{41, 9, 9}, 2560, 64, {kBf, kF16}, 21},
        // a long input, cut into blocks of activation rows
        Q4ManyCase{{41, 9, 9}, 2560, 64, {kBf, kF16}, 70},
        // a matrix without rows, and a single matrix
        Q4ManyCase{{0, 33, 5}, 256, 64, {kBf}, 1}, Q4ManyCase{{0, 33, 5}, 256, 64, {kBf}, 4},
        Q4ManyCase{{45}, 512, 64, {kBf}, 1},
        // groups the fast layouts do not cover: each matrix takes its own general path
        Q4ManyCase{{6, 11}, 96, 24, {kBf}, 1}, Q4ManyCase{{6, 11}, 96, 24, {kF16}, 3}),
    [](const auto& info) {
      const auto& c = info.param;
      std::ostringstream name;
      name << "n";
      for (auto r : c.rows) name << r << "_";
      name << "k" << c.k << "_g" << c.group << "_m" << c.m;
      return name.str();
    });

struct Fp8ManyCase {
  std::vector<int64_t> rows;
  int64_t k, m;
};
class Fp8Many : public ::testing::TestWithParam<Fp8ManyCase> {};

TEST_P(Fp8Many, EveryOutputMatchesItsOwnCall) {
  const auto c = GetParam();
  std::vector<Fp8Weights> store;
  store.reserve(c.rows.size());
  std::vector<Fp8Matrix> ws;
  for (size_t i = 0; i < c.rows.size(); ++i) {
    store.emplace_back(c.rows[i], c.k, 17 + static_cast<uint32_t>(i));
    ws.push_back(store.back().m);
  }
  const auto x = random_rows(c.m, c.k, 8);
  expect_same_as_separate(ws, x, c.m, fp8_matmul_t_many, fp8_matmul_t);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Fp8Many,
                         ::testing::Values(Fp8ManyCase{{203, 51, 51}, 1024, 1}, Fp8ManyCase{{203, 51, 51}, 1024, 4},
                                           Fp8ManyCase{{203, 51, 51}, 1024, 13}, Fp8ManyCase{{130, 37, 37}, 512, 100},
                                           Fp8ManyCase{{41, 9, 9}, 2048, 70}, Fp8ManyCase{{77, 77}, 256, 1},
                                           Fp8ManyCase{{0, 5, 33}, 96, 2}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           std::ostringstream name;
                           name << "n";
                           for (auto r : c.rows) name << r << "_";
                           name << "k" << c.k << "_m" << c.m;
                           return name.str();
                         });

// Matrices that cannot share the input's preparation (another group size, another k) still get
// their own call's results: the kernel runs them one by one. With one activation row a narrower
// matrix reads the first k values of the row, as its own call would.
TEST(QuantMany, MatricesThatDisagreeRunOneByOne) {
  const Q4Weights a(40, 512, 64, kBf, 1), other_group(24, 512, 128, kBf, 2), other_k(24, 256, 64, kBf, 3);
  const struct {
    std::vector<Q4Matrix> ws;
    int64_t m;
  } q4_cases[] = {{{a.m, other_group.m}, 1}, {{a.m, other_group.m}, 4}, {{a.m, other_k.m}, 1}};
  for (const auto& c : q4_cases) {
    expect_same_as_separate(c.ws, random_rows(c.m, 512, 2), c.m, q4_matmul_t_many, q4_matmul_t);
  }
  const Fp8Weights f(40, 512, 4), g(24, 256, 5);
  const std::vector<Fp8Matrix> fp8s = {f.m, g.m};
  expect_same_as_separate(fp8s, random_rows(1, 512, 3), 1, fp8_matmul_t_many, fp8_matmul_t);
}

}  // namespace
}  // namespace parly::mlxrt::kernels
