// Decoder layer stages of the native decoder session: checks first (a failing check leaves the
// session untouched), then one command buffer of catalogue kernels, committed and waited for, so
// the next stage sees this one's hidden slot, scratch and cache.
#include <algorithm>
#include <string>
#include <utility>

#include "mlx/c/parly/decoder_stages.h"
#include "shim/session_encoder.h"
#include "shim/shim_internal.h"

using parly::shim::BoundArray;
using parly::shim::fail;
namespace shim = parly::shim;

namespace {

// Runs the parts of a decoder layer as separate C calls that hand data to each other through the
// session's two hidden slots, its scratch buffer and its key/value cache. Each call resolves its
// arrays, tests them against the session's config and buffer sizes, synchronizes the stream, then
// encodes through a StageEncoder and ends with finish(). Attention goes either as a prep call
// followed by the wo residual call, which must get the same layer and q_offset because it reads
// what the first left there, or as one fused call. Both feed-forward calls end in encode_ffn and
// differ in where its input comes from.
constexpr int32_t kFloat16 = 9;

using ArrayRef = const parly::mlxrt::ArrayPtr&;

// Every dtype code other than kFloat16 counts as float32 here, so the array checks compare against
// one of just two types.
mlx_dtype session_dtype(const mlx_parly_decoder_session& s) {
  return s.config.dtype == kFloat16 ? MLX_FLOAT16 : MLX_FLOAT32;
}

// The hidden buffer is used as two slots. This must pass before slot_fits, which casts the slot to
// unsigned and would turn a negative one into a huge number.
bool slot_ok(int32_t slot) {
  return slot == 0 || slot == 1;
}

// Bytes of hidden slot `slot` end within the hidden buffer.
bool slot_fits(const mlx_parly_decoder_session& s, int32_t slot) {
  // The end of the slot is compared, not its start: slot 1 with hidden_dim 1280 and 2-byte
  // elements needs (1 + 1) * 1280 * 2 = 5120 bytes. Widening each factor first keeps the product
  // out of 32-bit arithmetic.
  const uint64_t e = shim::element_size(s.config.dtype);
  return (static_cast<uint64_t>(slot) + 1) * static_cast<uint64_t>(s.config.hidden_dim) * e <= s.hidden_bytes;
}

// `count` scratch elements from `offset` end within the scratch buffer (both not negative).
bool scratch_fits(const mlx_parly_decoder_session& s, int64_t offset, int64_t count) {
  // Offsets count elements, not bytes, and are scaled only here. The callers' int32 offsets arrive
  // widened to int64, so the sum cannot wrap. A range ending exactly at the buffer's end passes:
  // offset 100 and count 28 with 2-byte elements need 256 bytes.
  const uint64_t e = shim::element_size(s.config.dtype);
  return static_cast<uint64_t>(offset + count) * e <= s.scratch_bytes;
}

// A 4-bit projection: its arrays (resolved) and shape.
struct Projection {
  // The matrix maps `in` inputs to `rows` outputs, and each run of `group` inputs in a row has one
  // scale and one bias. The default group of 1 keeps the division in check_projection defined.
  parly::mlxrt::ArrayPtr w, scales, biases;
  int64_t rows = 0;
  int64_t in = 0;
  int64_t group = 1;
};

// Rows come before inputs, and both are plain integers, so a swap compiles. Gate and up pass
// (ffn_dim, hidden_dim), while down passes (hidden_dim, ffn_dim).
Projection projection(mlx_array w, mlx_array scales, mlx_array biases, int64_t rows, int64_t in, int64_t group) {
  return {shim::array(w), shim::array(scales), shim::array(biases), rows, in, group};
}

// The checks every stage applies to a projection, with the stage's message prefix.
void check_projection(const mlx_parly_decoder_session& s, const Projection& p, const std::string& prefix) {
  // The dtype is tested before the sizes because the word count below is in 32-bit units and means
  // nothing for another element type.
  if (p.w->dtype != MLX_UINT32) fail(prefix + " requires uint32 packed weights");
  const mlx_dtype dt = session_dtype(s);
  if (p.scales->dtype != dt || p.biases->dtype != dt) fail(prefix + " dtype mismatch");
  // The kernels are given a buffer, an offset and a shape but no strides, so a transposed or
  // otherwise strided view would be read in the wrong order.
  if (!p.w->is_row_contiguous() || !p.scales->is_row_contiguous() || !p.biases->is_row_contiguous()) {
    fail(prefix + " requires row-contiguous arrays");
  }
  const auto rows = static_cast<uint64_t>(p.rows);
  // Two 4-bit values share a byte, a row with an odd input count is rounded up to a whole byte,
  // and the total is rounded up to whole 32-bit words. With 3 rows of 5 inputs, each row takes 3
  // bytes, so 9 bytes need (9 + 3) / 4 = 3 words.
  const uint64_t words = (rows * ((static_cast<uint64_t>(p.in) + 1) / 2) + 3) / 4;
  // One scale and one bias per group per row: 8 rows of 128 inputs in groups of 64 need 8 * 2 = 16
  // of each. The division is exact only because callers have already refused an input count that
  // is not a multiple of the group.
  const uint64_t params = rows * static_cast<uint64_t>(p.in / p.group);
  // Larger arrays are accepted, since only the leading elements that the shape calls for have to
  // exist.
  if (p.w->size() < words || p.scales->size() < params || p.biases->size() < params) {
    fail(prefix + " array size mismatch");
  }
  // Nothing in these stages evaluates an array, so the caller must have done so before binding can
  // find real data.
  if (!shim::is_evaluated(*p.w) || !shim::is_evaluated(*p.scales) || !shim::is_evaluated(*p.biases)) {
    fail(prefix + " requires evaluated buffers");
  }
}

// A vector argument (norm weight, multiplier, input): session dtype, row-contiguous, at least
// `count` elements, evaluated.
bool vector_ok(const mlx_parly_decoder_session& s, const parly::mlxrt::ArrayImpl& a, int64_t count) {
  // The answer is a plain bool so that each stage can word its own message. Extra elements are
  // allowed, missing ones are not.
  return a.dtype == session_dtype(s) && a.is_row_contiguous() && a.size() >= static_cast<uint64_t>(count) &&
         shim::is_evaluated(a);
}

// The projection's arrays bound for encoding.
shim::BoundMatrix bound(const Projection& p) {
  // The order changes here: inputs go before rows, the reverse of Projection. Both are integers,
  // so putting them back in Projection's order would compile and transpose the shape the kernels
  // see.
  return {shim::bind(*p.w), shim::bind(*p.scales), shim::bind(*p.biases), p.in, p.rows, p.group};
}

// The command buffer and encoder a stage owns, made before the encodings that use them.
struct StageBuffer {
  // The encoder comes from the command buffer, so cb_ has to be initialized first, which its place
  // before enc_ in the class ensures. If no encoder can be made, the constructor fails and no
  // stage work gets encoded.
  explicit StageBuffer(mlx_parly_decoder_session& s) : cb_(s.queue.command_buffer()) {
    auto enc = cb_.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc_ = std::move(*enc);
  }
  device::CommandBuffer cb_;
  device::ComputeEncoder enc_;
};

// Kernel variants of a stage: float16 sessions take the 64-wide matvec wherever it fits. The
// softmax switch is read at every stage, so a change applies to the next one.
shim::EncoderVariants stage_variants(const mlx_parly_decoder_session& s) {
  shim::EncoderVariants v;
  // The half-precision kernels and the 64-wide matvec go together: a float32 session gets neither.
  v.half = s.config.dtype == kFloat16;
  v.group64 = v.half;
  // The && stops at v.half, so a float32 session has this off and does not consult the environment
  // variable at all.
  v.parallel_softmax = v.half && shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX", true);
  return v;
}

// One command buffer of a stage, committed and waited for by finish().
class StageEncoder : private StageBuffer, public shim::SessionEncoder {
 public:
  // Bases are built in the order they are listed, so StageBuffer has a live encoder by the time
  // SessionEncoder receives it. Listing them the other way round would pass an encoder that does
  // not exist yet.
  explicit StageEncoder(mlx_parly_decoder_session& s)
      : StageBuffer(s), SessionEncoder(s, StageBuffer::enc_, stage_variants(s)) {}

  void finish() {
    // Encoding has to end before the buffer is committed, as Metal requires. The true passed to
    // commit asks it to wait, which lets the following stage, or the host, use the results
    // straight away.
    StageBuffer::enc_.end_encoding();
    shim::commit(cb_, true);
  }
};

// The shared body of the feed-forward stages after their checks: gate, up, SiLU product, down
// and the residual, with x already bound.
void encode_ffn(StageEncoder& enc, const device::Buffer& x, std::size_t x_at, const Projection& gate,
                const Projection& up, const Projection& down, int32_t gate_offset, int32_t up_offset,
                int32_t act_offset, int32_t down_offset, int32_t input_slot, int32_t output_slot) {
  // Gate and up both read x, so the gate output must not land on x when x itself lies in scratch,
  // and the two outputs need ranges of their own until the product has been taken.
  enc.matvec(x, x_at, bound(gate), gate_offset);
  enc.matvec(x, x_at, bound(up), up_offset);
  // Gate and up each hold ffn_dim elements and are combined element by element into act, which is
  // then the input of the down projection.
  enc.silu_mul(gate_offset, up_offset, act_offset);
  // Down brings ffn_dim back to hidden_dim, which gives its output the same length as the hidden
  // slot it is combined with next.
  enc.matvec_scratch(act_offset, bound(down), down_offset);
  enc.residual(input_slot, down_offset, output_slot);
}

// Attention preparation shared by the split and fused attention stages: rms norm, Q, K, V,
// rope of Q and K, cache writes.
struct PrepArgs {
  // The struct is filled by position at both call sites, and several neighbouring fields share a
  // type, so a reordered field would compile and carry the wrong value.
  BoundArray norm;
  int32_t input_slot, norm_offset;
  // Borrowed pointers to the calling stage's local projections, used only while encode_prep runs.
  const Projection *q, *k, *v;
  int32_t q_offset, k_offset, v_offset;
  float eps, rope_base, rope_scale;
  int32_t layer, write_idx, rope_offset;
};

void encode_prep(StageEncoder& enc, const mlx_parly_decoder_session& s, const PrepArgs& a) {
  // The normalized vector in scratch feeds all three projections, so none of the Q and K outputs
  // may overlap norm_offset before V has been encoded.
  enc.rms_norm(a.input_slot, a.norm, a.norm_offset, a.eps);
  enc.matvec_scratch(a.norm_offset, bound(*a.q), a.q_offset);
  enc.matvec_scratch(a.norm_offset, bound(*a.k), a.k_offset);
  enc.matvec_scratch(a.norm_offset, bound(*a.v), a.v_offset);
  // Only Q and K are rotated, each split by its own head count, as there may be fewer key/value
  // heads than query heads. Both use the same rope_offset so that their positions agree.
  enc.rope(a.q_offset, s.config.n_heads, a.rope_offset, a.rope_base, a.rope_scale);
  enc.rope(a.k_offset, s.config.n_kv_heads, a.rope_offset, a.rope_base, a.rope_scale);
  // K is stored after its rotation, so cached keys already carry their position and are not
  // rotated again when later tokens read them. The bool picks the half of the cache: false for
  // keys, true for values.
  enc.write_kv(a.k_offset, a.layer, false, a.write_idx);
  enc.write_kv(a.v_offset, a.layer, true, a.write_idx);
}

// The caller repeats the head layout on each call, and it must equal the one the session was
// configured with, since the scratch and cache are addressed by it.
bool heads_match(const mlx_parly_decoder_session& s, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim) {
  return n_heads == s.config.n_heads && n_kv_heads == s.config.n_kv_heads && head_dim == s.config.head_dim;
}

}  // namespace

extern "C" int32_t mlx_parly_decoder_session_rms_norm_hidden(mlx_parly_decoder_session* session, mlx_array weight,
                                                             int32_t slot, float eps, int32_t norm_offset,
                                                             mlx_stream stream) {
  // Every check reports through fail, which must not return: the lines after a check rely on it
  // having passed, as with the null session here. The status handed back to C is whatever guarded
  // makes of the outcome.
  return shim::guarded([&] {
    if (session == nullptr) fail("native decoder session hidden rms norm received null session");
    const mlx_parly_decoder_session& s = *session;
    // The signs are settled before the range checks, which work in unsigned arithmetic.
    if (!slot_ok(slot) || norm_offset < 0) {
      fail("invalid native decoder session hidden rms norm dimensions");
    }
    ArrayRef w = shim::array(weight);
    // The slot is read and the scratch range written, both hidden_dim elements long.
    if (!slot_fits(s, slot) || !scratch_fits(s, norm_offset, s.config.hidden_dim)) {
      fail("native decoder session hidden rms norm range exceeds buffer");
    }
    if (w->dtype != session_dtype(s)) fail("native decoder session hidden rms norm dtype mismatch");
    if (!w->is_row_contiguous()) {
      fail("native decoder session hidden rms norm requires row-contiguous weight");
    }
    if (w->size() < static_cast<uint64_t>(s.config.hidden_dim)) {
      fail("native decoder session hidden rms norm weight size mismatch");
    }
    if (!shim::is_evaluated(*w)) {
      fail("native decoder session hidden rms norm requires evaluated weight");
    }
    // Placed after the last check, so a refused call returns without touching the stream, and
    // before any encoding starts.
    shim::synchronize(stream);
    StageEncoder enc(*session);
    enc.rms_norm(slot, shim::bind(*w), norm_offset, eps);
    enc.finish();
  });
}

extern "C" int32_t mlx_parly_decoder_session_rms_qkv_rope_write_kv(
    mlx_parly_decoder_session* session, mlx_array attention_norm, int32_t input_slot, int32_t norm_offset, mlx_array wq,
    mlx_array q_scales, mlx_array q_biases, int32_t q_rows, float eps, float rope_base, float rope_scale,
    int32_t q_offset, mlx_array wk, mlx_array k_scales, mlx_array k_biases, int32_t k_rows, int32_t k_offset,
    mlx_array wv, mlx_array v_scales, mlx_array v_biases, int32_t v_rows, int32_t v_offset, int32_t group_size,
    int32_t layer, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
    mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session attention prep";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    // rope_base written as !(x > 0) so a NaN base is refused too.
    if (group_size < 1 || !slot_ok(input_slot) || h < 1 || h % group_size != 0 || norm_offset < 0 || q_offset < 0 ||
        k_offset < 0 || v_offset < 0 || layer < 0 || write_idx < 0 || layer >= s.config.n_layers ||
        write_idx >= s.config.max_tokens || !heads_match(s, n_heads, n_kv_heads, head_dim) || head_dim < 1 ||
        head_dim % 2 != 0 || q_rows != n_heads * head_dim || k_rows != n_kv_heads * head_dim || v_rows != k_rows ||
        !(rope_base > 0.0f)) {
      fail("invalid " + prefix + " dimensions");
    }
    ArrayRef norm = shim::array(attention_norm);
    const Projection q = projection(wq, q_scales, q_biases, q_rows, h, group_size);
    const Projection k = projection(wk, k_scales, k_biases, k_rows, h, group_size);
    const Projection v = projection(wv, v_scales, v_biases, v_rows, h, group_size);
    if (!slot_fits(s, input_slot) || !scratch_fits(s, norm_offset, h)) {
      fail(prefix + " rms range exceeds buffer");
    }
    if (!vector_ok(s, *norm, h)) fail(prefix + " weight mismatch");
    // Pairing each projection with its offset keeps the range test tied to the right row count, as
    // Q may have more rows than K and V.
    const std::pair<const Projection*, int32_t> outputs[] = {{&q, q_offset}, {&k, k_offset}, {&v, v_offset}};
    for (const auto& [p, offset] : outputs) {
      if (!scratch_fits(s, offset, p->rows)) fail(prefix + " output range exceeds buffer");
      check_projection(s, *p, prefix);
    }
    shim::synchronize(stream);
    StageEncoder enc(*session);
    // This stage leaves rotated Q at q_offset and the new K and V in the cache. The hidden slots
    // are not written, so input_slot still holds the value the residual needs later.
    encode_prep(enc, s,
                PrepArgs{shim::bind(*norm), input_slot, norm_offset, &q, &k, &v, q_offset, k_offset, v_offset, eps,
                         rope_base, rope_scale, layer, write_idx, rope_offset});
    enc.finish();
  });
}

extern "C" int32_t mlx_parly_decoder_session_attention_wo_residual(
    mlx_parly_decoder_session* session, int32_t q_offset, int32_t layer, int32_t seq_len, mlx_array wo,
    mlx_array wo_scales, mlx_array wo_biases, float attention_scale, int32_t wo_in_dim, int32_t wo_rows,
    int32_t wo_group_size, int32_t wo_offset, int32_t input_slot, int32_t output_slot, int32_t n_heads,
    int32_t n_kv_heads, int32_t head_dim, mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session attention wo residual";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    // seq_len counts cached entries and may equal max_tokens, whereas layer is an index and must
    // stay below n_layers. The head product is taken in 64 bits so it cannot wrap into a false
    // match with wo_in_dim.
    if (q_offset < 0 || layer < 0 || wo_offset < 0 || seq_len < 1 || seq_len > s.config.max_tokens ||
        layer >= s.config.n_layers || !heads_match(s, n_heads, n_kv_heads, head_dim) ||
        static_cast<int64_t>(wo_in_dim) != static_cast<int64_t>(head_dim) * n_heads || wo_group_size < 1 ||
        wo_in_dim % wo_group_size != 0 || wo_rows != h || !slot_ok(input_slot) || !slot_ok(output_slot)) {
      fail("invalid " + prefix + " dimensions");
    }
    const Projection o = projection(wo, wo_scales, wo_biases, wo_rows, wo_in_dim, wo_group_size);
    // The range at q_offset is as long as all the query heads together, n_heads * head_dim, which
    // is also the input width of wo.
    if (!scratch_fits(s, q_offset, static_cast<int64_t>(n_heads) * head_dim) || !scratch_fits(s, wo_offset, h) ||
        !slot_fits(s, input_slot) || !slot_fits(s, output_slot)) {
      fail(prefix + " range exceeds buffer");
    }
    check_projection(s, o, prefix);
    shim::synchronize(stream);
    StageEncoder enc(*session);
    // Needs the prep stage to have run for this layer, as Q comes from scratch and K and V from
    // the cache.
    enc.attention(q_offset, layer, seq_len, attention_scale, 0);
    // The input is read at q_offset because the attention result takes the place of Q there, so Q
    // is gone once this stage has run.
    enc.matvec_scratch(q_offset, bound(o), wo_offset);
    enc.residual(input_slot, wo_offset, output_slot);
    enc.finish();
  });
}

extern "C" int32_t mlx_parly_decoder_session_attention_layer_fused(
    mlx_parly_decoder_session* session, mlx_array attention_norm, int32_t input_slot, int32_t norm_offset, mlx_array wq,
    mlx_array q_scales, mlx_array q_biases, int32_t q_rows, float eps, float rope_base, float rope_scale,
    float attention_scale, int32_t q_offset, mlx_array wk, mlx_array k_scales, mlx_array k_biases, int32_t k_rows,
    int32_t k_offset, mlx_array wv, mlx_array v_scales, mlx_array v_biases, int32_t v_rows, int32_t v_offset,
    int32_t qkv_group_size, mlx_array wo, mlx_array wo_scales, mlx_array wo_biases, int32_t wo_group_size,
    int32_t wo_offset, int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_offset, int32_t output_slot, mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session attention layer fused";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    const int32_t max_tokens = s.config.max_tokens;
    // Both group sizes are tested before they are used as divisors. The wo group must divide
    // q_rows, not hidden_dim, because wo takes the joined heads as its input.
    if (qkv_group_size < 1 || wo_group_size < 1 || !slot_ok(input_slot) || !slot_ok(output_slot) || h < 1 ||
        h % qkv_group_size != 0 || norm_offset < 0 || q_offset < 0 || k_offset < 0 || v_offset < 0 || wo_offset < 0 ||
        layer < 0 || q_rows % wo_group_size != 0 || seq_len < 1 || seq_len > max_tokens || layer >= s.config.n_layers ||
        write_idx < 0 || write_idx >= max_tokens || !heads_match(s, n_heads, n_kv_heads, head_dim) || head_dim < 1 ||
        head_dim % 2 != 0 || q_rows != head_dim * n_heads || k_rows != n_kv_heads * head_dim || v_rows != k_rows ||
        !(rope_base > 0.0f)) {
      fail("invalid " + prefix + " dimensions");
    }
    ArrayRef norm = shim::array(attention_norm);
    const Projection q = projection(wq, q_scales, q_biases, q_rows, h, qkv_group_size);
    const Projection k = projection(wk, k_scales, k_biases, k_rows, h, qkv_group_size);
    const Projection v = projection(wv, v_scales, v_biases, v_rows, h, qkv_group_size);
    // The shape is turned round compared with Q: hidden_dim rows over q_rows inputs, which brings
    // the joined heads back to the width of a hidden slot.
    const Projection o = projection(wo, wo_scales, wo_biases, h, q_rows, wo_group_size);
    if (!slot_fits(s, input_slot) || !slot_fits(s, output_slot) || !scratch_fits(s, norm_offset, h) ||
        !scratch_fits(s, wo_offset, h)) {
      fail(prefix + " hidden range exceeds buffer");
    }
    // V is tested with k_rows, which is sound because the dimension check has already required
    // v_rows to equal k_rows.
    if (!scratch_fits(s, q_offset, q_rows) || !scratch_fits(s, k_offset, k_rows) ||
        !scratch_fits(s, v_offset, k_rows)) {
      fail(prefix + " qkv range exceeds buffer");
    }
    if (!vector_ok(s, *norm, h)) fail(prefix + " weight mismatch");
    for (const Projection* p : {&q, &k, &v, &o}) check_projection(s, *p, prefix);
    // A full cache is a ring: its oldest entry follows the one just written.
    const int32_t kv_start = seq_len >= max_tokens ? (write_idx + 1) % max_tokens : 0;
    shim::synchronize(stream);
    StageEncoder enc(*session);
    // The prep must be encoded before the attention, which reads the K and V entries written here
    // for the current token as well as the older ones.
    encode_prep(enc, s,
                PrepArgs{shim::bind(*norm), input_slot, norm_offset, &q, &k, &v, q_offset, k_offset, v_offset, eps,
                         rope_base, rope_scale, layer, write_idx, rope_offset});
    enc.attention(q_offset, layer, seq_len, attention_scale, kv_start);
    enc.matvec_scratch(q_offset, bound(o), wo_offset);
    enc.residual(input_slot, wo_offset, output_slot);
    enc.finish();
  });
}

namespace {

// Dimension and range checks both feed-forward stages share (after their own first checks).
bool ffn_dims_ok(const mlx_parly_decoder_session& s, int32_t gate_group, int32_t up_group, int32_t down_group,
                 int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t input_slot,
                 int32_t output_slot) {
  const int32_t h = s.config.hidden_dim;
  const int32_t f = s.config.ffn_dim;
  // Gate and up take hidden_dim inputs and down takes ffn_dim, hence the different dividends. The
  // positive tests stand before the remainders, so a zero group is refused instead of dividing by
  // zero.
  return gate_group > 0 && up_group > 0 && down_group > 0 && h % gate_group == 0 && h % up_group == 0 &&
         f % down_group == 0 && slot_ok(input_slot) && slot_ok(output_slot) && gate_offset >= 0 && up_offset >= 0 &&
         act_offset >= 0 && down_offset >= 0;
}

bool ffn_ranges_ok(const mlx_parly_decoder_session& s, int32_t gate_offset, int32_t up_offset, int32_t act_offset,
                   int32_t down_offset, int32_t input_slot, int32_t output_slot) {
  const int32_t f = s.config.ffn_dim;
  // Gate, up and act are ffn_dim long, while the down output is only hidden_dim long. Call this
  // after ffn_dims_ok, which rules out the negative offsets and bad slots that these unsigned
  // comparisons cannot judge.
  return scratch_fits(s, gate_offset, f) && scratch_fits(s, up_offset, f) && scratch_fits(s, act_offset, f) &&
         scratch_fits(s, down_offset, s.config.hidden_dim) && slot_fits(s, input_slot) && slot_fits(s, output_slot);
}

}  // namespace

extern "C" int32_t mlx_parly_decoder_session_ffn_gate_up_down_residual(
    mlx_parly_decoder_session* session, mlx_array x, mlx_array w_gate, mlx_array gate_scales, mlx_array gate_biases,
    mlx_array w_up, mlx_array up_scales, mlx_array up_biases, mlx_array w_down, mlx_array down_scales,
    mlx_array down_biases, int32_t gate_group_size, int32_t up_group_size, int32_t down_group_size, int32_t gate_offset,
    int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t input_slot, int32_t output_slot,
    mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session ffn fused";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    const int32_t f = s.config.ffn_dim;
    if (!ffn_dims_ok(s, gate_group_size, up_group_size, down_group_size, gate_offset, up_offset, act_offset,
                     down_offset, input_slot, output_slot)) {
      fail("invalid " + prefix + " dimensions");
    }
    ArrayRef xa = shim::array(x);
    // With hidden_dim 1280, ffn_dim 8192 and groups of 64, gate needs 8192 * 640 / 4 = 1310720
    // weight words and 8192 * 20 = 163840 scales.
    const Projection gate = projection(w_gate, gate_scales, gate_biases, f, h, gate_group_size);
    const Projection up = projection(w_up, up_scales, up_biases, f, h, up_group_size);
    const Projection down = projection(w_down, down_scales, down_biases, h, f, down_group_size);
    if (!ffn_ranges_ok(s, gate_offset, up_offset, act_offset, down_offset, input_slot, output_slot)) {
      fail(prefix + " range exceeds buffer");
    }
    if (!vector_ok(s, *xa, h)) fail(prefix + " input mismatch");
    for (const Projection* p : {&gate, &up, &down}) check_projection(s, *p, prefix);
    shim::synchronize(stream);
    const BoundArray xb = shim::bind(*xa);
    StageEncoder enc(*session);
    // x feeds only the gate and up projections. The residual takes its other operand from
    // input_slot, so the caller must have the matching hidden state there.
    encode_ffn(enc, xb.buffer, xb.offset, gate, up, down, gate_offset, up_offset, act_offset, down_offset, input_slot,
               output_slot);
    enc.finish();
  });
}

extern "C" int32_t mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
    mlx_parly_decoder_session* session, mlx_array ffn_norm, mlx_array ada_multiplier, int32_t input_slot,
    int32_t norm_offset, mlx_array w_gate, mlx_array gate_scales, mlx_array gate_biases, float eps, mlx_array w_up,
    mlx_array up_scales, mlx_array up_biases, mlx_array w_down, mlx_array down_scales, mlx_array down_biases,
    int32_t gate_group_size, int32_t up_group_size, int32_t down_group_size, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t output_slot, mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session ffn rms ada fused";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    const int32_t f = s.config.ffn_dim;
    // norm_offset is tested here because ffn_dims_ok does not take it, and its range is likewise
    // tested apart from ffn_ranges_ok below.
    if (norm_offset < 0 || !ffn_dims_ok(s, gate_group_size, up_group_size, down_group_size, gate_offset, up_offset,
                                        act_offset, down_offset, input_slot, output_slot)) {
      fail("invalid " + prefix + " dimensions");
    }
    ArrayRef norm = shim::array(ffn_norm);
    ArrayRef ada = shim::array(ada_multiplier);
    const Projection gate = projection(w_gate, gate_scales, gate_biases, f, h, gate_group_size);
    const Projection up = projection(w_up, up_scales, up_biases, f, h, up_group_size);
    const Projection down = projection(w_down, down_scales, down_biases, h, f, down_group_size);
    if (!scratch_fits(s, norm_offset, h) ||
        !ffn_ranges_ok(s, gate_offset, up_offset, act_offset, down_offset, input_slot, output_slot)) {
      fail(prefix + " range exceeds buffer");
    }
    if (!vector_ok(s, *norm, h)) fail(prefix + " weight mismatch");
    if (!vector_ok(s, *ada, h)) fail(prefix + " multiplier mismatch");
    for (const Projection* p : {&gate, &up, &down}) check_projection(s, *p, prefix);
    shim::synchronize(stream);
    const BoundArray ada_b = shim::bind(*ada);
    StageEncoder enc(*session);
    enc.rms_norm(input_slot, shim::bind(*norm), norm_offset, eps);
    // Scales the normalized vector in place, so it has to come after the norm and before the gate
    // and up projections read the same range.
    enc.ada_multiply(norm_offset, ada_b);
    // The input is the session's own scratch rather than a caller's array; scratch_at gives the
    // position of norm_offset in the form matvec takes. The residual still uses the unnormalized
    // vector in input_slot.
    encode_ffn(enc, session->scratch_buffer, enc.scratch_at(norm_offset), gate, up, down, gate_offset, up_offset,
               act_offset, down_offset, input_slot, output_slot);
    enc.finish();
  });
}
