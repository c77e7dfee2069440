// The quantised product as an operation of the runtime, for the C entry points that share its
// checks: one input against one or several quantised matrices of the same mode and group size.
#pragma once

#include <span>
#include <vector>

#include "mlx/c/array.h"
#include "mlx/c/optional.h"
#include "runtime/array_impl.h"

namespace parly::mlxrt::nn {

// x times each (w[i], scales[i], biases[i]) as mlx_quantized_matmul computes it, one result per
// matrix, each bit for bit what its own call gives. With transpose, all products run in one pass
// over the thread pool. Every matrix is checked before any product runs; a failure throws
// RuntimeError with mlx_quantized_matmul's texts. An absent bias is an empty handle.
std::vector<ArrayPtr> quantized_matmul_many(mlx_array x, std::span<const mlx_array> w,
                                            std::span<const mlx_array> scales,
                                            std::span<const mlx_array> biases, bool transpose,
                                            mlx_optional_int group_size, mlx_optional_int bits,
                                            const char* mode);

}  // namespace parly::mlxrt::nn
