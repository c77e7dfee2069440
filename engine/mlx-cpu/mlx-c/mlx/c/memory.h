/* Figures and limits of the runtime's allocator: bytes held by live arrays (active), bytes kept
 * for reuse after arrays were freed (cache), and the highest active figure seen (peak). */
#ifndef PARLY_MLX_C_MEMORY_H
#define PARLY_MLX_C_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int mlx_clear_cache(void);
int mlx_get_active_memory(size_t* res);
int mlx_get_cache_memory(size_t* res);
int mlx_get_peak_memory(size_t* res);
int mlx_reset_peak_memory(void);
/* Sets the cache limit in bytes and reports the previous one. */
int mlx_set_cache_limit(size_t* res, size_t limit);

#ifdef __cplusplus
}
#endif

#endif
