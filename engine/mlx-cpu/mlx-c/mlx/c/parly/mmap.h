/* The engine's native shim for mapped weights: maps a whole weights file read-only, proves that
 * the device accepts the mapped memory as a buffer without copying, and creates arrays that point
 * straight into the mapping. Failures are reported through MLX's error handler with the shim's
 * source position; a function returns 1 only when that handler returns. */
#ifndef PARLY_MLX_C_PARLY_MMAP_H
#define PARLY_MLX_C_PARLY_MMAP_H

#include <stdint.h>

#include "mlx/c/array.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A mapped file together with the device buffer laid over it and a command queue on the same
 * device. Opaque; released with mlx_parly_mmap_buffer_probe_free. */
typedef struct mlx_parly_mmap_buffer_probe_ mlx_parly_mmap_buffer_probe;

/* What a successful mapping reports; every field stays zero until success. */
typedef struct mlx_parly_mmap_buffer_probe_report_ {
  uint8_t ok;
  uint64_t mapped_length; /* the file's size */
  uint64_t buffer_length; /* the length the device buffer reports */
  void* base;             /* start of the mapping */
  void* buffer;           /* the device buffer object */
} mlx_parly_mmap_buffer_probe_report;

/* Maps the file at `path` (read-only, private) and creates the probe. On success stores it in
 * *out, fills *report and returns 0. On failure *out is null, *report zero, nothing stays
 * mapped or open, and 1 is returned. */
int32_t mlx_parly_mmap_buffer_probe_create(mlx_parly_mmap_buffer_probe** out,
                                           mlx_parly_mmap_buffer_probe_report* report, const char* path,
                                           mlx_stream stream);

/* Releases the command queue, the buffer and the mapping. A null probe is ignored. Every array
 * made over the mapping must have been freed before. */
void mlx_parly_mmap_buffer_probe_free(mlx_parly_mmap_buffer_probe* probe);

/* An array of `dtype` (an mlx_dtype code) and the given shape over the mapped bytes starting at
 * absolute file offset `offset`; no data is copied and freeing the array leaves the mapping
 * alone. An array already held in *out is released and replaced. Returns 0, or 1 when the input
 * is invalid or the bytes run past the end of the mapping (then *out is untouched). */
int32_t mlx_parly_mmap_array_create(mlx_array* out, const mlx_parly_mmap_buffer_probe* probe, uint64_t offset,
                                    const int32_t* shape, int32_t ndim, int32_t dtype);

#ifdef __cplusplus
}
#endif

#endif
