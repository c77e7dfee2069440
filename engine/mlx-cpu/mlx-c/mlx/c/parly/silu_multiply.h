/* The activation of a gated feed-forward layer in one pass: SiLU of the gate times the up
 * projection, without the intermediate arrays of the three separate operations. Failures are
 * reported through MLX's error handler; the function returns 1 only when that handler returns. */
#ifndef PARLY_MLX_C_PARLY_SILU_MULTIPLY_H
#define PARLY_MLX_C_PARLY_SILU_MULTIPLY_H

#include "mlx/c/array.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* res = mlx_multiply(mlx_multiply(gate, mlx_sigmoid(gate)), up), bit for bit, with those
 * operations' broadcasting, type promotion and error texts. Returns 0, or 1 after reporting. */
int mlx_parly_silu_multiply(mlx_array* res, const mlx_array gate, const mlx_array up, const mlx_stream s);

#ifdef __cplusplus
}
#endif

#endif
