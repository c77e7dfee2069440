// The bodies behind the fused token functions, shared inside the shim: the multi-token generators
// run the same per-token body with device output, no host wait and event ordering between their
// command buffers.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "mlx/c/parly/decoder_fused.h"

namespace parly::shim {

// Layers per command buffer of a fused token: PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE
// read on every call; unset, empty, no digits or not above 0 give 26; at most 64.
int32_t native_decoder_layer_batch_size();

// The fused layer body: with no encoder it takes a command buffer of its own, commits it and
// waits when `wait` is set; with an encoder it only encodes into it (the caller owns ordering
// and completion). Arguments as mlx_parly_decoder_session_layer_fused.
int32_t layer_fused_impl(mlx_parly_decoder_session* session, mlx_array attention_norm, mlx_array ffn_norm,
                         mlx_array ada_multiplier, int32_t input_slot, int32_t output_slot, float eps,
                         int32_t norm_offset, mlx_array wq, mlx_array q_scales, mlx_array q_biases, int32_t q_out_dim,
                         int32_t q_offset, mlx_array wk, mlx_array k_scales, mlx_array k_biases, int32_t k_out_dim,
                         int32_t k_offset, mlx_array wv, mlx_array v_scales, mlx_array v_biases, int32_t v_out_dim,
                         int32_t v_offset, int32_t qkv_group_size, mlx_array wo, mlx_array wo_scales,
                         mlx_array wo_biases, int32_t wo_group_size, int32_t wo_offset, mlx_array w_gate,
                         mlx_array gate_scales, mlx_array gate_biases, mlx_array w_up, mlx_array up_scales,
                         mlx_array up_biases, mlx_array w_down, mlx_array down_scales, mlx_array down_biases,
                         int32_t gate_group_size, int32_t up_group_size, int32_t down_group_size, int32_t gate_offset,
                         int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t layer, int32_t seq_len,
                         int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
                         float rope_base, float rope_scale, float attn_scale, mlx_stream stream, bool wait,
                         device::ComputeEncoder* encoder);

// The fused loaded token body. layer_batch_size above 1 groups layers into command buffers;
// gpu_argmax takes the argmax on the device in a final batch; host_output writes *out_token and
// *out_value (otherwise the result stays in the session's buffers); wait waits for every command
// buffer; the events (null for none) order the layer-group command buffers: each waits for
// wait_event to reach wait_value, and the group that ends the token signals signal_event with
// signal_value when done (an earlier group signalling would announce an unfinished token).
int32_t fused_loaded_token_impl(int32_t* out_token, float* out_value, mlx_parly_decoder_session* session,
                                int32_t input_slot, int32_t output_slot, const mlx_parly_decoder_fused_layer* layers,
                                int32_t n_layers, int32_t seq_len, int32_t write_idx, int32_t n_heads,
                                int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
                                float rope_scale, float attn_scale, mlx_array final_norm, mlx_array head_w,
                                mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim, int32_t vocab_size,
                                int32_t head_group_size, float eps, mlx_stream stream, int32_t layer_batch_size,
                                bool gpu_argmax, bool host_output, bool wait, const device::SharedEvent* wait_event,
                                uint64_t wait_value, const device::SharedEvent* signal_event, uint64_t signal_value);

}  // namespace parly::shim
