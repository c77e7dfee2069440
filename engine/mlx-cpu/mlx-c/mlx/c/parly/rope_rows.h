/* The rotary embedding of several inputs at the same positions in one pass over the array
 * runtime's threads, each row read and written where the caller says: a streaming layer rotates
 * its queries, rotates its keys straight into the cache's storage and copies its values beside
 * them, instead of one pass for each and a copy of the keys and values of its own. */
#ifndef PARLY_MLX_C_PARLY_ROPE_ROWS_H
#define PARLY_MLX_C_PARLY_ROPE_ROWS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rows (h, t), h < heads and t < seq, of `dim` contiguous floats: read at src + h * src_head +
 * t * src_seq and written at dst + h * dst_head + t * dst_seq (in floats). Rows that are not
 * rotated are copied as they are. */
typedef struct mlx_parly_rope_part {
  const float* src;
  int64_t src_head;
  int64_t src_seq;
  float* dst;
  int64_t dst_head;
  int64_t dst_seq;
  int heads;
  bool rotate;
} mlx_parly_rope_part;

/* Rotates the first `dims` features of every row of the rotated parts as mlx_fast_rope with the
 * given base does (positions offset + t, times scale; pairs (2i, 2i+1) when traditional) and
 * copies the rest. The written rows must not overlap each other or any row read. Returns 0, or 1
 * after reporting through MLX's error handler (no part list for a non-zero count, a null address,
 * dims not even or above dim, a negative size); nothing is written then. */
int mlx_parly_rope_rows(const mlx_parly_rope_part* parts, size_t count, int seq, int dim, int dims, bool traditional,
                        float base, float scale, int offset);

#ifdef __cplusplus
}
#endif

#endif
