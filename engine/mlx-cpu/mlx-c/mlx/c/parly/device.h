/* The engine's native shim: device queries the engine asks of the accelerated back end. Failed
 * checks are reported through MLX's error handler with the shim's source position; a function
 * returns 1 only when that handler returns. */
#ifndef PARLY_MLX_C_PARLY_DEVICE_H
#define PARLY_MLX_C_PARLY_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes 1 to *out when the Metal back end is available and 0 when not; returns 0. A null out
 * pointer is reported and returns 1. */
int32_t mlx_parly_metal_is_available(uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
