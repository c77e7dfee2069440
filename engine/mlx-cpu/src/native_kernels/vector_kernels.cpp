// Vector kernels of the native decoder: RMS norms (one threadgroup, strided partial sums folded
// by a power-of-two tree, run by the row loops of vector_rows.h), element-wise products, SiLU,
// residual adds and copies, and the argmax over the logits, whose tree keeps the lower thread's
// candidate on equal values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "native_kernels/kernel_util.h"
#include "native_kernels/native_kernels.h"
#include "native_kernels/registration.h"
#include "native_kernels/vector_rows.h"

namespace parly::native_kernels::detail {
namespace {

using device::Dispatch;
using device::GroupRange;

// rms_norm and rms_norm_mul: bindings x, weight, [multiplier,] out, hidden_dim, eps.
template <class F, bool kMul>
void rms_norm(const Dispatch& d, GroupRange groups) {
  if (groups.begin > 0) return;  // a single threadgroup does the whole vector
  constexpr uint32_t kOut = kMul ? 3 : 2;
  const int64_t h = d.constant<int32_t>(kOut + 1);
  const float eps = d.constant<float>(kOut + 2);
  if (h < 1) return;
  uint64_t threads = 0;
  if (!power_of_two_group(d, threads)) return;
  const auto n = static_cast<uint64_t>(h);
  auto x = d.buffer<const F>(0);
  auto weight = d.buffer<const F>(1);
  auto out = d.buffer<F>(kOut);
  auto partial = d.threadgroup_memory<float>(0);
  device::View<const F> multiplier;
  if constexpr (kMul) multiplier = d.buffer<const F>(2);
  if (!fits(d, x, 0, n, "input") || !fits(d, weight, 0, n, "weight") || !fits(d, out, 0, n, "output") ||
      !fits(d, partial, 0, threads, "partial sums")) {
    return;
  }
  if constexpr (kMul) {
    if (!fits(d, multiplier, 0, n, "multiplier")) return;
  }
  // Every range was checked above; the loops run over the plain rows, a vector at a time.
  float* sums = partial.range(0, threads);
  square_partials(x.range(0, n), n, threads, sums);
  halving_tree(sums, threads);
  const float mean = sums[0] / static_cast<float>(h);
  const float inv_rms = 1.0f / std::sqrt(mean + eps);
  const F* m = nullptr;
  if constexpr (kMul) m = multiplier.range(0, n);
  scale_rows(x.range(0, n), weight.range(0, n), m, inv_rms, n, out.range(0, n));
}

// Element-wise kernels over `len` (binding `len_index`): out_i = op(inputs_i).
template <class F, uint32_t kInputs, class Op>
void elementwise(const Dispatch& d, GroupRange groups, uint32_t len_index, Op op) {
  const int64_t len = d.constant<int32_t>(len_index);
  if (len < 1) return;
  ThreadRange r = grid_threads(d, groups);
  r.end = std::min<uint64_t>(r.end, static_cast<uint64_t>(len));
  if (r.begin >= r.end) return;
  const uint64_t n = r.end - r.begin;
  auto a = d.buffer<const F>(0);
  device::View<const F> b;
  if constexpr (kInputs == 2) b = d.buffer<const F>(1);
  auto out = d.buffer<F>(kInputs);
  if (!fits(d, a, r.begin, n, "input") || !fits(d, out, r.begin, n, "output")) return;
  if constexpr (kInputs == 2) {
    if (!fits(d, b, r.begin, n, "second input")) return;
  }
  for (uint64_t i = r.begin; i < r.end; ++i) {
    if constexpr (kInputs == 2) {
      out[i] = op(a[i], b[i]);
    } else {
      out[i] = op(a[i]);
    }
  }
}

template <class F>
void mul_scratch_array(const Dispatch& d, GroupRange g) {
  elementwise<F, 2>(d, g, 3, [](F a, F b) { return store<F>(load(a) * load(b)); });
}

template <class F>
void silu_mul(const Dispatch& d, GroupRange g) {
  elementwise<F, 2>(d, g, 3, [](F gate, F up) {
    const float v = load(gate);
    const float silu = v / (1.0f + std::exp(-v));
    return store<F>(silu * load(up));
  });
}

template <class F>
void residual(const Dispatch& d, GroupRange g) {
  elementwise<F, 2>(d, g, 3, [](F a, F b) { return store<F>(load(a) + load(b)); });
}

template <class F>
void copy(const Dispatch& d, GroupRange g) {
  elementwise<F, 1>(d, g, 2, [](F a) { return a; });
}

// logits_argmax_f32: thread t keeps the first strictly greatest of positions t, t + T, ...; the
// tree takes the partner's candidate only when it is strictly greater.
void logits_argmax(const Dispatch& d, GroupRange groups) {
  if (groups.begin > 0) return;
  uint64_t threads = 0;
  if (!power_of_two_group(d, threads)) return;
  const int64_t len = d.constant<int32_t>(3);
  auto logits = d.buffer<const float>(0);
  auto index_out = d.buffer<int32_t>(1);
  auto value_out = d.buffer<float>(2);
  auto values = d.threadgroup_memory<float>(0);
  auto indices = d.threadgroup_memory<int32_t>(1);
  const uint64_t n = len > 0 ? static_cast<uint64_t>(len) : 0;
  if (!fits(d, logits, 0, n, "logits") || !fits(d, index_out, 0, 1, "index output") ||
      !fits(d, value_out, 0, 1, "value output") || !fits(d, values, 0, threads, "threadgroup values") ||
      !fits(d, indices, 0, threads, "threadgroup indices")) {
    return;
  }
  float* best = values.range(0, threads);
  int32_t* where = indices.range(0, threads);
  for (uint64_t t = 0; t < threads; ++t) {
    best[t] = kLowest;
    where[t] = 0;
  }
  const float* v = logits.range(0, n);
  // Row by row of T positions, so the scan reads memory in order; each thread still sees its
  // own positions in ascending order.
  for (uint64_t base = 0; base < n; base += threads) {
    const uint64_t m = std::min<uint64_t>(threads, n - base);
    for (uint64_t t = 0; t < m; ++t) {
      const float candidate = v[base + t];
      const bool better = candidate > best[t];
      best[t] = better ? candidate : best[t];
      where[t] = better ? static_cast<int32_t>(base + t) : where[t];
    }
  }
  for (uint64_t stride = threads / 2; stride > 0; stride /= 2) {
    for (uint64_t t = 0; t < stride; ++t) {
      if (best[t + stride] > best[t]) {
        best[t] = best[t + stride];
        where[t] = where[t + stride];
      }
    }
  }
  index_out[0] = where[0];
  value_out[0] = best[0];
}

device::KernelOptions grid_options() {
  device::KernelOptions o;
  o.min_threads_per_task = 1 << 14;
  return o;
}

void add(std::string_view library, std::string_view kernel, device::RangeFunction fn) {
  (void)device::register_range_kernel(library, kernel, std::move(fn), grid_options());
}

}  // namespace

void register_vector_kernels() {
  add(kRmsNormLibrary, "mlx_parly_rms_norm_f32_kernel", rms_norm<float, false>);
  add(kRmsNormLibrary, "mlx_parly_rms_norm_f16_kernel", rms_norm<half_bits, false>);
  add(kRmsNormLibrary, "mlx_parly_rms_norm_mul_f32_kernel", rms_norm<float, true>);
  add(kRmsNormLibrary, "mlx_parly_rms_norm_mul_f16_kernel", rms_norm<half_bits, true>);
  add(kMulScratchLibrary, "mlx_parly_mul_scratch_array_f32_kernel", mul_scratch_array<float>);
  add(kMulScratchLibrary, "mlx_parly_mul_scratch_array_f16_kernel", mul_scratch_array<half_bits>);
  add(kSiluMulLibrary, "mlx_parly_silu_mul_f32_kernel", silu_mul<float>);
  add(kSiluMulLibrary, "mlx_parly_silu_mul_f16_kernel", silu_mul<half_bits>);
  add(kResidualLibrary, "mlx_parly_residual_f32_kernel", residual<float>);
  add(kResidualLibrary, "mlx_parly_residual_f16_kernel", residual<half_bits>);
  add(kSessionCopyLibrary, "mlx_parly_copy_f32_kernel", copy<float>);
  add(kSessionCopyLibrary, "mlx_parly_copy_f16_kernel", copy<half_bits>);
  add(kArgmaxLibrary, "mlx_parly_logits_argmax_f32_kernel", logits_argmax);
}

}  // namespace parly::native_kernels::detail
