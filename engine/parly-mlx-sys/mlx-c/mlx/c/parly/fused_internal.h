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

// The fused loaded token body. layer_batch_size above 1 groups layers into command buffers;
// gpu_argmax takes the argmax on the device in a final batch; host_output writes *out_token and
// *out_value (otherwise the result stays in the session's buffers); wait waits for every command
// buffer; the events (null for none) order every layer-group command buffer: it waits for
// wait_event to reach wait_value and signals signal_event with signal_value when done.
int32_t fused_loaded_token_impl(int32_t* out_token, float* out_value,
                                mlx_parly_decoder_session* session, int32_t input_slot,
                                int32_t output_slot, const mlx_parly_decoder_fused_layer* layers,
                                int32_t n_layers, int32_t seq_len, int32_t write_idx,
                                int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                int32_t rope_offset, float rope_base, float rope_scale,
                                float attn_scale, mlx_array final_norm, mlx_array head_w,
                                mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim,
                                int32_t vocab_size, int32_t head_group_size, float eps,
                                mlx_stream stream, int32_t layer_batch_size, bool gpu_argmax,
                                bool host_output, bool wait, const device::SharedEvent* wait_event,
                                uint64_t wait_value, const device::SharedEvent* signal_event,
                                uint64_t signal_value);

}  // namespace parly::shim
