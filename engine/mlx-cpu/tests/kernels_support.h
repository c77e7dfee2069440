// Random 4-bit matrices and activations for the kernel tests that call the products directly.
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/quant.h"

namespace parly::mlxrt::kernels::test {

// A rows x k matrix of random codes with random scales (a third of them negative) and biases,
// stored as float32 or, with `bfloat16`, as the upper halves of those floats.
struct RandomQ4 {
  std::vector<uint32_t> packed;
  std::vector<float> scales, biases;
  std::vector<uint16_t> scales16, biases16;
  Q4Matrix m;
  RandomQ4(int64_t rows, int64_t k, int64_t group, uint32_t seed, bool bfloat16 = false) {
    std::mt19937 rng(seed);
    packed.resize(rows * k / 8);
    for (auto& w : packed) w = rng();
    std::uniform_real_distribution<float> s(0.001f, 0.05f), b(-0.4f, 0.1f);
    for (int64_t i = 0; i < rows * (k / group); ++i) {
      scales.push_back(i % 3 == 0 ? -s(rng) : s(rng));
      biases.push_back(b(rng));
      scales16.push_back(static_cast<uint16_t>(std::bit_cast<uint32_t>(scales.back()) >> 16));
      biases16.push_back(static_cast<uint16_t>(std::bit_cast<uint32_t>(biases.back()) >> 16));
    }
    m = bfloat16 ? Q4Matrix{packed.data(), scales16.data(), biases16.data(), ScaleType::BFloat16, rows, k, group}
                 : Q4Matrix{packed.data(), scales.data(), biases.data(), ScaleType::Float32, rows, k, group};
  }
};

inline std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace parly::mlxrt::kernels::test
