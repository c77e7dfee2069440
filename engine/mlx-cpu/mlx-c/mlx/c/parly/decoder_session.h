/* The engine's native decoder session: a command queue of its own and the fixed buffers one
 * decode stream needs (hidden slots, scratch, key/value cache, token history, argmax words, rope
 * tables, logits on first use), plus the two standalone services that run one native kernel on
 * ordinary arrays. Every function returns 0 on success and 1 after reporting its failure through
 * MLX's error handler as "<message> at <source>:<line>". */
#ifndef PARLY_MLX_C_PARLY_DECODER_SESSION_H
#define PARLY_MLX_C_PARLY_DECODER_SESSION_H

#include <stdint.h>

#include "mlx/c/array.h"
#include "mlx/c/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dimensions of a session; dtype is the element type of every float buffer except the logits:
 * 9 (float16) or 10 (float32). */
typedef struct mlx_parly_decoder_session_config_ {
  int32_t n_layers;
  int32_t n_heads;
  int32_t n_kv_heads;
  int32_t head_dim;
  int32_t hidden_dim;
  int32_t ffn_dim;
  int32_t max_tokens;
  int32_t dtype;
} mlx_parly_decoder_session_config;

typedef struct mlx_parly_decoder_session_ mlx_parly_decoder_session;

/* One decoder layer for the fused token calls: array handles stay owned by the caller, which
 * keeps them alive for the call. Each projection is a 4-bit affine triple (packed uint32 words,
 * scales, biases). Offsets are element offsets into the session's scratch buffer. */
typedef struct mlx_parly_decoder_fused_layer_ {
  mlx_array attention_norm;
  mlx_array ffn_norm;
  mlx_array ada_multiplier;
  mlx_array wq;
  mlx_array q_scales;
  mlx_array q_biases;
  mlx_array wk;
  mlx_array k_scales;
  mlx_array k_biases;
  mlx_array wv;
  mlx_array v_scales;
  mlx_array v_biases;
  mlx_array wo;
  mlx_array wo_scales;
  mlx_array wo_biases;
  mlx_array w_gate;
  mlx_array gate_scales;
  mlx_array gate_biases;
  mlx_array w_up;
  mlx_array up_scales;
  mlx_array up_biases;
  mlx_array w_down;
  mlx_array down_scales;
  mlx_array down_biases;
  int32_t q_out_dim;
  int32_t k_out_dim;
  int32_t v_out_dim;
  int32_t qkv_group_size;
  int32_t wo_group_size;
  int32_t gate_group_size;
  int32_t up_group_size;
  int32_t down_group_size;
  int32_t q_offset;
  int32_t k_offset;
  int32_t v_offset;
  int32_t wo_offset;
  int32_t gate_offset;
  int32_t up_offset;
  int32_t act_offset;
  int32_t down_offset;
} mlx_parly_decoder_fused_layer;

/* Creates a session on the device of `stream`; *out receives it (null on failure). */
int32_t mlx_parly_decoder_session_create(mlx_parly_decoder_session** out,
                                         const mlx_parly_decoder_session_config* config, mlx_stream stream);

/* Releases every buffer and the queue; a null session is ignored. Always returns 0. */
int32_t mlx_parly_decoder_session_free(mlx_parly_decoder_session* session);

/* Copies the first hidden_dim elements of x (session dtype, row-contiguous, evaluated) into
 * hidden slot `slot` (0 or 1) and waits. */
int32_t mlx_parly_decoder_session_load_hidden(mlx_parly_decoder_session* session, mlx_array x, int32_t slot,
                                              mlx_stream stream);

/* Writes row `token_id` of the 4-bit table (w, scales, biases; `rows` rows of hidden_dim
 * elements) plus row `audio_row` of audio [audio_rows, audio_dim] when that row exists into
 * hidden slot `slot`, and waits. */
int32_t mlx_parly_decoder_session_load_q4_embedding(mlx_parly_decoder_session* session, mlx_array w, mlx_array scales,
                                                    mlx_array biases, mlx_array audio, int32_t rows, int32_t hidden_dim,
                                                    int32_t group_size, int32_t token_id, int32_t audio_rows,
                                                    int32_t audio_dim, int32_t audio_row, int32_t slot,
                                                    mlx_stream stream);

/* Copies `count` scratch elements from element `offset` into out (session dtype, at least count
 * elements). Reads the scratch as it is: call it after an operation that waited. */
int32_t mlx_parly_decoder_session_copy_scratch(mlx_array out, const mlx_parly_decoder_session* session, int32_t offset,
                                               int32_t count, mlx_stream stream);

/* Single-token grouped attention of q [n_heads x head_dim] over k and v
 * [n_kv_heads][seq_len][head_dim] into out [n_heads x head_dim]; all float32 (or all float16). */
int32_t mlx_parly_decoder_attention_f32(mlx_array out, mlx_array q, mlx_array k, mlx_array v, int32_t n_heads,
                                        int32_t n_kv_heads, int32_t head_dim, int32_t seq_len, float scale,
                                        mlx_stream stream);
int32_t mlx_parly_decoder_attention_f16(mlx_array out, mlx_array q, mlx_array k, mlx_array v, int32_t n_heads,
                                        int32_t n_kv_heads, int32_t head_dim, int32_t seq_len, float scale,
                                        mlx_stream stream);

/* Row token[0] of a 4-bit table [vocab_size rows, dim columns] plus row decode_pos of audio
 * [audio_tokens, audio_dim] (when that row exists) into out [dim]; a token outside
 * [0, vocab_size) gives zeros. scales, biases, audio and out share one type, float16 or
 * float32; the token is int32. */
int32_t mlx_parly_q4_embedding_add_audio_from_token(mlx_array out, mlx_array token, mlx_array w, mlx_array scales,
                                                    mlx_array biases, mlx_array audio, int32_t vocab_size, int32_t dim,
                                                    int32_t group_size, int32_t audio_tokens, int32_t audio_dim,
                                                    int32_t decode_pos, mlx_stream stream);

#ifdef __cplusplus
}
#endif

#endif
