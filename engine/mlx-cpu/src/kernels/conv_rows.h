// The 1-D convolution of conv1d, split across output channels and positions; weights may stay in
// bf16. Same results as conv1d_f32 in dense.h for the same float values.
#pragma once

#include "kernels/dense.h"

namespace parly::mlxrt::kernels {

// input (n, length, c_in) and out (n, out_length, c_out) float32, row-major; weight
// (c_out, kernel, c_in / groups) row-major, float32, or bf16 bit patterns when weight_bf16.
void conv1d_channels(const float* input, const void* weight, bool weight_bf16, const Conv1dShape& s, float* out);

}  // namespace parly::mlxrt::kernels
