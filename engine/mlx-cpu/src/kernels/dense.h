// Float kernels of the transformer layers besides attention: batched matrix product, RMS norm,
// rotary embedding and 1-D convolution. All work on row-major float32 buffers; the C interface
// converts element types and strides before and after.
#pragma once

#include <cstdint>
#include <span>

namespace parly::mlxrt::kernels {

// c[b] = a[b] (m x k) * b[b] (k x n) for b in [0, batch); a batch stride of 0 broadcasts. Every
// output is one multiply-add chain over k in ascending order, so a row's result never depends on
// how many rows are computed together.
void matmul_f32(const float* a, int64_t a_batch_stride, const float* b, int64_t b_batch_stride, float* c, int64_t batch,
                int64_t m, int64_t k, int64_t n);

// out = x * rsqrt(mean(x^2) + eps) * weight over rows of `dim` (weight may be null: no scaling).
void rms_norm_f32(const float* x, const float* weight, float eps, int64_t rows, int64_t dim, float* out);

// sum = a + b over rows of `dim`, then out = rms_norm(sum) as rms_norm_f32 gives it, row by row
// in one pass (each row's sum is still in cache when it is normalised).
void add_rms_norm_f32(const float* a, const float* b, const float* weight, float eps, int64_t rows, int64_t dim,
                      float* sum, float* out);

// Where the rows of a [batch, heads, seq, dim] input lie when it is read in place: row (b, h, t)
// starts at b * batch + h * head + t * seq elements, its features one apart.
struct RowStrides {
  int64_t heads = 1;
  int64_t batch = 0, head = 0, seq = 0;
};

// Rotary embedding over x viewed as [outer, seq, dim]: the first `dims` features of each row are
// rotated by theta_i = (offset + t) * scale * inv_freq[i], i < dims / 2, in pairs (2i, 2i+1) when
// traditional, else (i, i + dims/2); the rest pass through. x is row-major unless `strides` says
// where its rows lie (outer = batch * heads); out is always row-major.
void rope_f32(const float* x, int64_t outer, int64_t seq, int64_t dim, int64_t dims, bool traditional,
              const float* inv_freq, float scale, int64_t offset, float* out, const RowStrides* strides = nullptr);

// One input of a joint rotation: rows (b, h, t), b * heads + h < outer, read where `in` says and
// written where `at` says; with `rotate` false the rows are copied as they are.
struct RopePart {
  const float* x = nullptr;
  RowStrides in;
  float* out = nullptr;
  RowStrides at;
  int64_t outer = 0;
  bool rotate = true;
};

// rope_f32 over several inputs at the same positions, in one pass over the pool: a chunk's
// queries and keys (the keys straight into a cache's storage) and its values copied beside them.
// Rows of different parts must not overlap.
void rope_parts_f32(std::span<const RopePart> parts, int64_t seq, int64_t dim, int64_t dims, bool traditional,
                    const float* inv_freq, float scale, int64_t offset);

// 1-D convolution, channels last: input [n, length, c_in], weight [c_out, kernel, c_in/groups],
// output [n, out_length, c_out] with out_length = (length + 2 padding - dilation (kernel-1) - 1)
// / stride + 1. Positions outside the input read as zero.
struct Conv1dShape {
  int64_t n, length, c_in, c_out, kernel;
  int64_t stride, padding, dilation, groups;
  int64_t out_length() const { return (length + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1; }
};
void conv1d_f32(const float* input, const float* weight, const Conv1dShape& s, float* out);

}  // namespace parly::mlxrt::kernels
