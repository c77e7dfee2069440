// Helpers shared by the tests of the quantised products: reproducible random values, quantised
// random matrices, and float32 results compared by their bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime_support.h"

namespace rt_test {

inline constexpr mlx_optional_int kNoInt{0, false};
inline mlx_optional_int opt_int(int v) {
  return {v, true};
}

inline bool is_affine(const char* mode) {
  return std::string(mode) == "affine";
}

inline std::vector<float> normal_values(size_t n, uint32_t seed, float sd = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The raw bytes of a float32 array, so that -0 against +0 or one NaN against another also count.
inline std::vector<uint32_t> f32_bits(const Arr& a) {
  Stream s;
  Arr c;
  if (mlx_contiguous(c.out(), a.get(), false, s.get()) != 0) return {};
  const float* p = mlx_array_data_float32(c.get());
  if (!p) return {};
  std::vector<uint32_t> bits(mlx_array_size(c.get()));
  std::memcpy(bits.data(), p, bits.size() * sizeof(float));
  return bits;
}

// mlx_quantize's arrays for w: the weight, its scales and, for affine, its biases.
inline std::vector<Arr> quantize_arrays(const Arr& w, mlx_optional_int group, mlx_optional_int bits, const char* mode,
                                        const Stream& stream) {
  mlx_vector_array out = mlx_vector_array_new();
  EXPECT_EQ(mlx_quantize(&out, w.get(), group, bits, mode, stream.get()), 0);
  std::vector<Arr> arrays;
  for (size_t i = 0; i < mlx_vector_array_size(out); ++i) {
    Arr a;
    mlx_vector_array_get(a.out(), out, i);
    arrays.push_back(std::move(a));
  }
  mlx_vector_array_free(out);
  return arrays;
}

// The same for a random [rows, k] matrix stored in `dtype` (group size for affine only).
inline std::vector<Arr> quantized_random(int rows, int k, mlx_dtype dtype, const char* mode, int group, uint32_t seed,
                                         const Stream& stream) {
  Arr w = typed(normal_values(static_cast<size_t>(rows) * k, seed), {rows, k}, dtype);
  return quantize_arrays(w, is_affine(mode) ? opt_int(group) : kNoInt, kNoInt, mode, stream);
}

}  // namespace rt_test
