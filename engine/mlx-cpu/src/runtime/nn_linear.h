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
// `addends` is empty (none) or one handle per matrix, empty where a matrix has none: a 1-D
// floating array of the product's output width, added to every row of that product, the result
// bit for bit mlx_add(product, addend). Where that sum is a float32 sum (a float32 product and a
// float32, float16 or bfloat16 addend) it is taken inside the product's own tasks; otherwise the
// product is rounded to its type first and the ordinary add follows, as the two calls would do.
// With `up` (a float32 array of x's shape; x then float32 too), the input is silu(x) * up as
// mlx_parly_silu_multiply computes it, applied while a single transposed float32 product prepares
// its input, or computed first (with the same scalar function) for any other product.
std::vector<ArrayPtr> quantized_matmul_many(mlx_array x, std::span<const mlx_array> w,
                                            std::span<const mlx_array> scales, std::span<const mlx_array> biases,
                                            bool transpose, mlx_optional_int group_size, mlx_optional_int bits,
                                            const char* mode, std::span<const mlx_array> addends = {},
                                            const ArrayPtr& up = nullptr);

// A gated feed-forward: the down projection (w[2], plus `addend` as above when the handle is not
// empty) of silu(x w[0]^T) * (x w[1]^T), bit for bit the gate and up products followed by
// quantized_matmul_many of the down projection with `up`. Taken only for a float32 input and
// float32 results of 4-bit matrices that agree (the gate and up matrices of one shape, the down
// projection as wide as they are tall): the gate and up outputs are activated and prepared for the
// down projection by the tasks that compute them, in the kernels' own scratch. Any other call
// gives null having computed nothing (the caller runs the separate products); a malformed mode or
// matrix fails as quantized_matmul_many fails.
ArrayPtr quantized_feed_forward(mlx_array x, std::span<const mlx_array, 3> w, std::span<const mlx_array, 3> scales,
                                std::span<const mlx_array, 3> biases, mlx_array addend, mlx_optional_int group_size,
                                mlx_optional_int bits, const char* mode);

}  // namespace parly::mlxrt::nn
