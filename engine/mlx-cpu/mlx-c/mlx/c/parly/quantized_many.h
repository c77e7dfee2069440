/* One input through several quantised matrices in one call: the products a layer runs on the
 * same normed activations (q, k and v; the gate and up halves) share one pass over the thread
 * pool and one preparation of the input, a projection's own bias can ride along, and so can the
 * feed-forward's activation of the down projection's input. Failures are reported through MLX's error handler; a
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
int mlx_parly_quantized_matmul_many(mlx_array* res, size_t n, const mlx_array x, const mlx_array* w,
                                    const mlx_array* scales, const mlx_array* biases, bool transpose,
                                    mlx_optional_int group_size, mlx_optional_int bits, const char* mode,
                                    const mlx_stream s);

/* The same products, each plus a per-column addend (a projection's own bias): res[i] equals,
 * bit for bit, mlx_add(mlx_quantized_matmul(x, w[i], ...), addends[i]). `addends` may be NULL
 * (no addend at all); otherwise it holds n handles, empty ones where a matrix has none. An
 * addend is a 1-D floating array with one value per output column of its product, added to
 * every row. Where the sum is a float32 one (a float32 product and a float32, float16 or
 * bfloat16 addend) it is taken by the product's own tasks, with no pass of its own; otherwise
 * the ordinary add follows the product. Every matrix and addend is checked before any product
 * runs, and res is written only when all succeed. Returns 0, or 1 after reporting. */
int mlx_parly_quantized_matmul_many_add(mlx_array* res, size_t n, const mlx_array x, const mlx_array* w,
                                        const mlx_array* scales, const mlx_array* biases, const mlx_array* addends,
                                        bool transpose, mlx_optional_int group_size, mlx_optional_int bits,
                                        const char* mode, const mlx_stream s);

/* The down projection of a gated feed-forward: res equals, bit for bit,
 * mlx_quantized_matmul(mlx_parly_silu_multiply(gate, up), w, scales, biases, transpose,
 * group_size, bits, mode), plus `addend` as mlx_parly_quantized_matmul_many_add adds it when the
 * handle is not empty. When gate and up are float32 arrays of one shape, the product transposed
 * and its result float32, the activation is computed while the product prepares its input, with
 * no pass over the thread pool and no array of its own; otherwise the two calls run as they are,
 * with their checks and texts. `biases` and `addend` may be empty handles. res is written only
 * on success. Returns 0, or 1 after reporting. */
int mlx_parly_quantized_matmul_silu(mlx_array* res, const mlx_array gate, const mlx_array up, const mlx_array w,
                                    const mlx_array scales, const mlx_array biases, const mlx_array addend,
                                    bool transpose, mlx_optional_int group_size, mlx_optional_int bits,
                                    const char* mode, const mlx_stream s);

/* A gated feed-forward: res equals, bit for bit, the down projection (w[2], scales[2], biases[2],
 * plus `addend` when the handle is not empty, as mlx_parly_quantized_matmul_silu takes it) of
 * mlx_parly_silu_multiply of the gate and up products (mlx_parly_quantized_matmul_many of x with
 * w[0] and w[1]), all transposed. w, scales and biases hold three handles each (biases may be
 * empty handles for mode "mxfp8"). For a float32 x and float32 results of 4-bit matrices that
 * agree in shape, the tasks that compute a span of the gate and up outputs apply the activation
 * and prepare that span of the down projection's input themselves: no gate, up or activation
 * array, and no pass over the thread pool for the activation. Anything else runs as the calls it
 * stands for, with their checks and texts. res is written only on success. Returns 0, or 1 after
 * reporting. */
int mlx_parly_quantized_feed_forward(mlx_array* res, const mlx_array x, const mlx_array* w, const mlx_array* scales,
                                     const mlx_array* biases, const mlx_array addend, mlx_optional_int group_size,
                                     mlx_optional_int bits, const char* mode, const mlx_stream s);

#ifdef __cplusplus
}
#endif

#endif
