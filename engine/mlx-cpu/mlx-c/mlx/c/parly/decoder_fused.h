/* Whole decoder layers and whole tokens on the native decoder session. The fused layer encodes a
 * complete decoder layer (norms, projections, rotary embedding, cache write, attention, residuals,
 * feed-forward) into one command buffer; the fused token runs every layer plus the final norm,
 * the logits and the argmax in a few command buffers; the generate functions feed each chosen
 * token back for many steps, either waiting on the host per step or chaining the steps on the
 * device through the token history. Every function returns 0, or 1 after reporting. */
#ifndef PARLY_MLX_C_PARLY_DECODER_FUSED_H
#define PARLY_MLX_C_PARLY_DECODER_FUSED_H

#include <stdint.h>

#include "mlx/c/array.h"
#include "mlx/c/parly/decoder_session.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One decoder layer for one token: reads hidden slot input_slot, writes output_slot, stores the
 * token's key and value at write_idx of `layer`, and waits. */
int32_t mlx_parly_decoder_session_layer_fused(
    mlx_parly_decoder_session* session, mlx_array attention_norm, mlx_array ffn_norm, mlx_array ada_multiplier,
    int32_t input_slot, int32_t output_slot, float eps, int32_t norm_offset, mlx_array wq, mlx_array q_scales,
    mlx_array q_biases, int32_t q_out_dim, int32_t q_offset, mlx_array wk, mlx_array k_scales, mlx_array k_biases,
    int32_t k_out_dim, int32_t k_offset, mlx_array wv, mlx_array v_scales, mlx_array v_biases, int32_t v_out_dim,
    int32_t v_offset, int32_t qkv_group_size, mlx_array wo, mlx_array wo_scales, mlx_array wo_biases,
    int32_t wo_group_size, int32_t wo_offset, mlx_array w_gate, mlx_array gate_scales, mlx_array gate_biases,
    mlx_array w_up, mlx_array up_scales, mlx_array up_biases, mlx_array w_down, mlx_array down_scales,
    mlx_array down_biases, int32_t gate_group_size, int32_t up_group_size, int32_t down_group_size, int32_t gate_offset,
    int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t layer, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale,
    float attn_scale, mlx_stream stream);

/* Every layer on the hidden state already in input_slot, then the final norm, the logits of the
 * 4-bit head and the argmax; *out_token and *out_value receive the chosen id and its logit. */
int32_t mlx_parly_decoder_session_fused_loaded_token(
    int32_t* out_token, float* out_value, mlx_parly_decoder_session* session, int32_t input_slot, int32_t output_slot,
    const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t seq_len, int32_t write_idx, int32_t n_heads,
    int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale, float attn_scale,
    mlx_array final_norm, mlx_array head_w, mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim,
    int32_t vocab_size, int32_t head_group_size, float eps, mlx_stream stream);

/* The same after loading `hidden` into input_slot. */
int32_t mlx_parly_decoder_session_fused_token(int32_t* out_token, float* out_value, mlx_parly_decoder_session* session,
                                              mlx_array hidden, int32_t input_slot, int32_t output_slot,
                                              const mlx_parly_decoder_fused_layer* layers, int32_t n_layers,
                                              int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
                                              int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale,
                                              float attn_scale, mlx_array final_norm, mlx_array head_w,
                                              mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim,
                                              int32_t vocab_size, int32_t head_group_size, float eps,
                                              mlx_stream stream);

/* Greedy generation of up to max_steps tokens from first_token at start_position: step s feeds
 * the token embedding plus audio row start_position + s and chooses the next token. The host
 * loop stops at stop_token (negative: never); the chained form runs every step on the device and
 * waits once. out_tokens has room for max_steps ids. */
int32_t mlx_parly_decoder_session_generate_fused_tokens(
    int32_t* out_tokens, int32_t* out_count, int32_t* out_next_token, float* out_last_value,
    mlx_parly_decoder_session* session, int32_t first_token, int32_t start_position, int32_t max_steps, float rope_base,
    float rope_scale, float attn_scale, float eps, int32_t stop_token, mlx_array embedding_w,
    mlx_array embedding_scales, mlx_array embedding_biases, int32_t embedding_rows, int32_t hidden_dim,
    int32_t embedding_group_size, mlx_array audio, int32_t audio_rows, int32_t audio_dim,
    const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t input_slot, int32_t output_slot,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, mlx_array final_norm, mlx_array head_w,
    mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim, int32_t vocab_size, int32_t head_group_size,
    mlx_stream stream);

int32_t mlx_parly_decoder_session_generate_fused_tokens_chained(
    int32_t* out_tokens, int32_t* out_count, int32_t* out_next_token, float* out_last_value,
    mlx_parly_decoder_session* session, int32_t first_token, int32_t start_position, int32_t max_steps, float rope_base,
    float rope_scale, float attn_scale, float eps, int32_t stop_token, mlx_array embedding_w,
    mlx_array embedding_scales, mlx_array embedding_biases, int32_t embedding_rows, int32_t hidden_dim,
    int32_t embedding_group_size, mlx_array audio, int32_t audio_rows, int32_t audio_dim,
    const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t input_slot, int32_t output_slot,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, mlx_array final_norm, mlx_array head_w,
    mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim, int32_t vocab_size, int32_t head_group_size,
    mlx_stream stream);

#ifdef __cplusplus
}
#endif

#endif
