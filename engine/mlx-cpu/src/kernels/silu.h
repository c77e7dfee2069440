// The gated feed-forward's activation, silu(gate) * up, for one element. The element-wise
// operation and the quantised products that apply it while preparing their input both call this,
// so the two can never give different bits.
#pragma once

#include <cmath>
#include <cstdint>

namespace parly::mlxrt::kernels {

template <class C>
inline C sigmoid_of(C x) {
  return C(1) / (C(1) + std::exp(-x));
}

// S is the stored element type, C the type it is computed in; the result is rounded to S after
// each step, as the three separate operations (sigmoid, times gate, times up) round it.
template <class S, class C>
inline S silu_multiply_of(S gate, S up) {
  const S sigmoid = S(sigmoid_of<C>(C(gate)));
  const S activated = S(C(gate) * C(sigmoid));
  return S(C(activated) * C(up));
}

// n float32 activations into out (which may be gate itself).
inline void silu_multiply_f32(const float* gate, const float* up, int64_t n, float* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = silu_multiply_of<float, float>(gate[i], up[i]);
}

}  // namespace parly::mlxrt::kernels
