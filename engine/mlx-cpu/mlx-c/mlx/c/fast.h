/* Fused operations of the transformer layers: RMS norm, rotary embedding and scaled dot-product
 * attention. An empty handle (ctx null) marks an optional array as absent. */
#ifndef PARLY_MLX_C_FAST_H
#define PARLY_MLX_C_FAST_H

#include <stdbool.h>

#include "mlx/c/array.h"
#include "mlx/c/optional.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

int mlx_fast_rms_norm(mlx_array* res, const mlx_array x, const mlx_array weight, float eps, const mlx_stream s);
int mlx_fast_rope(mlx_array* res, const mlx_array x, int dims, bool traditional, mlx_optional_float base, float scale,
                  int offset, const mlx_array freqs, const mlx_stream s);
/* mask_mode "" (no mask, or mask_arr when given) or "causal"; sinks optional. */
int mlx_fast_scaled_dot_product_attention(mlx_array* res, const mlx_array queries, const mlx_array keys,
                                          const mlx_array values, float scale, const char* mask_mode,
                                          const mlx_array mask_arr, const mlx_array sinks, const mlx_stream s);

#ifdef __cplusplus
}
#endif

#endif
