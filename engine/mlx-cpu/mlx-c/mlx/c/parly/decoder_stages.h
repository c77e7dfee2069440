/* Decoder layer stages of the native decoder session: each function checks its inputs, encodes a
 * fixed run of catalogue kernels into one command buffer on the session's queue, commits it and
 * waits. Weights are 4-bit affine triples (packed uint32 words, scales, biases) bound without a
 * copy; intermediate vectors live in the session's scratch at the caller's element offsets and the
 * hidden state in its two hidden slots. Every function returns 0, or 1 after reporting. */
#ifndef PARLY_MLX_C_PARLY_DECODER_STAGES_H
#define PARLY_MLX_C_PARLY_DECODER_STAGES_H

#include <stdint.h>

#include "mlx/c/array.h"
#include "mlx/c/parly/decoder_session.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* RMS norm of hidden slot `slot` into the scratch at norm_offset. */
int32_t mlx_parly_decoder_session_rms_norm_hidden(mlx_parly_decoder_session* session, mlx_array weight, int32_t slot,
                                                  float eps, int32_t norm_offset, mlx_stream stream);

/* RMS norm, Q/K/V projections, rotary embedding of Q and K at rope_offset, and the cache write of
 * K and V at write_idx of `layer`. */
int32_t mlx_parly_decoder_session_rms_qkv_rope_write_kv(
    mlx_parly_decoder_session* session, mlx_array attention_norm, int32_t input_slot, int32_t norm_offset, mlx_array wq,
    mlx_array q_scales, mlx_array q_biases, int32_t q_rows, float eps, float rope_base, float rope_scale,
    int32_t q_offset, mlx_array wk, mlx_array k_scales, mlx_array k_biases, int32_t k_rows, int32_t k_offset,
    mlx_array wv, mlx_array v_scales, mlx_array v_biases, int32_t v_rows, int32_t v_offset, int32_t group_size,
    int32_t layer, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
    mlx_stream stream);

/* Attention of the query at q_offset over the first seq_len cache positions of `layer` (in place
 * of the query), output projection into wo_offset, and the residual into output_slot. */
int32_t mlx_parly_decoder_session_attention_wo_residual(mlx_parly_decoder_session* session, int32_t q_offset,
                                                        int32_t layer, int32_t seq_len, mlx_array wo,
                                                        mlx_array wo_scales, mlx_array wo_biases, float attention_scale,
                                                        int32_t wo_in_dim, int32_t wo_rows, int32_t wo_group_size,
                                                        int32_t wo_offset, int32_t input_slot, int32_t output_slot,
                                                        int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                                        mlx_stream stream);

/* The two stages above in one command buffer; once seq_len reaches max_tokens the cache is read
 * as a ring whose oldest entry follows the one just written. */
int32_t mlx_parly_decoder_session_attention_layer_fused(
    mlx_parly_decoder_session* session, mlx_array attention_norm, int32_t input_slot, int32_t norm_offset, mlx_array wq,
    mlx_array q_scales, mlx_array q_biases, int32_t q_rows, float eps, float rope_base, float rope_scale,
    float attention_scale, int32_t q_offset, mlx_array wk, mlx_array k_scales, mlx_array k_biases, int32_t k_rows,
    int32_t k_offset, mlx_array wv, mlx_array v_scales, mlx_array v_biases, int32_t v_rows, int32_t v_offset,
    int32_t qkv_group_size, mlx_array wo, mlx_array wo_scales, mlx_array wo_biases, int32_t wo_group_size,
    int32_t wo_offset, int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_offset, int32_t output_slot, mlx_stream stream);

/* Gate and up projections of x (at least hidden_dim elements), SiLU product, down projection and
 * the residual from input_slot into output_slot. */
int32_t mlx_parly_decoder_session_ffn_gate_up_down_residual(
    mlx_parly_decoder_session* session, mlx_array x, mlx_array w_gate, mlx_array gate_scales, mlx_array gate_biases,
    mlx_array w_up, mlx_array up_scales, mlx_array up_biases, mlx_array w_down, mlx_array down_scales,
    mlx_array down_biases, int32_t gate_group_size, int32_t up_group_size, int32_t down_group_size, int32_t gate_offset,
    int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t input_slot, int32_t output_slot,
    mlx_stream stream);

/* RMS norm of input_slot times the ada multiplier, then the feed-forward block above. */
int32_t mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
    mlx_parly_decoder_session* session, mlx_array ffn_norm, mlx_array ada_multiplier, int32_t input_slot,
    int32_t norm_offset, mlx_array w_gate, mlx_array gate_scales, mlx_array gate_biases, float eps, mlx_array w_up,
    mlx_array up_scales, mlx_array up_biases, mlx_array w_down, mlx_array down_scales, mlx_array down_biases,
    int32_t gate_group_size, int32_t up_group_size, int32_t down_group_size, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t output_slot, mlx_stream stream);

#ifdef __cplusplus
}
#endif

#endif
