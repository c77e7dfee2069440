/* A residual sum and its RMS norm in one pass: a transformer layer adds each block's output to
 * its input and normalises that sum for the next block, and the two loops over the rows cost a
 * dispatch each. Failures are reported through MLX's error handler; the function returns 1 only
 * when that handler returns. */
#ifndef PARLY_MLX_C_PARLY_ADD_RMS_NORM_H
#define PARLY_MLX_C_PARLY_ADD_RMS_NORM_H

#include "mlx/c/array.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* sum = mlx_add(a, b) and normed = mlx_fast_rms_norm(sum, weight, eps), each bit for bit that
 * call's result, with those calls' broadcasting, type promotion, checks and texts. `weight` may
 * be an empty handle (no scaling). Both results are written only when both succeed. Returns 0, or
 * 1 after reporting. */
int mlx_parly_add_rms_norm(mlx_array* sum, mlx_array* normed, const mlx_array a, const mlx_array b,
                           const mlx_array weight, float eps, const mlx_stream s);

#ifdef __cplusplus
}
#endif

#endif
