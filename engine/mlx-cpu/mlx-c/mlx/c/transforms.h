/* Evaluation of arrays. Operations compute when called, so evaluation only makes sure that
 * lazily loaded data has been read. */
#ifndef PARLY_MLX_C_TRANSFORMS_H
#define PARLY_MLX_C_TRANSFORMS_H

#include "mlx/c/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

int mlx_eval(const mlx_vector_array outputs);
int mlx_async_eval(const mlx_vector_array outputs);

#ifdef __cplusplus
}
#endif

#endif
