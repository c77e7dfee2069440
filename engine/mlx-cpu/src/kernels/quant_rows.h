// Quantised products for several activation rows (see quant.h for the layouts; MXFP8 for any
// row count). The matrix-vector kernels hand such calls here once they know the layout fits the
// fast path, so these never fall back themselves.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/quant.h"

namespace parly::mlxrt::kernels {

// out[i * w.rows + n] for m >= 2 rows of x (MXFP8: m >= 1), bit for bit what m one-row calls of
// q4_matmul_t and fp8_matmul_t give. The 4-bit form needs w.group_size to be a multiple of twice the vector width.
// A non-null addend is added to each row's outputs as q4_matmul_t_add describes; a non-null up
// makes the input silu(x) * up, as q4_matmul_t_silu describes.
void q4_matmul_rows(const float* x, const float* up, int64_t m, const Q4Matrix& w, const float* addend, float* out);
void fp8_matmul_rows(const float* x, const float* up, int64_t m, const Fp8Matrix& w, const float* addend, float* out);

// The same for several matrices sharing k (and the 4-bit group size) against the same rows, in
// one dispatch: outs[i] is what the call above gives for ws[i]. The caller has checked that the
// matrices agree. `addends` is empty or one (possibly null) pointer per matrix.
void q4_matmul_rows_many(const float* x, int64_t m, std::span<const Q4Matrix> ws, std::span<const float* const> addends,
                         std::span<float* const> outs);
void fp8_matmul_rows_many(const float* x, int64_t m, std::span<const Fp8Matrix> ws,
                          std::span<const float* const> addends, std::span<float* const> outs);

}  // namespace parly::mlxrt::kernels
