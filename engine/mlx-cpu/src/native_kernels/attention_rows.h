// Vector forms of the float16 attention loops: the scores of a run of key rows and the weighted
// sum of value rows, each with the exact arithmetic of the scalar loops it replaces.
#pragma once

#include <cstdint>

namespace parly::native_kernels::detail {

// scores[p] = dot(q, rows[p]) * scale for p < count. The dot keeps eight running sums (element d
// into sum d mod 8, ascending) and folds them with the halving tree; no step is fused.
void dot_rows_f16(const float* q, const uint16_t* const* rows, int64_t count, int64_t n, float scale, float* scores);

// acc[i] = acc[i] + weights[p] * rows[p][i] for p ascending, for every i < n.
void weighted_rows_f16(float* acc, const uint16_t* const* rows, const float* weights, int64_t count, int64_t n);

}  // namespace parly::native_kernels::detail
