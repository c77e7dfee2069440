/* Aging of the array runtime's buffer cache. A caller that repeats one kind of work (a decode
 * call of a stream) marks each repetition; blocks that no request took since the previous mark
 * are freed, so sizes the work no longer asks for do not stay resident, while the blocks it
 * reuses stay cached. */
#ifndef PARLY_MLX_C_PARLY_CACHE_PERIODS_H
#define PARLY_MLX_C_PARLY_CACHE_PERIODS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frees the cached blocks not taken since the previous call and starts a new period. Returns 0. */
int mlx_parly_release_unreused_cache(void);

#ifdef __cplusplus
}
#endif

#endif
