/* Whether the accelerated device is present. The CPU device of this runtime stands in for it. */
#ifndef PARLY_MLX_C_METAL_H
#define PARLY_MLX_C_METAL_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* true unless PARLY_MLX_SYS_METAL_UNAVAILABLE is "1" (read on every call). */
int mlx_metal_is_available(bool* res);

#ifdef __cplusplus
}
#endif

#endif
