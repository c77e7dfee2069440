/* One input through several quantised matrices in one call: the products a layer runs on the
 * same normed activations (q, k and v; the gate and up halves) share one pass over the thread
 * pool and one preparation of the input. Failures are reported through MLX's error handler; a
 * function returns 1 only when that handler returns. */
#ifndef PARLY_MLX_C_PARLY_QUANTIZED_MANY_H
#define PARLY_MLX_C_PARLY_QUANTIZED_MANY_H

#include <stdbool.h>
#include <stddef.h>

#include "mlx/c/array.h"
#include "mlx/c/optional.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* res[i] = mlx_quantized_matmul(x, w[i], scales[i], biases[i], transpose, group_size, bits,
 * mode) for i < n, each result bit for bit that call's. `biases` may be NULL when no matrix has
 * biases (mode "mxfp8"); otherwise it holds n handles, empty ones where a matrix has none. Every
 * matrix is checked, with mlx_quantized_matmul's checks and texts, before any product runs, and
 * res is written only when all succeed (a handle already in res[i] is replaced). n must be at
 * least 1. Returns 0, or 1 after reporting. */
int mlx_parly_quantized_matmul_many(mlx_array* res, size_t n, const mlx_array x,
                                    const mlx_array* w, const mlx_array* scales,
                                    const mlx_array* biases, bool transpose,
                                    mlx_optional_int group_size, mlx_optional_int bits,
                                    const char* mode, const mlx_stream s);

#ifdef __cplusplus
}
#endif

#endif
