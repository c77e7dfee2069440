// Quantised weight formats and the products the engine runs on them: 4-bit affine (eight values
// per 32-bit word, low nibble first, an f32/f16/bf16 scale and bias per group) and MXFP8 (E4M3FN
// bytes with one E8M0 scale per 32). Plain functions over raw memory; arrays live elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace parly::mlxrt::kernels {

enum class ScaleType : uint8_t { Float32, Float16, BFloat16 };

// Rows of k 4-bit values: value(n, j) = scale(n, j / group) * q(n, j) + bias(n, j / group), where
// q(n, j) is bits 4*(j%8) of packed word n*k/8 + j/8. Needs k % 8 == 0 and k % group_size == 0.
struct Q4Matrix {
  const uint32_t* packed = nullptr;  // rows x k/8
  const void* scales = nullptr;      // rows x k/group_size, of scale_type
  const void* biases = nullptr;      // same
  ScaleType scale_type = ScaleType::Float32;
  int64_t rows = 0;
  int64_t k = 0;
  int64_t group_size = 0;
};

// Rows of k E4M3FN bytes (byte j of a row is element j), one E8M0 scale byte per 32 elements.
// Needs k % 32 == 0.
struct Fp8Matrix {
  const uint8_t* elements = nullptr;  // rows x k
  const uint8_t* scales = nullptr;    // rows x k/32
  int64_t rows = 0;
  int64_t k = 0;
};

inline constexpr int64_t kFp8GroupSize = 32;

// out[i * w.rows + n] = sum_j x[i * w.k + j] * value(n, j) for the m rows of x (row-major). Rows
// of w are split across the thread pool. Each output is reduced in an order fixed by n and k
// alone, so a call with m rows gives bit for bit the results of m calls with one row each.
void q4_matmul_t(const float* x, int64_t m, const Q4Matrix& w, float* out);
void fp8_matmul_t(const float* x, int64_t m, const Fp8Matrix& w, float* out);

// Several matrices against the same m rows of x in one pass over the thread pool: outs[i] gets
// what q4_matmul_t(x, m, ws[i], outs[i]) gives, bit for bit. The activations are rearranged once
// and the tasks of every matrix share one dispatch, so the call waits for the slowest core once
// instead of once per matrix. The matrices may differ in rows and scale type but must share k
// and group_size (MXFP8: k); when they do not, each matrix runs as its own call.
void q4_matmul_t_many(const float* x, int64_t m, std::span<const Q4Matrix> ws, std::span<float* const> outs);
void fp8_matmul_t_many(const float* x, int64_t m, std::span<const Fp8Matrix> ws, std::span<float* const> outs);

// The same products with a per-row addend (a projection's own bias): out[i * w.rows + n] gets
// addend[n] added after its reduction, by the task that computed it, so the bias costs no pass
// over the thread pool of its own. Bit for bit the product followed by a float32 addition of
// addend[n]. A null addend adds nothing; `addends` is empty (none at all) or holds one pointer
// per matrix, null where a matrix has none.
void q4_matmul_t_add(const float* x, int64_t m, const Q4Matrix& w, const float* addend, float* out);
void fp8_matmul_t_add(const float* x, int64_t m, const Fp8Matrix& w, const float* addend, float* out);
void q4_matmul_t_many_add(const float* x, int64_t m, std::span<const Q4Matrix> ws,
                          std::span<const float* const> addends, std::span<float* const> outs);
void fp8_matmul_t_many_add(const float* x, int64_t m, std::span<const Fp8Matrix> ws,
                           std::span<const float* const> addends, std::span<float* const> outs);

// The down projection of a gated feed-forward: the product (plus addend, as above) of the input
// silu(gate) * up, each element computed as the element-wise silu_multiply computes it for
// float32, while the product prepares its input (no pass or array of its own). Bit for bit the
// element-wise activation followed by the *_add call. gate and up hold m rows of w.k floats.
void q4_matmul_t_silu(const float* gate, const float* up, int64_t m, const Q4Matrix& w, const float* addend,
                      float* out);
void fp8_matmul_t_silu(const float* gate, const float* up, int64_t m, const Fp8Matrix& w, const float* addend,
                       float* out);

// A gated feed-forward: w2 applied to silu(x w1^T) * (x w3^T), plus addend as above. Bit for bit
// q4_matmul_t_many over w1 and w3 followed by q4_matmul_t_silu over w2, but for several rows the
// tasks that compute a span of the gate and up outputs apply the activation and prepare that span
// of the down projection's input themselves: two jobs over the pool instead of three, and no
// gate or up array. Needs w1.k == w3.k and w1.rows == w3.rows == w2.k.
void q4_feed_forward(const float* x, int64_t m, const Q4Matrix& w1, const Q4Matrix& w3, const Q4Matrix& w2,
                     const float* addend, float* out);

// Dequantised rows [row_begin, row_end) of w into out (row-major, w.k floats per row).
void q4_dequantize_rows(const Q4Matrix& w, int64_t row_begin, int64_t row_end, float* out);
void fp8_dequantize_rows(const Fp8Matrix& w, int64_t row_begin, int64_t row_end, float* out);

// Element codecs. E4M3FN: 1 sign, 4 exponent bits (bias 7), 3 mantissa bits, subnormals at
// exponent 0, no infinities, 0x7F and 0xFF are NaN, largest finite 448.
float e4m3_to_f32(uint8_t code);
// Round to nearest even; magnitudes beyond 448 saturate to 448; NaN gives 0x7F (sign kept).
uint8_t f32_to_e4m3(float value);
// E8M0: 2^(code - 127); 0xFF is NaN.
float e8m0_to_f32(uint8_t code);

// Quantisation of row-major rows x k floats. Affine 4-bit, per group: the range [min, max] is
// split into 15 steps, and the step is nudged so that 0 falls on the grid, with the sign taken
// from the extreme of larger magnitude (a negative scale when max dominates); biases are that
// extreme. Scales and biases are written as f32 here; the caller rounds them to its own type and
// passes the rounded values back through `rounded` so the codes match what will be stored.
struct Q4GroupParams {
  float scale;
  float bias;
};
Q4GroupParams q4_group_params(const float* group, int64_t group_size);
// Codes of one group for given (already rounded) scale and bias: clamp(round((v - bias) / scale)).
void q4_encode_group(const float* group, int64_t group_size, Q4GroupParams p, uint8_t* codes);
// Packs 4-bit codes (k per row, values 0..15) into words, low nibble first.
void q4_pack_row(const uint8_t* codes, int64_t k, uint32_t* words);

// MXFP8 of one group of 32: the smallest power-of-two scale that keeps every |value| / scale
// within 448 (E8M0 code clamped to 0..254), then E4M3FN codes rounded to nearest even.
uint8_t fp8_quantize_group(const float* group, uint8_t* codes);

}  // namespace parly::mlxrt::kernels
