// Fused token generation on the native session: every decoder layer in groups of layers per
// command buffer, then the final norm, the head's logits and (optionally) the argmax encoded with
// the last group, or run as separate waited calls. The same body serves multi-token generation
// with device output, no host wait and events between command buffers.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "mlx/c/parly/decoder_argmax.h"
#include "mlx/c/parly/decoder_fused.h"
#include "mlx/c/parly/decoder_stages.h"
#include "shim/fused_internal.h"
#include "shim/shim_internal.h"
#include "native_kernels/native_kernels.h"

using parly::shim::fail;
namespace nk = parly::native_kernels;
namespace shim = parly::shim;

namespace {

// Compared with the session config's dtype. The final batch treats every other value as float32,
// both in its dtype checks and in its choice of kernels.
constexpr int32_t kFloat16 = 9;
// Used when the environment variable is unset, empty, not a number or not positive.
constexpr int32_t kDefaultLayerBatch = 26;
constexpr int32_t kMaxLayerBatch = 64;
// The prefix tells which part refused a call: this one marks errors raised by the token body,
// kFinalPrefix those raised while the final batch is checked and encoded.
const std::string kTokenPrefix = "native decoder fused loaded token";
const std::string kFinalPrefix = "native decoder final batch";

using Clock = std::chrono::steady_clock;

// Counts in nanoseconds and then divides, so the result is cut to whole microseconds: 1999 ns
// gives 1.
unsigned long long micros_since(Clock::time_point start) {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000);
}

// A logits buffer of the runtime's allocator, seen by the device without a copy.
device::Buffer allocator_buffer(uint64_t bytes) {
  // Can throw std::bad_alloc; the caller catches it and reports it as a failed logits allocation.
  std::shared_ptr<parly::mlxrt::Buffer> storage = parly::mlxrt::Buffer::allocate(bytes);
  // The deleter has an empty body, but its captured copy of storage shares ownership of the
  // memory. Without that capture the allocation would be freed when this function returns, while
  // the device buffer still pointed at it.
  auto made = device::system_default_device().new_buffer_no_copy(storage->data(), storage->size(),
                                                                 [storage](void*, std::size_t) {});
  // A refused wrap gives an empty Buffer instead of an error, so the caller has to test the result
  // before using it.
  return made ? *made : device::Buffer();
}

// The output head of a token call.
struct Head {
  // The matrix w holds 4-bit weights packed into uint32 words, one row per vocabulary entry. Each
  // row has one scale and one bias for every group_size inputs, which is why in_dim must be a
  // multiple of group_size.
  mlx_array final_norm, w, scales, biases;
  int32_t in_dim, vocab_size, group_size;
};

// Checks of the final batch, then its dispatches into the last group's encoder: final norm of
// hidden slot output_slot into scratch 0, logits, and the argmax when asked. Returns 0, or 1
// after reporting.
int32_t encode_final_batch(mlx_parly_decoder_session* session, device::ComputeEncoder* encoder, int32_t output_slot,
                           const Head& head, float eps, bool gpu_argmax) {
  // The argument checks all come before the first dispatch. The encoder may already hold the
  // layers of the last group, so bad arguments are refused before anything of the final batch is
  // added to it.
  return shim::guarded([&] {
    if (session == nullptr || encoder == nullptr) {
      fail(kFinalPrefix + " received null session or encoder");
    }
    mlx_parly_decoder_session& s = *session;
    const mlx_parly_decoder_session_config& c = s.config;
    const int32_t h = c.hidden_dim;
    // A negative slot counts as above 1: it would place the read before the hidden buffer.
    if (static_cast<uint32_t>(output_slot) > 1 || h < 1 || head.in_dim != h || head.vocab_size < 1 ||
        head.group_size < 1 || head.in_dim % head.group_size != 0) {
      fail("invalid " + kFinalPrefix + " dimensions");
    }
    const auto& norm = shim::array(head.final_norm);
    const auto& wa = shim::array(head.w);
    const auto& sa = shim::array(head.scales);
    const auto& ba = shim::array(head.biases);
    const uint64_t e = shim::element_size(c.dtype);
    // Slots lie one after another in the hidden buffer, so the end of the slot is what must fit.
    // With h = 1024, 2-byte elements and slot 1, the read covers bytes 2048 to 4096 and
    // hidden_bytes must be at least 4096. The norm's output needs one row, here 2048 bytes, in
    // scratch.
    if ((1 + static_cast<uint64_t>(output_slot)) * static_cast<uint64_t>(h) * e > s.hidden_bytes ||
        static_cast<uint64_t>(h) * e > s.scratch_bytes) {
      fail(kFinalPrefix + " hidden range exceeds buffer");
    }
    const mlx_dtype dt = c.dtype == kFloat16 ? MLX_FLOAT16 : MLX_FLOAT32;
    // The kernel receives a buffer and an offset but no strides, so the array has to be
    // row-contiguous. It must also be evaluated, because a lazy array has no data to bind yet.
    if (norm->dtype != dt || !norm->is_row_contiguous() || norm->size() < static_cast<uint64_t>(h) ||
        !shim::is_evaluated(*norm)) {
      fail(kFinalPrefix + " norm mismatch");
    }
    if (wa->dtype != MLX_UINT32) fail(kFinalPrefix + " requires uint32 packed head weights");
    if (sa->dtype != dt || ba->dtype != dt) fail(kFinalPrefix + " head dtype mismatch");
    if (!wa->is_row_contiguous() || !sa->is_row_contiguous() || !ba->is_row_contiguous()) {
      fail(kFinalPrefix + " requires row-contiguous head arrays");
    }
    const auto rows = static_cast<uint64_t>(head.vocab_size);
    // Two 4-bit weights share a byte, and an odd in_dim rounds up to a whole byte per row. The
    // byte total then rounds up to 32-bit words. With in_dim 6, group_size 2 and 3 rows: 3 bytes
    // per row, 9 bytes, 3 words, and 3 * 3 = 9 scales and as many biases.
    const uint64_t words = (rows * ((static_cast<uint64_t>(head.in_dim) + 1) / 2) + 3) / 4;
    const uint64_t params = rows * static_cast<uint64_t>(head.in_dim / head.group_size);
    // Larger arrays are accepted; only the leading part is covered by these counts.
    if (wa->size() < words || sa->size() < params || ba->size() < params) {
      fail(kFinalPrefix + " head array size mismatch");
    }
    if (!shim::is_evaluated(*wa) || !shim::is_evaluated(*sa) || !shim::is_evaluated(*ba)) {
      fail(kFinalPrefix + " requires evaluated head buffers");
    }
    // The buffer is kept in the session and only grows: a later call with a smaller or equal
    // vocabulary reuses it.
    if (s.logits_capacity < head.vocab_size) {
      // The old buffer is dropped and the capacity zeroed before allocating. If the allocation
      // fails, the next call sees capacity 0 and tries again, instead of trusting a capacity with
      // no buffer behind it.
      s.logits_buffer = device::Buffer();
      s.logits_capacity = 0;
      try {
        // Four bytes per logit whatever the session dtype is: the logits are read as float32, both
        // by the argmax kernel and by host_argmax.
        s.logits_buffer = allocator_buffer(rows * 4);
      } catch (const std::bad_alloc&) {
        fail(kFinalPrefix + " failed to allocate logits");
      }
      if (!s.logits_buffer) fail(kFinalPrefix + " failed to allocate logits");
      s.logits_capacity = head.vocab_size;
    }
    const bool half = c.dtype == kFloat16;
    device::ComputeEncoder& enc = *encoder;

    const device::Kernel norm_k = shim::kernel(
        shim::library(nk::kRmsNormLibrary), half ? "mlx_parly_rms_norm_f16_kernel" : "mlx_parly_rms_norm_f32_kernel");
    const shim::BoundArray norm_b = shim::bind(*norm);
    enc.set_kernel(norm_k);
    // The offset is in bytes: slot 1 with h = 1024 and 2-byte elements starts at 2048.
    enc.set_buffer(s.hidden_buffer, static_cast<std::size_t>(output_slot) * static_cast<std::size_t>(h) * e, 0);
    enc.set_buffer(norm_b.buffer, norm_b.offset, 1);
    // The normalized row goes to the start of scratch, where the logits kernel reads it as its
    // buffer 0. The norm therefore has to be encoded first, and it overwrites what the layers left
    // there.
    enc.set_buffer(s.scratch_buffer, 0, 2);
    enc.set_value<int32_t>(h, 3);
    enc.set_value<float>(eps, 4);
    shim::dispatch_single_group(enc, norm_k, 1);

    // The group-64 kernel is chosen only for float16 when q4_group64_fits accepts the dimensions.
    // Other float16 heads use the general float16 kernel, and float32 has one kernel for all group
    // sizes.
    const char* logits_name = half && nk::q4_group64_fits(head.in_dim, head.group_size)
                                  ? "mlx_parly_q4_affine_logits64_f16_kernel"
                              : half ? "mlx_parly_q4_affine_logits_f16_kernel"
                                     : "mlx_parly_q4_affine_logits_f32_kernel";
    const device::Kernel logits_k = shim::kernel(shim::library(nk::kQ4Library), logits_name);
    const shim::BoundArray bound[3] = {shim::bind(*wa), shim::bind(*sa), shim::bind(*ba)};
    enc.set_kernel(logits_k);
    enc.set_buffer(s.scratch_buffer, 0, 0);
    // Weights, scales and biases take binding indices 1, 2 and 3, in the order of the bound array.
    for (uint32_t i = 0; i < 3; ++i) enc.set_buffer(bound[i].buffer, bound[i].offset, 1 + i);
    enc.set_buffer(s.logits_buffer, 0, 4);
    enc.set_value<int32_t>(head.in_dim, 5);
    enc.set_value<int32_t>(head.vocab_size, 6);
    enc.set_value<int32_t>(head.group_size, 7);
    shim::dispatch_rows(enc, logits_k, rows);

    // Leaves the index and the value in two session buffers, which the host may read only after
    // the command buffer has completed. When this is skipped, only the logits are produced and the
    // host searches them itself.
    if (gpu_argmax) {
      const device::Kernel argmax_k =
          shim::kernel(shim::library(nk::kArgmaxLibrary), "mlx_parly_logits_argmax_f32_kernel");
      enc.set_kernel(argmax_k);
      enc.set_buffer(s.logits_buffer, 0, 0);
      enc.set_buffer(s.argmax_index, 0, 1);
      enc.set_buffer(s.argmax_value, 0, 2);
      enc.set_value<int32_t>(head.vocab_size, 3);
      shim::dispatch_single_group(enc, argmax_k, 2);
    }
  });
}

// The first largest of the logits (a later index only when strictly greater).
void host_argmax(const mlx_parly_decoder_session& s, int32_t count, int32_t* token, float* value) {
  // The command buffer that wrote the logits must have completed, and count must be at least 1,
  // since entry 0 is read without a check. For logits 1.0, 3.0, 3.0 the result is index 1. A NaN
  // at a later index is never picked, while a NaN at index 0 stays the result because no
  // comparison with it is true.
  const auto* logits = static_cast<const float*>(s.logits_buffer.contents());
  int32_t best = 0;
  for (int32_t i = 1; i < count; ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  *token = best;
  *value = logits[best];
}

// Counters of one call for the profile line.
struct Profile {
  // Separate calls add their encoding and their waiting together in layer_call_us. For batched
  // groups that field holds the encoding alone, and the wait is counted in wait_us. The total runs
  // from the construction of this object.
  bool on = false;
  Clock::time_point start = Clock::now();
  int command_buffers = 0;
  unsigned long long layer_call_us = 0;
  unsigned long long final_encode_us = 0;
  unsigned long long final_separate_us = 0;
  unsigned long long wait_us = 0;

  void print(int32_t n_layers, int32_t batch_size, bool batched, bool batch_final, const char* mode) const {
    // The counters are kept even when profiling is off; only the output is suppressed.
    if (!on) return;
    std::fprintf(stderr,
                 "[parly-native-profile] fused_token layers=%d batch_size=%d batch_layers=%d "
                 "batch_final=%d final_mode=%s command_buffers=%d layer_call_us=%llu "
                 "final_encode_us=%llu final_separate_us=%llu wait_us=%llu total_us=%llu\n",
                 n_layers, batch_size, batched ? 1 : 0, batch_final ? 1 : 0, mode, command_buffers, layer_call_us,
                 final_encode_us, final_separate_us, wait_us, micros_since(start));
  }
};

// Calls the layer body for record i of a token.
int32_t run_layer(mlx_parly_decoder_session* session, const mlx_parly_decoder_fused_layer& l, int32_t i,
                  int32_t input_slot, int32_t output_slot, int32_t seq_len, int32_t write_idx, int32_t n_heads,
                  int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale,
                  float attn_scale, float eps, mlx_stream stream, bool wait, device::ComputeEncoder* encoder) {
  // Only the first layer reads input_slot; the later ones work in place on output_slot. With input
  // 0, output 1 and three layers the slots go 0 to 1, 1 to 1, 1 to 1. The caller passes either
  // wait with no encoder, or an encoder with wait off, in which case the layer is only recorded.
  return shim::layer_fused_impl(
      session, l.attention_norm, l.ffn_norm, l.ada_multiplier, i == 0 ? input_slot : output_slot, output_slot, eps, 0,
      l.wq, l.q_scales, l.q_biases, l.q_out_dim, l.q_offset, l.wk, l.k_scales, l.k_biases, l.k_out_dim, l.k_offset,
      l.wv, l.v_scales, l.v_biases, l.v_out_dim, l.v_offset, l.qkv_group_size, l.wo, l.wo_scales, l.wo_biases,
      l.wo_group_size, l.wo_offset, l.w_gate, l.gate_scales, l.gate_biases, l.w_up, l.up_scales, l.up_biases, l.w_down,
      l.down_scales, l.down_biases, l.gate_group_size, l.up_group_size, l.down_group_size, l.gate_offset, l.up_offset,
      l.act_offset, l.down_offset, i, seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base,
      rope_scale, attn_scale, stream, wait, encoder);
}

// Every layer as three waited stages, then the final norm and the argmax, each kind timed.
int32_t stage_split(int32_t* out_token, float* out_value, mlx_parly_decoder_session* session, int32_t input_slot,
                    int32_t output_slot, const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t seq_len,
                    int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
                    float rope_base, float rope_scale, float attn_scale, const Head& head, float eps,
                    mlx_stream stream) {
  const Clock::time_point start = Clock::now();
  unsigned long long prep_us = 0, wo_us = 0, ffn_us = 0, final_us = 0;
  // The session is read here before any stage call has seen it, so a null pointer must not be
  // dereferenced.
  const int32_t hidden_dim = session != nullptr ? session->config.hidden_dim : 0;
  for (int32_t i = 0; i < n_layers; ++i) {
    const mlx_parly_decoder_fused_layer& l = layers[i];
    // Same slot rule as in run_layer, so that the split run passes the hidden state along like the
    // fused one.
    const int32_t in = i == 0 ? input_slot : output_slot;
    Clock::time_point t = Clock::now();
    // The stages depend on each other in this order: the queries and the cache entries written
    // here are what the attention stage uses, through the same q_offset and layer index. A failure
    // returns at once and does not undo the stages or layers that have already run.
    if (mlx_parly_decoder_session_rms_qkv_rope_write_kv(
            session, l.attention_norm, in, 0, l.wq, l.q_scales, l.q_biases, l.q_out_dim, eps, rope_base, rope_scale,
            l.q_offset, l.wk, l.k_scales, l.k_biases, l.k_out_dim, l.k_offset, l.wv, l.v_scales, l.v_biases,
            l.v_out_dim, l.v_offset, l.qkv_group_size, i, write_idx, n_heads, n_kv_heads, head_dim, rope_offset,
            stream) != 0) {
      return 1;
    }
    prep_us += micros_since(t);
    t = Clock::now();
    // Takes both slots because the residual starts from the layer's input while the sum goes to
    // output_slot. The feed-forward stage then reads and writes output_slot only.
    if (mlx_parly_decoder_session_attention_wo_residual(
            session, l.q_offset, i, seq_len, l.wo, l.wo_scales, l.wo_biases, attn_scale, l.q_out_dim, hidden_dim,
            l.wo_group_size, l.wo_offset, in, output_slot, n_heads, n_kv_heads, head_dim, stream) != 0) {
      return 1;
    }
    wo_us += micros_since(t);
    t = Clock::now();
    if (mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
            session, l.ffn_norm, l.ada_multiplier, output_slot, 0, l.w_gate, l.gate_scales, l.gate_biases, eps, l.w_up,
            l.up_scales, l.up_biases, l.w_down, l.down_scales, l.down_biases, l.gate_group_size, l.up_group_size,
            l.down_group_size, l.gate_offset, l.up_offset, l.act_offset, l.down_offset, output_slot, stream) != 0) {
      return 1;
    }
    ffn_us += micros_since(t);
  }
  const Clock::time_point t = Clock::now();
  // The norm must run first, since the argmax call takes its input from scratch. The || also skips
  // the argmax when the norm has failed.
  if (mlx_parly_decoder_session_rms_norm_hidden(session, head.final_norm, output_slot, eps, 0, stream) != 0 ||
      mlx_parly_decoder_session_q4_argmax_scratch(out_token, out_value, session, head.w, head.scales, head.biases,
                                                  head.in_dim, head.vocab_size, head.group_size, 0, stream) != 0) {
    return 1;
  }
  final_us = micros_since(t);
  // The command buffer count is computed, not measured: three stages per layer plus the norm and
  // the argmax, so 26 layers give 80.
  std::fprintf(stderr,
               "[parly-native-stage-profile] fused_token layers=%d command_buffers=%d "
               "attention_prep_us=%llu attention_wo_us=%llu ffn_us=%llu final_us=%llu "
               "total_us=%llu\n",
               n_layers, 3 * n_layers + 2, prep_us, wo_us, ffn_us, final_us, micros_since(start));
  return 0;
}

}  // namespace

namespace parly::shim {

// A value of 1 turns batching off, because the token body batches only above 1.
int32_t native_decoder_layer_batch_size() {
  const char* raw = std::getenv("PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE");
  if (raw == nullptr || *raw == '\0') return kDefaultLayerBatch;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(raw, &end, 10);
  // Text without leading digits, zero and negative numbers fall back to the default. Trailing text
  // is ignored, so "12abc" gives 12.
  if (end == raw || value <= 0) return kDefaultLayerBatch;
  // The limit is applied while the value is still a long, so a huge number becomes 64 before it is
  // narrowed: "100" gives 64, and so does a number that strtol saturates.
  return static_cast<int32_t>(std::min<long>(value, kMaxLayerBatch));
}

// Host output with wait works at any batch size. Device output needs batched layers and the
// batched final, and it leaves its results in the session: the logits, plus the argmax index and
// value when the device argmax is on. Without wait only device output is accepted, and a return of
// 0 then means that the work was committed, not that it has finished.
int32_t fused_loaded_token_impl(int32_t* out_token, float* out_value, mlx_parly_decoder_session* session,
                                int32_t input_slot, int32_t output_slot, const mlx_parly_decoder_fused_layer* layers,
                                int32_t n_layers, int32_t seq_len, int32_t write_idx, int32_t n_heads,
                                int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
                                float rope_scale, float attn_scale, mlx_array final_norm, mlx_array head_w,
                                mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim, int32_t vocab_size,
                                int32_t head_group_size, float eps, mlx_stream stream, int32_t layer_batch_size,
                                bool gpu_argmax, bool host_output, bool wait, const device::SharedEvent* wait_event,
                                uint64_t wait_value, const device::SharedEvent* signal_event, uint64_t signal_value) {
  // Failures inside the layer body and the final batch are reported there; `status` carries
  // them out of the guarded block without a second report.
  int32_t status = 0;
  const int32_t guard = guarded([&] {
    // The output pointers are required only for host output; device-output callers may pass null.
    if ((host_output && (out_token == nullptr || out_value == nullptr)) || layers == nullptr) {
      fail(kTokenPrefix + " received null pointer");
    }
    if (n_layers < 1) fail(kTokenPrefix + " requires at least one layer");
    const Head head{final_norm, head_w, head_scales, head_biases, head_in_dim, vocab_size, head_group_size};

    Profile profile;
    profile.on = env_flag("PARLY_VOXPARLY_PROFILE_DECODER_OPS", false);
    // The stage split needs both profile flags. It writes its token through the host pointers,
    // hence the refusal of device output, and it returns before any group is encoded.
    if (profile.on && env_flag("PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", false)) {
      if (!host_output) fail(kTokenPrefix + " device-output mode does not support stage profile");
      status =
          stage_split(out_token, out_value, session, input_slot, output_slot, layers, n_layers, seq_len, write_idx,
                      n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale, head, eps, stream);
      return;
    }

    const bool batched = layer_batch_size > 1;
    // The environment flag can move the final norm and the argmax out of the last group, but it
    // cannot turn the final batch on when layers are not batched, as there is no shared encoder to
    // add it to.
    const bool batch_final = batched && env_flag("PARLY_VOXPARLY_NATIVE_DECODER_BATCH_FINAL", true);
    const bool with_events = wait_event != nullptr || signal_event != nullptr;
    // Events are encoded into the command buffers made in the loop below, and unbatched layers get
    // none there. Without wait, every step has to be in those command buffers and the host must
    // not read results, so batching, the batched final and device output are all required.
    if (wait) {
      if (!batched && with_events) fail(kTokenPrefix + " event mode requires batched layers");
    } else if (!(batched && batch_final && !host_output)) {
      fail(kTokenPrefix + " async mode requires batched device output");
    }
    // Device output needs the final batch; refused before any layer runs, so the cache is not
    // advanced by a call that cannot deliver.
    if (!host_output && !batch_final) {
      fail(kTokenPrefix + " device-output mode requires batched final");
    }
    if (batched) {
      // Batched mode uses session->queue directly in the loop, so the null check has to happen
      // here.
      if (session == nullptr) fail(kTokenPrefix + " received null session");
      // The groups go to the session's own queue, so work still pending on the stream is finished
      // first.
      synchronize(stream);
    }
    // Decided once per call: the delivery below reads the buffers this choice filled.
    const bool device_argmax =
        batch_final && (gpu_argmax || env_flag("PARLY_VOXPARLY_NATIVE_DECODER_GPU_ARGMAX", false));

    const int32_t step = batched ? layer_batch_size : 1;
    for (int32_t first = 0; first < n_layers; first += step) {
      // The last group may be short: 60 layers with a batch size of 26 give groups of 26, 26 and
      // 8. Unbatched, each layer forms its own group.
      const int32_t last = std::min(n_layers, first + step);
      const bool final_group = batch_final && last == n_layers;
      device::CommandBuffer cb;
      device::ComputeEncoder enc;
      if (batched) {
        cb = session->queue.command_buffer();
        // Encoded before the encoder is opened, so the wait comes ahead of all dispatches of the
        // group. Every group waits for the same value; once the event has reached it, the later
        // groups pass without delay.
        if (wait_event != nullptr) cb.encode_wait(*wait_event, wait_value);
        auto made = cb.compute_encoder();
        if (!made) fail(made.error().message);
        enc = std::move(*made);
      }
      const Clock::time_point layers_start = Clock::now();
      for (int32_t i = first; i < last; ++i) {
        // In batched mode this only records the layer. If it fails, the current group is never
        // committed, but earlier groups already are: with 60 layers in groups of 26, a failure at
        // layer 30 leaves layers 0 to 25 submitted and their cache writes in place.
        if (run_layer(session, layers[i], i, input_slot, output_slot, seq_len, write_idx, n_heads, n_kv_heads, head_dim,
                      rope_offset, rope_base, rope_scale, attn_scale, eps, stream, !batched,
                      batched ? &enc : nullptr) != 0) {
          status = 1;
          return;
        }
        if (!batched) ++profile.command_buffers;
      }
      profile.layer_call_us += micros_since(layers_start);
      if (final_group) {
        const Clock::time_point t = Clock::now();
        // Uses the encoder of the last layers, so the norm follows them in the same command buffer
        // and no extra submission is needed.
        if (encode_final_batch(session, &enc, output_slot, head, eps, device_argmax) != 0) {
          status = 1;
          return;
        }
        profile.final_encode_us += micros_since(t);
      }
      if (batched) {
        // Encoding has to end before a signal can be encoded and before the command buffer is
        // committed.
        enc.end_encoding();
        // Only the group that ends the token signals: the queue runs the groups in order, so
        // its completion means every layer (and the final batch) has run. A signal from an
        // earlier group would announce a token whose later layers are still to come.
        if (signal_event != nullptr && last == n_layers) {
          cb.encode_signal(*signal_event, signal_value);
        }
        const Clock::time_point t = Clock::now();
        // With wait set this blocks after every group, not only after the last one, so groups do
        // not overlap with the encoding of the next.
        commit(cb, wait);
        if (wait) profile.wait_us += micros_since(t);
        ++profile.command_buffers;
      }
      if (final_group) {
        // The device may still be running here, so neither the argmax buffers nor the logits may
        // be read, and the out pointers stay untouched.
        if (!wait) {
          profile.print(n_layers, layer_batch_size, batched, batch_final, "batched_device_async");
          return;
        }
        // Reached only after a waited commit, so the session buffers are complete. The branch must
        // match what encode_final_batch was told: the argmax buffers are not filled by this call
        // when device_argmax is false.
        if (host_output) {
          if (device_argmax) {
            *out_token = *static_cast<const int32_t*>(session->argmax_index.contents());
            *out_value = *static_cast<const float*>(session->argmax_value.contents());
          } else {
            host_argmax(*session, vocab_size, out_token, out_value);
          }
        }
        profile.print(n_layers, layer_batch_size, batched, batch_final, host_output ? "batched" : "batched_device");
        return;
      }
    }

    // The final norm and the argmax as separate waited calls.
    const Clock::time_point t = Clock::now();
    // Reached only when the final is not batched. The checks above then guarantee host output and
    // wait, so the out pointers are not null and the last layers have completed.
    if (mlx_parly_decoder_session_rms_norm_hidden(session, final_norm, output_slot, eps, 0, stream) != 0) {
      status = 1;
      return;
    }
    ++profile.command_buffers;
    status =
        mlx_parly_decoder_session_q4_argmax_scratch(out_token, out_value, session, head_w, head_scales, head_biases,
                                                    head_in_dim, vocab_size, head_group_size, 0, stream);
    // The callee's status is passed on unchanged, and no profile line is printed for a failed
    // call.
    if (status != 0) return;
    ++profile.command_buffers;
    profile.final_separate_us += micros_since(t);
    profile.print(n_layers, layer_batch_size, batched, batch_final, "separate");
  });
  // A nonzero guard means the failure was raised in this body; otherwise status holds the result
  // of the layer, final or stage calls.
  return guard != 0 ? guard : status;
}

}  // namespace parly::shim

extern "C" int32_t mlx_parly_decoder_session_fused_loaded_token(
    int32_t* out_token, float* out_value, mlx_parly_decoder_session* session, int32_t input_slot, int32_t output_slot,
    const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t seq_len, int32_t write_idx, int32_t n_heads,
    int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale, float attn_scale,
    mlx_array final_norm, mlx_array head_w, mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim,
    int32_t vocab_size, int32_t head_group_size, float eps, mlx_stream stream) {
  // The fixed arguments select host output, a waited call and no events. The false for gpu_argmax
  // is only a default, as the environment flag can still switch the device argmax on.
  return shim::fused_loaded_token_impl(
      out_token, out_value, session, input_slot, output_slot, layers, n_layers, seq_len, write_idx, n_heads, n_kv_heads,
      head_dim, rope_offset, rope_base, rope_scale, attn_scale, final_norm, head_w, head_scales, head_biases,
      head_in_dim, vocab_size, head_group_size, eps, stream, shim::native_decoder_layer_batch_size(), false, true, true,
      nullptr, 0, nullptr, 0);
}

extern "C" int32_t mlx_parly_decoder_session_fused_token(
    int32_t* out_token, float* out_value, mlx_parly_decoder_session* session, mlx_array hidden, int32_t input_slot,
    int32_t output_slot, const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t seq_len,
    int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, mlx_array final_norm, mlx_array head_w, mlx_array head_scales,
    mlx_array head_biases, int32_t head_in_dim, int32_t vocab_size, int32_t head_group_size, float eps,
    mlx_stream stream) {
  // The hidden state must be in input_slot before the first layer reads it. If loading fails, the
  // call returns before any layer runs, so the cache is not advanced.
  if (mlx_parly_decoder_session_load_hidden(session, hidden, input_slot, stream) != 0) return 1;
  return mlx_parly_decoder_session_fused_loaded_token(
      out_token, out_value, session, input_slot, output_slot, layers, n_layers, seq_len, write_idx, n_heads, n_kv_heads,
      head_dim, rope_offset, rope_base, rope_scale, attn_scale, final_norm, head_w, head_scales, head_biases,
      head_in_dim, vocab_size, head_group_size, eps, stream);
}
