// Float kernels of the layers (matrix product, RMS norm, rotary embedding, convolution), compiled
// per instruction set. None of them reorders a reduction by the number of rows it is given.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/dense.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "kernels/dense.h"
#include "kernels/thread_pool.h"

HWY_BEFORE_NAMESPACE();
namespace parly::mlxrt::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

constexpr int kRowsM = 4;
constexpr int kVecsN =
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    4;
#else
    2;
#endif

// ------------------------------------------------------------------------------------------
// Matrix product.

template <int RM, int RN>
HWY_INLINE void mm_tile(const float* a, const float* b, float* c, int64_t k, int64_t n) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc[RM][RN];
  for (int i = 0; i < RM; ++i)
    for (int j = 0; j < RN; ++j) acc[i][j] = hn::Zero(df);
  for (int64_t kk = 0; kk < k; ++kk) {
    VF bv[RN];
    for (int j = 0; j < RN; ++j) bv[j] = hn::LoadU(df, b + kk * n + j * L);
    for (int i = 0; i < RM; ++i) {
      const VF av = hn::Set(df, a[i * k + kk]);
      for (int j = 0; j < RN; ++j) acc[i][j] = hn::MulAdd(av, bv[j], acc[i][j]);
    }
  }
  for (int i = 0; i < RM; ++i)
    for (int j = 0; j < RN; ++j) hn::StoreU(acc[i][j], df, c + i * n + j * L);
}

// Rows [r0, r1) and columns [c0, c1) of one product.
void mm_block(const float* a, const float* b, float* c, int64_t k, int64_t n, int64_t r0, int64_t r1, int64_t c0,
              int64_t c1) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  for (int64_t i = r0; i < r1;) {
    const bool full_rows = r1 - i >= kRowsM;
    int64_t j = c0;
    for (; j + kVecsN * L <= c1; j += kVecsN * L) {
      if (full_rows)
        mm_tile<kRowsM, kVecsN>(a + i * k, b + j, c + i * n + j, k, n);
      else
        mm_tile<1, kVecsN>(a + i * k, b + j, c + i * n + j, k, n);
    }
    for (; j + L <= c1; j += L) {
      if (full_rows)
        mm_tile<kRowsM, 1>(a + i * k, b + j, c + i * n + j, k, n);
      else
        mm_tile<1, 1>(a + i * k, b + j, c + i * n + j, k, n);
    }
    const int64_t rows = full_rows ? kRowsM : 1;
    // Columns left over from whole vectors: the same chain, one column at a time.
    for (; j < c1; ++j) {
      for (int64_t ii = i; ii < i + rows; ++ii) {
        float acc = 0.0f;
        for (int64_t kk = 0; kk < k; ++kk) acc = std::fma(a[ii * k + kk], b[kk * n + j], acc);
        c[ii * n + j] = acc;
      }
    }
    i += rows;
  }
}

void matmul_f32_impl(const float* a, int64_t a_batch_stride, const float* b, int64_t b_batch_stride, float* c,
                     int64_t batch, int64_t m, int64_t k, int64_t n) {
  if (batch <= 0 || m <= 0 || n <= 0) return;
  if (k == 0) {
    std::fill(c, c + batch * m * n, 0.0f);
    return;
  }
  constexpr int64_t kRowBlock = 32;
  constexpr int64_t kColBlock = 256;
  const int64_t rb = (m + kRowBlock - 1) / kRowBlock;
  const int64_t cb = (n + kColBlock - 1) / kColBlock;
  parallel_for(static_cast<size_t>(batch * rb * cb), [&](size_t t) {
    const int64_t bi = static_cast<int64_t>(t) / (rb * cb);
    const int64_t rest = static_cast<int64_t>(t) % (rb * cb);
    const int64_t r0 = (rest / cb) * kRowBlock;
    const int64_t c0 = (rest % cb) * kColBlock;
    mm_block(a + bi * a_batch_stride, b + bi * b_batch_stride, c + bi * m * n, k, n, r0, std::min(m, r0 + kRowBlock),
             c0, std::min(n, c0 + kColBlock));
  });
}

// ------------------------------------------------------------------------------------------
// RMS norm.

void rms_row(const float* x, const float* w, float eps, int64_t dim, float* out) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc = hn::Zero(df);
  int64_t i = 0;
  for (; i + L <= dim; i += L) {
    const VF v = hn::LoadU(df, x + i);
    acc = hn::MulAdd(v, v, acc);
  }
  float sum = hn::GetLane(hn::SumOfLanes(df, acc));
  for (; i < dim; ++i) sum = std::fma(x[i], x[i], sum);
  const float r = 1.0f / std::sqrt(sum / static_cast<float>(dim) + eps);
  const VF rv = hn::Set(df, r);
  i = 0;
  for (; i + L <= dim; i += L) {
    VF y = hn::Mul(hn::LoadU(df, x + i), rv);
    if (w) y = hn::Mul(y, hn::LoadU(df, w + i));
    hn::StoreU(y, df, out + i);
  }
  for (; i < dim; ++i) out[i] = w ? (x[i] * r) * w[i] : x[i] * r;
}

// Elements per task of a row-wise pass (norm, rotation): a few thousand, since the rows were mostly
// just written by the other cores and one core reading them all waits on every line in turn.
constexpr int64_t kRowsElementGrain = 4096;
// A norm reads each of its rows twice and does little else: a row per task for rows of a thousand
// elements or more, so that a chunk's few rows are fetched by as many cores.
constexpr int64_t kNormElementGrain = 1024;

void rms_norm_f32_impl(const float* x, const float* weight, float eps, int64_t rows, int64_t dim, float* out) {
  if (rows <= 0 || dim <= 0) return;
  const int64_t grain = std::max<int64_t>(1, kNormElementGrain / dim);
  parallel_for_range(static_cast<size_t>(rows), static_cast<size_t>(grain), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) rms_row(x + r * dim, weight, eps, dim, out + r * dim);
  });
}

void add_rms_norm_f32_impl(const float* a, const float* b, const float* weight, float eps, int64_t rows, int64_t dim,
                           float* sum, float* out) {
  if (rows <= 0 || dim <= 0) return;
  const int64_t grain = std::max<int64_t>(1, kNormElementGrain / dim);
  parallel_for_range(static_cast<size_t>(rows), static_cast<size_t>(grain), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const int64_t at = static_cast<int64_t>(r) * dim;
      for (int64_t i = 0; i < dim; ++i) sum[at + i] = a[at + i] + b[at + i];
      rms_row(sum + at, weight, eps, dim, out + at);
    }
  });
}

// ------------------------------------------------------------------------------------------
// Rotary embedding.

// The angle table of a rotation: for each position and frequency, theta in float as the position
// times the frequency, its cosine and sine taken in double and rounded once.
struct AngleTable {
  int64_t offset = 0, seq = 0, half = 0;
  float scale = 0.0f;
  std::vector<float> inv_freq;
  std::vector<float> cs;

  bool serves(int64_t o, int64_t n, int64_t h, float sc, const float* freq) const {
    return !cs.empty() && offset == o && seq == n && half == h && std::memcmp(&scale, &sc, sizeof(float)) == 0 &&
           (h == 0 || std::memcmp(inv_freq.data(), freq, static_cast<size_t>(h) * sizeof(float)) == 0);
  }
};

// The table for these positions and frequencies. Every layer of a step rotates its queries and
// keys at the same positions with the same frequencies, so the thread's last table is kept and
// all but the first rotation of a step reuse it (each angle is a few cosines and sines in double,
// hundreds of them for a short chunk: more than the rotation itself).
const std::vector<float>& angle_table(int64_t offset, int64_t seq, int64_t half, float scale, const float* inv_freq) {
  static thread_local AngleTable last;
  if (last.serves(offset, seq, half, scale, inv_freq)) return last.cs;
  last.cs.clear();  // not serving anything until filled
  last.offset = offset;
  last.seq = seq;
  last.half = half;
  last.scale = scale;
  last.inv_freq.assign(inv_freq, inv_freq + half);
  std::vector<float> cs(static_cast<size_t>(seq * half * 2));
  // A whole recording's table is tens of thousands of angles: its positions are shared out.
  const int64_t table_grain = std::max<int64_t>(1, 1024 / std::max<int64_t>(1, half));
  parallel_for_range(static_cast<size_t>(seq), static_cast<size_t>(table_grain), [&](size_t t0, size_t t1) {
    for (int64_t t = static_cast<int64_t>(t0); t < static_cast<int64_t>(t1); ++t) {
      const float pos = static_cast<float>(offset + t) * scale;
      for (int64_t i = 0; i < half; ++i) {
        const float theta = pos * inv_freq[i];
        cs[(t * half + i) * 2] = static_cast<float>(std::cos(static_cast<double>(theta)));
        cs[(t * half + i) * 2 + 1] = static_cast<float>(std::sin(static_cast<double>(theta)));
      }
    }
  });
  last.cs = std::move(cs);
  return last.cs;
}

void rope_parts_f32_impl(std::span<const RopePart> parts, int64_t seq, int64_t dim, int64_t dims, bool traditional,
                         const float* inv_freq, float scale, int64_t offset) {
  if (seq <= 0 || dim <= 0) return;
  const int64_t half = dims / 2;
  bool rotates = false;
  int64_t rows = 0;
  std::vector<int64_t> first_row;  // each part's first row in the joint numbering
  first_row.reserve(parts.size() + 1);
  for (const RopePart& part : parts) {
    first_row.push_back(rows);
    rows += std::max<int64_t>(part.outer, 0) * seq;
    rotates = rotates || part.rotate;
  }
  first_row.push_back(rows);
  if (rows == 0) return;
  const std::vector<float>* cs = rotates ? &angle_table(offset, seq, half, scale, inv_freq) : nullptr;
  const int64_t grain = std::max<int64_t>(1, kRowsElementGrain / dim);
  parallel_for_range(static_cast<size_t>(rows), static_cast<size_t>(grain), [&](size_t r0, size_t r1) {
    size_t p = 0;
    for (size_t r = r0; r < r1; ++r) {
      while (static_cast<int64_t>(r) >= first_row[p + 1]) ++p;
      const RopePart& part = parts[p];
      const int64_t row = static_cast<int64_t>(r) - first_row[p];
      const int64_t t = row % seq;
      const int64_t o = row / seq;
      const float* src =
          part.x + o / part.in.heads * part.in.batch + o % part.in.heads * part.in.head + t * part.in.seq;
      float* dst = part.out + o / part.at.heads * part.at.batch + o % part.at.heads * part.at.head + t * part.at.seq;
      int64_t i = 0;
      if (part.rotate) {
        const float* tab = cs->data() + t * half * 2;
        for (; i < half; ++i) {
          const int64_t i0 = traditional ? 2 * i : i;
          const int64_t i1 = traditional ? 2 * i + 1 : i + half;
          const float c = tab[2 * i], s = tab[2 * i + 1];
          const float a = src[i0], b = src[i1];
          dst[i0] = a * c - b * s;
          dst[i1] = a * s + b * c;
        }
        i = 2 * half;
      }
      std::copy(src + i, src + dim, dst + i);
    }
  });
}

// ------------------------------------------------------------------------------------------
// 1-D convolution.

HWY_INLINE float dot(const float* a, const float* b, int64_t k) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc = hn::Zero(df);
  int64_t i = 0;
  for (; i + L <= k; i += L) acc = hn::MulAdd(hn::LoadU(df, a + i), hn::LoadU(df, b + i), acc);
  float sum = hn::GetLane(hn::SumOfLanes(df, acc));
  for (; i < k; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

void conv1d_f32_impl(const float* input, const float* weight, const Conv1dShape& s, float* out) {
  const int64_t lout = s.out_length();
  if (s.n <= 0 || lout <= 0 || s.c_out <= 0) return;
  const int64_t cg = s.c_in / s.groups;
  const int64_t og = s.c_out / s.groups;
  const int64_t patch = s.kernel * cg;
  const int64_t positions = s.n * lout;
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, patch * s.c_out));
  parallel_for_range(static_cast<size_t>(positions), static_cast<size_t>(grain), [&](size_t p0, size_t p1) {
    std::vector<float> buf(static_cast<size_t>(patch));
    for (size_t p = p0; p < p1; ++p) {
      const int64_t ni = static_cast<int64_t>(p) / lout;
      const int64_t t = static_cast<int64_t>(p) % lout;
      float* dst = out + static_cast<int64_t>(p) * s.c_out;
      for (int64_t g = 0; g < s.groups; ++g) {
        // The receptive field of this group as one contiguous [kernel, cg] patch.
        for (int64_t kk = 0; kk < s.kernel; ++kk) {
          const int64_t pos = t * s.stride - s.padding + kk * s.dilation;
          float* row = buf.data() + kk * cg;
          if (pos < 0 || pos >= s.length) {
            std::fill(row, row + cg, 0.0f);
          } else {
            const float* src = input + (ni * s.length + pos) * s.c_in + g * cg;
            std::copy(src, src + cg, row);
          }
        }
        for (int64_t o = g * og; o < (g + 1) * og; ++o) {
          dst[o] = dot(buf.data(), weight + o * patch, patch);
        }
      }
    }
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace parly::mlxrt::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::mlxrt::kernels {

HWY_EXPORT(matmul_f32_impl);
HWY_EXPORT(rms_norm_f32_impl);
HWY_EXPORT(add_rms_norm_f32_impl);
HWY_EXPORT(rope_parts_f32_impl);
HWY_EXPORT(conv1d_f32_impl);

void matmul_f32(const float* a, int64_t a_batch_stride, const float* b, int64_t b_batch_stride, float* c, int64_t batch,
                int64_t m, int64_t k, int64_t n) {
  HWY_DYNAMIC_DISPATCH(matmul_f32_impl)(a, a_batch_stride, b, b_batch_stride, c, batch, m, k, n);
}

void rms_norm_f32(const float* x, const float* weight, float eps, int64_t rows, int64_t dim, float* out) {
  HWY_DYNAMIC_DISPATCH(rms_norm_f32_impl)(x, weight, eps, rows, dim, out);
}

void add_rms_norm_f32(const float* a, const float* b, const float* weight, float eps, int64_t rows, int64_t dim,
                      float* sum, float* out) {
  HWY_DYNAMIC_DISPATCH(add_rms_norm_f32_impl)(a, b, weight, eps, rows, dim, sum, out);
}

void rope_f32(const float* x, int64_t outer, int64_t seq, int64_t dim, int64_t dims, bool traditional,
              const float* inv_freq, float scale, int64_t offset, float* out, const RowStrides* strides) {
  RopePart part;
  part.x = x;
  part.outer = outer;
  part.in = strides ? *strides : RowStrides{1, seq * dim, 0, dim};
  part.out = out;
  part.at = RowStrides{1, seq * dim, 0, dim};
  rope_parts_f32(std::span<const RopePart>(&part, 1), seq, dim, dims, traditional, inv_freq, scale, offset);
}

void rope_parts_f32(std::span<const RopePart> parts, int64_t seq, int64_t dim, int64_t dims, bool traditional,
                    const float* inv_freq, float scale, int64_t offset) {
  HWY_DYNAMIC_DISPATCH(rope_parts_f32_impl)(parts, seq, dim, dims, traditional, inv_freq, scale, offset);
}

void conv1d_f32(const float* input, const float* weight, const Conv1dShape& s, float* out) {
  HWY_DYNAMIC_DISPATCH(conv1d_f32_impl)(input, weight, s, out);
}

}  // namespace parly::mlxrt::kernels
#endif
