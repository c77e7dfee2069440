// The fused decoder layer of the native session: one whole layer for one token (norms, Q/K/V,
// rotary embedding and cache write, attention, output projection, feed-forward, residuals)
// encoded into one compute encoder, either the layer's own command buffer or a caller's encoder
// shared by many layers. Kernel variants follow the shim's switches, read on every call.
#include <cstdint>
#include <string>

#include "mlx/c/parly/decoder_fused.h"
#include "shim/fused_internal.h"
#include "shim/session_encoder.h"
#include "shim/shim_internal.h"
#include "native_kernels/native_kernels.h"

using parly::shim::BoundArray;
using parly::shim::fail;
namespace nk = parly::native_kernels;
namespace shim = parly::shim;

namespace {

// The config dtype value that selects half precision. Both session_dtype and decide_variants treat
// every other value as 32-bit float.
constexpr int32_t kFloat16 = 9;
const std::string kPrefix = "native decoder session layer fused";

mlx_dtype session_dtype(const mlx_parly_decoder_session& s) {
  return s.config.dtype == kFloat16 ? MLX_FLOAT16 : MLX_FLOAT32;
}

// Only the range of the index is tested here; whether the slot fits the hidden buffer is checked
// separately in layer_fused_impl.
bool slot_ok(int32_t slot) {
  return slot == 0 || slot == 1;
}

// A 4-bit matrix of the layer with the shape it is used at.
struct Matrix : shim::BoundMatrix {
  // Holds references to the arrays for the whole call, so they outlive the bindings made from
  // them. The inherited part carries the dimensions and, later, the bound buffers.
  parly::mlxrt::ArrayPtr w, scales, biases;
};

// Refuses a matrix whose arrays do not cover the shape it is used at. It relies on group being at
// least 1 and dividing in, which layer_fused_impl tests earlier.
void check_matrix(const mlx_parly_decoder_session& s, const Matrix& m) {
  if (m.w->dtype != MLX_UINT32) fail(kPrefix + " requires uint32 packed weights");
  const mlx_dtype dt = session_dtype(s);
  if (m.scales->dtype != dt || m.biases->dtype != m.scales->dtype) fail(kPrefix + " dtype mismatch");
  if (!m.w->is_row_contiguous() || !m.scales->is_row_contiguous() || !m.biases->is_row_contiguous()) {
    fail(kPrefix + " requires row-contiguous arrays");
  }
  const auto rows = static_cast<uint64_t>(m.rows);
  // Each row starts on a byte boundary: in = 5 takes 3 bytes, so 3 rows take 9 bytes, rounded up
  // to 3 words.
  const uint64_t words = ((static_cast<uint64_t>(m.in) + 1) / 2 * rows + 3) / 4;
  const uint64_t params = rows * static_cast<uint64_t>(m.in / m.group);
  // Larger arrays are accepted, since only the leading part is needed.
  if (m.w->size() < words || m.scales->size() < params || m.biases->size() < params) {
    fail(kPrefix + " array size mismatch");
  }
  if (!shim::is_evaluated(*m.w) || !shim::is_evaluated(*m.scales) || !shim::is_evaluated(*m.biases)) {
    fail(kPrefix + " requires evaluated buffers");
  }
}

// Used for both norm weights and the ada multiplier, which all have hidden_dim elements in the
// session's dtype. A longer array passes.
bool vector_ok(const mlx_parly_decoder_session& s, const parly::mlxrt::ArrayImpl& a) {
  return a.dtype == session_dtype(s) && a.is_row_contiguous() &&
         a.size() >= static_cast<uint64_t>(s.config.hidden_dim) && shim::is_evaluated(a);
}

// The kernel variants of one call.
struct Variants : shim::EncoderVariants {
  bool fused_qkv = false;
  bool fused_residual = false;
  bool fused_gate_up = false;
  bool fused_ffn_rms_ada = false;
  bool fused_rope_kv = false;
  bool rope_table = false;
};

// Works out the variants once per call, so every step of a layer sees the same choice even if the
// environment changes meanwhile.
Variants decide_variants(const mlx_parly_decoder_session& s, int32_t qkv_group, int32_t wo_group, int32_t gate_group,
                         int32_t up_group, int32_t down_group) {
  Variants v;
  v.half = s.config.dtype == kFloat16;
  // All five group sizes must be 64, and both widths known here, hidden_dim and ffn_dim, must suit
  // the 64-group kernels. The query width is not among them and is tested where the output
  // projection is encoded.
  v.group64 = v.half && qkv_group == 64 && wo_group == 64 && gate_group == 64 && up_group == 64 && down_group == 64 &&
              nk::q4_group64_fits(s.config.hidden_dim, 64) && nk::q4_group64_fits(s.config.ffn_dim, 64);
  // The three kernels behind these switches exist here only in a half-precision, group-64 form, so
  // otherwise the switches are not read and the flags stay false.
  if (v.group64) {
    v.fused_qkv = shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_QKV", false);
    v.fused_residual = shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_RESIDUAL", false);
    v.fused_gate_up = shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_GATE_UP", false);
  }
  v.fused_ffn_rms_ada = shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_FUSED_FFN_RMS_ADA", false);
  v.fused_rope_kv = shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_FUSED_ROPE_KV", false);
  // The table is an option of the fused rope kernel in half precision, so without that kernel its
  // switch has no effect.
  v.rope_table = v.half && v.fused_rope_kv && shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_ROPE_TABLE", true);
  v.parallel_softmax = v.half && shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX", true);
  return v;
}

// The fused-only kernels on top of the shared ones, into an encoder it does not own.
class LayerEncoder : public shim::SessionEncoder {
 public:
  LayerEncoder(mlx_parly_decoder_session& s, device::ComputeEncoder& enc, const Variants& v)
      : SessionEncoder(s, enc, v), rope_table_(v.rope_table) {}

  // Does rms_norm and ada_multiply in one kernel: reads a hidden slot, writes the scaled result to
  // scratch. Unlike the group-64 kernels it goes through typed_kernel, so it is not limited to
  // half-precision sessions.
  void rms_norm_mul(int32_t slot, const BoundArray& weight, const BoundArray& multiplier, int64_t out_offset,
                    float eps) {
    const device::Kernel k = typed_kernel(nk::kRmsNormLibrary, "rms_norm_mul");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.hidden_buffer, hidden_at(slot), 0);
    enc_.set_buffer(weight.buffer, weight.offset, 1);
    enc_.set_buffer(multiplier.buffer, multiplier.offset, 2);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(out_offset), 3);
    enc_.set_value<int32_t>(s_.config.hidden_dim, 4);
    enc_.set_value<float>(eps, 5);
    shim::dispatch_single_group(enc_, k, 1);
  }

  // Projects one scratch vector through the three matrices in a single dispatch. The kernel gets a
  // single group size, taken from q, so all three must share it; the caller builds them with the
  // same qkv_group_size.
  void fused_qkv(int64_t x_offset, const Matrix& q, const Matrix& k_, const Matrix& v, int32_t q_offset,
                 int32_t k_offset, int32_t v_offset) {
    const device::Kernel k = kernel(nk::kQ4Library, "mlx_parly_q4_qkv_affine64_f16_kernel");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(x_offset), 0);
    bind_matrix(q, 1);
    bind_matrix(k_, 4);
    bind_matrix(v, 7);
    // Scratch is bound from its start because the kernel writes three separate ranges; their
    // positions travel as the q, k and v offsets in the integers below.
    enc_.set_buffer(s_.scratch_buffer, 0, 10);
    const int32_t ints[] = {s_.config.hidden_dim,
                            static_cast<int32_t>(q.rows),
                            static_cast<int32_t>(k_.rows),
                            static_cast<int32_t>(v.rows),
                            q_offset,
                            k_offset,
                            v_offset,
                            static_cast<int32_t>(q.group)};
    for (uint32_t i = 0; i < 8; ++i) enc_.set_value<int32_t>(ints[i], 11 + i);
    // The rows of the three matrices are numbered as one range: 4096 query, 1024 key and 1024
    // value rows make 6144.
    shim::dispatch_rows(enc_, k, static_cast<uint64_t>(q.rows + k_.rows + v.rows));
  }

  // out slot = residual slot + projection of scratch at x_offset, in one kernel.
  void matvec_residual(int64_t x_offset, const Matrix& m, int32_t residual_slot, int32_t out_slot) {
    const device::Kernel k = kernel(nk::kQ4Library, "mlx_parly_q4_affine_matvec64_residual_f16_kernel");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(x_offset), 0);
    bind_matrix(m, 1);
    enc_.set_buffer(s_.hidden_buffer, hidden_at(residual_slot), 4);
    // The residual and output slots may be the same, as in the second residual of a layer, where
    // the sum replaces the slot it was read from.
    enc_.set_buffer(s_.hidden_buffer, hidden_at(out_slot), 5);
    enc_.set_value<int32_t>(static_cast<int32_t>(m.in), 6);
    enc_.set_value<int32_t>(static_cast<int32_t>(m.rows), 7);
    enc_.set_value<int32_t>(static_cast<int32_t>(m.group), 8);
    shim::dispatch_rows(enc_, k, static_cast<uint64_t>(m.rows));
  }

  // Computes the activated product directly into act_offset. The separate gate and up results are
  // not stored, so nothing later may read their scratch ranges when this variant is on.
  void gate_up_silu(int64_t x_offset, const Matrix& gate, const Matrix& up, int32_t act_offset) {
    const device::Kernel k = kernel(nk::kQ4Library, "mlx_parly_q4_gate_up_silu64_f16_kernel");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(x_offset), 0);
    bind_matrix(gate, 1);
    bind_matrix(up, 4);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(act_offset), 7);
    enc_.set_value<int32_t>(s_.config.hidden_dim, 8);
    enc_.set_value<int32_t>(s_.config.ffn_dim, 9);
    enc_.set_value<int32_t>(static_cast<int32_t>(gate.group), 10);
    // One row per feed-forward element: gate and up both have ffn_dim rows and are handled
    // together.
    shim::dispatch_rows(enc_, k, static_cast<uint64_t>(s_.config.ffn_dim));
  }

  // Fills the session's cosine and sine tables for one position, with one entry per rotated pair,
  // so a head_dim of 128 gives 64 entries. It must be encoded before any rope_write_kv_fused that
  // reads the tables.
  void rope_table(int32_t rope_offset, float base, float scale) {
    const int32_t half = s_.config.head_dim / 2;
    const device::Kernel k = kernel(nk::kRopeFusedLibrary, "mlx_parly_rope_table_f32_kernel");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.rope_cos, 0, 0);
    enc_.set_buffer(s_.rope_sin, 0, 1);
    enc_.set_value<int32_t>(half, 2);
    enc_.set_value<int32_t>(rope_offset, 3);
    enc_.set_value<float>(base, 4);
    enc_.set_value<float>(scale, 5);
    shim::dispatch_grid(enc_, k, static_cast<uint64_t>(half));
  }

  // Rotates the query and key and stores key and value in the layer's cache at write_idx,
  // replacing two rope and two write_kv steps. The rotated query stays in scratch for attention.
  void rope_write_kv_fused(int32_t q_offset, int32_t k_offset, int32_t v_offset, int32_t layer, int32_t write_idx,
                           int32_t rope_offset, float base, float scale) {
    const mlx_parly_decoder_session_config& c = s_.config;
    // The table kernel exists for half precision alone, which matches the condition under which
    // decide_variants sets rope_table.
    const std::string name = !v_.half      ? "mlx_parly_rope_qk_write_kv_fused_f32_kernel"
                             : rope_table_ ? "mlx_parly_rope_qk_write_kv_fused_f16_table_kernel"
                                           : "mlx_parly_rope_qk_write_kv_fused_f16_kernel";
    const device::Kernel k = kernel(nk::kRopeFusedLibrary, name);
    enc_.set_kernel(k);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(q_offset), 0);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(k_offset), 1);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(v_offset), 2);
    // The false block holds the keys and the true block the values, the same convention as the
    // write_kv calls.
    enc_.set_buffer(s_.kv_cache, cache_block(layer, false), 3);
    enc_.set_buffer(s_.kv_cache, cache_block(layer, true), 4);
    const int32_t ints[] = {c.n_heads, c.n_kv_heads, c.head_dim, c.max_tokens, write_idx};
    for (uint32_t i = 0; i < 5; ++i) enc_.set_value<int32_t>(ints[i], 5 + i);
    // Indices 10 and up mean different things to the two kernels: table buffers for one, the
    // values to compute the angles from for the other. This branch must therefore agree with the
    // name chosen above.
    if (rope_table_) {
      enc_.set_buffer(s_.rope_cos, 0, 10);
      enc_.set_buffer(s_.rope_sin, 0, 11);
    } else {
      enc_.set_value<int32_t>(rope_offset, 10);
      enc_.set_value<float>(base, 11);
      enc_.set_value<float>(scale, 12);
    }
    const auto half = static_cast<uint64_t>(c.head_dim / 2);
    // Queries and keys take one thread per pair of elements, values one per element. With 32
    // heads, 8 key/value heads and head_dim 128 that is 2048 + 512 + 1024 = 3584.
    const uint64_t threads = static_cast<uint64_t>(c.n_heads) * half + static_cast<uint64_t>(c.n_kv_heads) * half +
                             static_cast<uint64_t>(c.n_kv_heads) * static_cast<uint64_t>(c.head_dim);
    shim::dispatch_grid(enc_, k, threads);
  }

 private:
  bool rope_table_;
};

}  // namespace

namespace parly::shim {

// Validates everything, picks the kernel variants, then encodes the layer's steps in order.
// Argument checks come before any encoding, so a refused argument records nothing in a caller's
// encoder. With a null encoder the function creates, ends and commits its own command buffer, and
// wait decides whether it blocks; with a caller's encoder, wait is not used.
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
                         device::ComputeEncoder* encoder) {
  return guarded([&] {
    if (session == nullptr) fail(kPrefix + " received null session");
    mlx_parly_decoder_session& s = *session;
    const mlx_parly_decoder_session_config& c = s.config;
    const int32_t h = c.hidden_dim;
    const int32_t f = c.ffn_dim;
    const std::string invalid = "invalid " + kPrefix + " dimensions";
    // Group sizes first, so the divisibility tests below never divide by zero.
    if (down_group_size < 1 || up_group_size < 1 || gate_group_size < 1 || wo_group_size < 1 || qkv_group_size < 1 ||
        !slot_ok(input_slot) || !slot_ok(output_slot) || norm_offset < 0 || h < 1 || f < 1 || h % qkv_group_size != 0 ||
        q_out_dim % wo_group_size != 0 || h % gate_group_size != 0 || h % up_group_size != 0) {
      // The sizes the caller passes have to agree with the session's config, because some kernels
      // take them from the arguments and others from the config.
      fail(invalid);
    }
    // rope_base is tested as !(x > 0) so a NaN base is refused too.
    if (q_offset < 0 || k_offset < 0 || v_offset < 0 || wo_offset < 0 || gate_offset < 0 || up_offset < 0 ||
        act_offset < 0 || down_offset < 0 || layer < 0 || f % down_group_size != 0 || seq_len < 1 ||
        layer >= c.n_layers || write_idx < 0 || write_idx >= c.max_tokens || seq_len > c.max_tokens ||
        n_heads != c.n_heads || n_kv_heads != c.n_kv_heads || head_dim != c.head_dim || head_dim % 2 != 0 ||
        head_dim < 1 || static_cast<int64_t>(q_out_dim) != static_cast<int64_t>(head_dim) * n_heads ||
        static_cast<int64_t>(k_out_dim) != static_cast<int64_t>(head_dim) * n_kv_heads || v_out_dim != k_out_dim ||
        !(rope_base > 0.0f)) {
      fail(invalid);
    }
    const parly::mlxrt::ArrayPtr& an = array(attention_norm);
    const parly::mlxrt::ArrayPtr& fn = array(ffn_norm);
    const parly::mlxrt::ArrayPtr& ada = array(ada_multiplier);
    // Gathers arrays and shape only; the buffers are bound later, after check_matrix has accepted
    // the arrays.
    auto matrix = [](mlx_array w, mlx_array sc, mlx_array b, int64_t in, int64_t rows, int64_t group) {
      Matrix m;
      m.w = array(w);
      m.scales = array(sc);
      m.biases = array(b);
      m.in = in;
      m.rows = rows;
      m.group = group;
      return m;
    };
    Matrix mq = matrix(wq, q_scales, q_biases, h, q_out_dim, qkv_group_size);
    Matrix mk = matrix(wk, k_scales, k_biases, h, k_out_dim, qkv_group_size);
    Matrix mv = matrix(wv, v_scales, v_biases, h, v_out_dim, qkv_group_size);
    // The output projection runs from the query width back to hidden_dim, which is why q_out_dim
    // had to be divisible by wo_group_size.
    Matrix mo = matrix(wo, wo_scales, wo_biases, q_out_dim, h, wo_group_size);
    Matrix mg = matrix(w_gate, gate_scales, gate_biases, h, f, gate_group_size);
    Matrix mu = matrix(w_up, up_scales, up_biases, h, f, up_group_size);
    Matrix md = matrix(w_down, down_scales, down_biases, f, h, down_group_size);

    const uint64_t e = element_size(c.dtype);
    // Takes elements and compares bytes: 4096 values at offset 1280 with 2-byte elements need
    // 10752 bytes. The offsets are already known to be non-negative; a negative sum would turn
    // into a huge unsigned number.
    auto scratch_fits = [&](int64_t count, int64_t offset) {
      return static_cast<uint64_t>(count + offset) * e <= s.scratch_bytes;
    };
    // Slots lie back to back, hidden_dim elements each, so slot 1 needs room for two vectors: 5120
    // bytes for 1280 elements of 2 bytes.
    auto slot_fits = [&](int32_t slot) {
      return (1 + static_cast<uint64_t>(slot)) * static_cast<uint64_t>(h) * e <= s.hidden_bytes;
    };
    // Every range is checked whichever variant will run, including those that a fused kernel
    // leaves unused, so turning a switch cannot make accepted offsets invalid.
    if (!slot_fits(input_slot) || !slot_fits(output_slot) || !scratch_fits(h, norm_offset) ||
        !scratch_fits(q_out_dim, q_offset) || !scratch_fits(k_out_dim, k_offset) ||
        !scratch_fits(v_out_dim, v_offset) || !scratch_fits(h, wo_offset) || !scratch_fits(f, gate_offset) ||
        !scratch_fits(f, up_offset) || !scratch_fits(f, act_offset) || !scratch_fits(h, down_offset)) {
      fail(kPrefix + " range exceeds buffer");
    }
    if (!vector_ok(s, *an) || !vector_ok(s, *fn) || !vector_ok(s, *ada)) {
      fail(kPrefix + " vector mismatch");
    }
    for (const Matrix* m : {&mq, &mk, &mv, &mo, &mg, &mu, &md}) check_matrix(s, *m);

    // Only a layer with its own command buffer synchronises here. With a shared encoder the stream
    // is merely passed to require_stream.
    if (encoder == nullptr) {
      synchronize(stream);
    } else {
      require_stream(stream);
    }
    const Variants v =
        decide_variants(s, qkv_group_size, wo_group_size, gate_group_size, up_group_size, down_group_size);
    // Binding waits until check_matrix has confirmed that the arrays are evaluated.
    for (Matrix* m : {&mq, &mk, &mv, &mo, &mg, &mu, &md}) {
      m->bw = bind(*m->w);
      m->bs = bind(*m->scales);
      m->bb = bind(*m->biases);
    }
    const BoundArray an_b = bind(*an), fn_b = bind(*fn), ada_b = bind(*ada);

    // Declared outside the branch because target points at own_enc until the layer is fully
    // encoded.
    device::CommandBuffer own_cb;
    device::ComputeEncoder own_enc;
    device::ComputeEncoder* target = encoder;
    if (target == nullptr) {
      own_cb = s.queue.command_buffer();
      auto made = own_cb.compute_encoder();
      if (!made) fail(made.error().message);
      own_enc = std::move(*made);
      target = &own_enc;
    }
    LayerEncoder enc(s, *target, v);

    // 1-2: attention norm, then the query, key and value rows.
    enc.rms_norm(input_slot, an_b, norm_offset, eps);
    if (v.fused_qkv) {
      enc.fused_qkv(norm_offset, mq, mk, mv, q_offset, k_offset, v_offset);
    } else {
      // All three read the same normalised vector, so that scratch range must stay untouched until
      // the last of them.
      enc.matvec_scratch(norm_offset, mq, q_offset);
      enc.matvec_scratch(norm_offset, mk, k_offset);
      enc.matvec_scratch(norm_offset, mv, v_offset);
    }
    // 3: rotary embedding and the cache write. The tables serve every layer of a token encoded
    // after layer 0 into the same encoder; a layer of its own fills them itself.
    if (v.fused_rope_kv) {
      if (v.rope_table && (layer == 0 || encoder == nullptr)) {
        enc.rope_table(rope_offset, rope_base, rope_scale);
      }
      enc.rope_write_kv_fused(q_offset, k_offset, v_offset, layer, write_idx, rope_offset, rope_base, rope_scale);
    } else {
      // Separate steps need this order: the key must be rotated before it is written to the cache.
      // The value is stored without rotation.
      enc.rope(q_offset, n_heads, rope_offset, rope_base, rope_scale);
      enc.rope(k_offset, n_kv_heads, rope_offset, rope_base, rope_scale);
      enc.write_kv(k_offset, layer, false, write_idx);
      enc.write_kv(v_offset, layer, true, write_idx);
    }
    // 4: attention over the cache; a full cache is a ring whose oldest entry follows the one
    // just written.
    const int32_t kv_start = seq_len == c.max_tokens ? (write_idx + 1) % c.max_tokens : 0;
    // The query range serves twice: attention takes the query from q_offset, and the output
    // projection below reads its input from there.
    enc.attention(q_offset, layer, seq_len, attn_scale, kv_start);
    // 5: output projection and the first residual. The fused kernel walks whole 1024-element
    // blocks of the query width, so it runs only where that width allows it.
    if (v.fused_residual && nk::q4_group64_fits(mo.in, mo.group)) {
      enc.matvec_residual(q_offset, mo, input_slot, output_slot);
    } else {
      enc.matvec_scratch(q_offset, mo, wo_offset);
      enc.residual(input_slot, wo_offset, output_slot);
    }
    // 6: feed-forward norm with the ada factor.
    if (v.fused_ffn_rms_ada) {
      // Reads the output slot, so the first residual must already be in it. The result replaces
      // the attention norm in scratch, whose last readers were the query, key and value
      // projections.
      enc.rms_norm_mul(output_slot, fn_b, ada_b, norm_offset, eps);
    } else {
      enc.rms_norm(output_slot, fn_b, norm_offset, eps);
      enc.ada_multiply(norm_offset, ada_b);
    }
    // 7: gate, up and the SiLU product.
    if (v.fused_gate_up) {
      enc.gate_up_silu(norm_offset, mg, mu, act_offset);
    } else {
      // Gate and up go to separate ranges because silu_mul needs both at once.
      enc.matvec_scratch(norm_offset, mg, gate_offset);
      enc.matvec_scratch(norm_offset, mu, up_offset);
      enc.silu_mul(gate_offset, up_offset, act_offset);
    }
    // 8: down projection and the second residual.
    if (v.fused_residual) {
      // No width test is needed here: this matrix reads ffn_dim elements, and decide_variants sets
      // fused_residual only after q4_group64_fits accepted that width.
      enc.matvec_residual(act_offset, md, output_slot, output_slot);
    } else {
      enc.matvec_scratch(act_offset, md, down_offset);
      // Adds onto the output slot in place, which already holds the input plus the attention
      // result.
      enc.residual(output_slot, down_offset, output_slot);
    }
    // A caller's encoder is left open, neither ended nor committed, so more layers can follow in
    // it.
    if (encoder == nullptr) {
      own_enc.end_encoding();
      commit(own_cb, wait);
    }
  });
}

}  // namespace parly::shim

extern "C" int32_t mlx_parly_decoder_session_layer_fused(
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
    float attn_scale, mlx_stream stream) {
  // Passes true for wait and no encoder, so the layer gets its own command buffer, and its output
  // slot and cache entry are complete when a successful call returns.
  return shim::layer_fused_impl(
      session, attention_norm, ffn_norm, ada_multiplier, input_slot, output_slot, eps, norm_offset, wq, q_scales,
      q_biases, q_out_dim, q_offset, wk, k_scales, k_biases, k_out_dim, k_offset, wv, v_scales, v_biases, v_out_dim,
      v_offset, qkv_group_size, wo, wo_scales, wo_biases, wo_group_size, wo_offset, w_gate, gate_scales, gate_biases,
      w_up, up_scales, up_biases, w_down, down_scales, down_biases, gate_group_size, up_group_size, down_group_size,
      gate_offset, up_offset, act_offset, down_offset, layer, seq_len, write_idx, n_heads, n_kv_heads, head_dim,
      rope_offset, rope_base, rope_scale, attn_scale, stream, true, nullptr);
}
