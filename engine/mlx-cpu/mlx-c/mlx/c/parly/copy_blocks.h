/* Many separate byte copies at once, shared out over the array runtime's threads: a cache that
 * moves the rows it holds into new storage copies every head's rows in one call instead of one
 * after the other on the calling thread. */
#ifndef PARLY_MLX_C_PARLY_COPY_BLOCKS_H
#define PARLY_MLX_C_PARLY_COPY_BLOCKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One copy: `bytes` bytes from `src` to `dst`. The ranges of one call must not overlap. */
typedef struct mlx_parly_copy_block {
  void* dst;
  const void* src;
  size_t bytes;
} mlx_parly_copy_block;

/* Performs every copy of `blocks[0..count)` and returns when all are done. Returns 0, or 1 after
 * reporting through MLX's error handler (no block list for a non-zero count, a null address in a
 * copy of one byte or more); nothing is copied then. */
int mlx_parly_copy_blocks(const mlx_parly_copy_block* blocks, size_t count);

#ifdef __cplusplus
}
#endif

#endif
