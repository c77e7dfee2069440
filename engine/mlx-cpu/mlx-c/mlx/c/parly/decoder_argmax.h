/* The next token from the native decoder session: the 4-bit output head applied to a normed
 * hidden vector in the session's scratch, and the first largest logit picked on the host.
 * Returns 0, or 1 after reporting through MLX's error handler. */
#ifndef PARLY_MLX_C_PARLY_DECODER_ARGMAX_H
#define PARLY_MLX_C_PARLY_DECODER_ARGMAX_H

#include <stdint.h>

#include "mlx/c/array.h"
#include "mlx/c/parly/decoder_session.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Logits of the scratch vector at norm_offset (in_dim elements) against the head (rows rows) in
 * the session's logits buffer; *out_token and *out_value receive the first largest one. */
int32_t mlx_parly_decoder_session_q4_argmax_scratch(int32_t* out_token, float* out_value,
                                                    mlx_parly_decoder_session* session, mlx_array w, mlx_array scales,
                                                    mlx_array biases, int32_t in_dim, int32_t rows, int32_t group_size,
                                                    int32_t norm_offset, mlx_stream stream);

#ifdef __cplusplus
}
#endif

#endif
