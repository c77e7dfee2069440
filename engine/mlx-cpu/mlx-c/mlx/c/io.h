/* Loading safetensors files into a name-to-array map. Tensor bytes are read from the file when
 * an array is first used, not at load. */
#ifndef PARLY_MLX_C_IO_H
#define PARLY_MLX_C_IO_H

#include "mlx/c/map.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* res_0: the tensors by name; res_1: the header's "__metadata__" texts. */
int mlx_load_safetensors(mlx_map_string_to_array* res_0, mlx_map_string_to_string* res_1, const char* file,
                         const mlx_stream s);

#ifdef __cplusplus
}
#endif

#endif
