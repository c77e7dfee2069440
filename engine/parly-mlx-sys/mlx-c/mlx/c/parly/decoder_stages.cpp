// Decoder layer stages of the native decoder session: checks first (a failing check leaves the
// session untouched), then one command buffer of catalogue kernels, committed and waited for, so
// the next stage sees this one's hidden slot, scratch and cache.
#include <algorithm>
#include <string>

#include "mlx/c/parly/decoder_stages.h"
#include "mlx/c/parly/shim_internal.h"
#include "native_kernels/native_kernels.h"

using parly::shim::BoundArray;
using parly::shim::fail;
namespace nk = parly::native_kernels;
namespace shim = parly::shim;

namespace {

// The config's dtype code for half precision. session_dtype and typed treat any other code as
// float32, so a new dtype needs a change in both.
constexpr int32_t kFloat16 = 9;

using ArrayRef = const parly::mlxrt::ArrayPtr&;

// Gives the MLX dtype that scales, biases and vectors must have. The checks compare against it
// because the kernels are chosen by the same config field, and a kernel reads its buffers without
// converting them.
mlx_dtype session_dtype(const mlx_parly_decoder_session& s) {
  return s.config.dtype == kFloat16 ? MLX_FLOAT16 : MLX_FLOAT32;
}

// The hidden buffer is used as two vectors of hidden_dim elements. This test has to come before
// slot_fits, which casts the slot to unsigned.
bool slot_ok(int32_t slot) { return slot == 0 || slot == 1; }

// Bytes of hidden slot `slot` end within the hidden buffer.
bool slot_fits(const mlx_parly_decoder_session& s, int32_t slot) {
  // Widened to 64 bits before multiplying, so large dimensions do not overflow. With hidden_dim
  // 1024 and 2-byte elements, slot 1 needs (1 + 1) * 1024 * 2 = 4096 bytes. A slot of -1 would
  // wrap to 0 needed bytes and pass, hence the earlier slot_ok.
  const uint64_t e = shim::element_size(s.config.dtype);
  return (static_cast<uint64_t>(slot) + 1) * static_cast<uint64_t>(s.config.hidden_dim) * e <=
         s.hidden_bytes;
}

// `count` scratch elements from `offset` end within the scratch buffer (both not negative).
bool scratch_fits(const mlx_parly_decoder_session& s, int64_t offset, int64_t count) {
  // The sum is taken in int64_t, so an int32_t offset near its limit plus a row count cannot
  // overflow. The end is exclusive: offset 1000 with count 24 and 2-byte elements needs 2048
  // bytes, and a buffer of exactly that size is accepted.
  const uint64_t e = shim::element_size(s.config.dtype);
  return static_cast<uint64_t>(offset + count) * e <= s.scratch_bytes;
}

// A 4-bit projection: its arrays (resolved) and shape.
struct Projection {
  parly::mlxrt::ArrayPtr w, scales, biases;
  // Length of the output vector; `in` is the length of the input vector.
  int64_t rows = 0;
  int64_t in = 0;
  // Number of neighbouring input elements that share one scale and one bias. The default of 1
  // keeps in / group a valid division.
  int64_t group = 1;
};

// Only resolves the handles and gathers the shape. The callers first make sure that the group is
// at least 1 and divides the input length, and check_projection then looks at the arrays
// themselves.
Projection projection(mlx_array w, mlx_array scales, mlx_array biases, int64_t rows, int64_t in,
                      int64_t group) {
  return {shim::array(w), shim::array(scales), shim::array(biases), rows, in, group};
}

// The checks every stage applies to a projection, with the stage's message prefix.
void check_projection(const mlx_parly_decoder_session& s, const Projection& p,
                      const std::string& prefix) {
  // The weights stay packed as 32-bit words whatever the session dtype is; only the scales and
  // biases follow that dtype.
  if (p.w->dtype != MLX_UINT32) fail(prefix + " requires uint32 packed weights");
  const mlx_dtype dt = session_dtype(s);
  if (p.scales->dtype != dt || p.biases->dtype != dt) fail(prefix + " dtype mismatch");
  // The kernels receive a buffer, a byte offset and the shape, but no strides, so an array with
  // gaps or a transposed layout would be read in the wrong order.
  if (!p.w->is_row_contiguous() || !p.scales->is_row_contiguous() ||
      !p.biases->is_row_contiguous()) {
    fail(prefix + " requires row-contiguous arrays");
  }
  const auto rows = static_cast<uint64_t>(p.rows);
  // A row takes half a byte per input element, rounded up to a whole byte, and the total is
  // rounded up to whole words. With in = 5 and rows = 3, a row is 3 bytes, the weights are 9 bytes
  // and (9 + 3) / 4 = 3 words are needed.
  const uint64_t words = (rows * ((static_cast<uint64_t>(p.in) + 1) / 2) + 3) / 4;
  // One scale and one bias per group in each row: in = 1024 with group 64 gives 16 per row, so
  // 1024 rows need 16384 of each.
  const uint64_t params = rows * static_cast<uint64_t>(p.in / p.group);
  // These are lower bounds. A larger array passes, and the kernel still works from rows, in and
  // group rather than from the array's size.
  if (p.w->size() < words || p.scales->size() < params || p.biases->size() < params) {
    fail(prefix + " array size mismatch");
  }
  // MLX arrays are lazy, and one that has not been evaluated has no data to bind yet.
  if (!shim::is_evaluated(*p.w) || !shim::is_evaluated(*p.scales) ||
      !shim::is_evaluated(*p.biases)) {
    fail(prefix + " requires evaluated buffers");
  }
}

// A vector argument (norm weight, multiplier, input): session dtype, row-contiguous, at least
// `count` elements, evaluated.
bool vector_ok(const mlx_parly_decoder_session& s, const parly::mlxrt::ArrayImpl& a,
               int64_t count) {
  // A longer vector is accepted, because the kernels take their length from the session config and
  // not from the array. The one bool lets the caller report a single message for the four
  // conditions.
  return a.dtype == session_dtype(s) && a.is_row_contiguous() &&
         a.size() >= static_cast<uint64_t>(count) && shim::is_evaluated(a);
}

// Builds the full kernel name from its base: "rope_scratch" becomes
// mlx_parly_rope_scratch_f16_kernel in a float16 session and mlx_parly_rope_scratch_f32_kernel
// otherwise.
std::string typed(std::string_view base, const mlx_parly_decoder_session& s) {
  return "mlx_parly_" + std::string(base) + (s.config.dtype == kFloat16 ? "_f16" : "_f32") +
         "_kernel";
}

// One command buffer of a stage: the encoder and the session's buffers at element offsets.
class StageEncoder {
 public:
  explicit StageEncoder(mlx_parly_decoder_session& s)
      : s_(s), e_(shim::element_size(s.config.dtype)), cb_(s.queue.command_buffer()) {
    // The encoder can only be opened once cb_ exists, so enc_ is filled in the body and not in the
    // initializer list. If opening fails, fail is called before any kernel has been recorded.
    auto enc = cb_.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc_ = std::move(*enc);
  }

  // Byte offset of a hidden slot. With hidden_dim 1024 and 2-byte elements, slot 0 starts at 0 and
  // slot 1 at 2048.
  std::size_t hidden_at(int32_t slot) const {
    return static_cast<std::size_t>(slot) * static_cast<std::size_t>(s_.config.hidden_dim) * e_;
  }
  // Turns an element offset into a byte offset. The entry points take scratch offsets in elements,
  // while set_buffer is given bytes, so scratch offsets pass through here once and only once.
  std::size_t scratch_at(int64_t offset) const { return static_cast<std::size_t>(offset) * e_; }
  // Byte offset of the key (value false) or value block of a layer in the cache.
  std::size_t cache_block(int32_t layer, bool value) const {
    const mlx_parly_decoder_session_config& c = s_.config;
    // One block has room for max_tokens rows of every key/value head of a layer. The factors are
    // widened first so that the product is not computed in 32 bits.
    const std::size_t block = static_cast<std::size_t>(c.n_kv_heads) *
                              static_cast<std::size_t>(c.max_tokens) *
                              static_cast<std::size_t>(c.head_dim) * e_;
    // Blocks alternate key and value by layer: layer 0 owns blocks 0 and 1, and layer 3 has its
    // keys in block 6 and its values in block 7.
    return (2 * static_cast<std::size_t>(layer) + (value ? 1 : 0)) * block;
  }

  // Normalises a hidden slot into scratch at norm_offset. The result goes to a separate buffer, so
  // the slot keeps the unnormalised vector that residual adds back at the end of the stage.
  void rms_norm(const BoundArray& weight, int32_t slot, int64_t norm_offset, float eps) {
    const device::Kernel k = kernel(nk::kRmsNormLibrary, "rms_norm");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.hidden_buffer, hidden_at(slot), 0);
    enc_.set_buffer(weight.buffer, weight.offset, 1);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(norm_offset), 2);
    enc_.set_value<int32_t>(s_.config.hidden_dim, 3);
    enc_.set_value<float>(eps, 4);
    shim::dispatch_single_group(enc_, k, 1);
  }

  // out (scratch at out_offset) = projection of x; the group-64 kernel only where it fits.
  void matvec(const device::Buffer& x, std::size_t x_offset, const Projection& p,
              int64_t out_offset) {
    // The wide kernel is considered for float16 only, and q4_group64_fits decides from the input
    // length and group. Both kernels get the same bindings below, so the choice changes nothing
    // but the name.
    const bool wide = s_.config.dtype == kFloat16 && nk::q4_group64_fits(p.in, p.group);
    const device::Kernel k = kernel(nk::kQ4Library, wide ? "q4_affine_matvec64" : "q4_affine_matvec");
    // Each array is bound with its own offset, since it may start inside a larger buffer.
    const BoundArray bound[3] = {shim::bind(*p.w), shim::bind(*p.scales), shim::bind(*p.biases)};
    enc_.set_kernel(k);
    // x_offset is already in bytes, because x may be an outside array, while out_offset is in
    // elements and is converted by scratch_at. Mixing the two units would read or write the wrong
    // place.
    enc_.set_buffer(x, x_offset, 0);
    // Weights, scales and biases land at indices 1, 2 and 3, between the input at 0 and the output
    // at 4.
    for (uint32_t i = 0; i < 3; ++i) enc_.set_buffer(bound[i].buffer, bound[i].offset, 1 + i);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(out_offset), 4);
    enc_.set_value<int32_t>(static_cast<int32_t>(p.in), 5);
    enc_.set_value<int32_t>(static_cast<int32_t>(p.rows), 6);
    enc_.set_value<int32_t>(static_cast<int32_t>(p.group), 7);
    shim::dispatch_rows(enc_, k, static_cast<uint64_t>(p.rows));
  }
  // Form of matvec for an input that lies in scratch: here both offsets are in elements, and the
  // input's is converted before it is passed on.
  void matvec_scratch(int64_t x_offset, const Projection& p, int64_t out_offset) {
    matvec(s_.scratch_buffer, scratch_at(x_offset), p, out_offset);
  }

  // Rotates heads * head_dim elements in place, so the vector at `offset` is replaced by its
  // rotated form. The two bindings below name the same range as input and output.
  void rope(int64_t offset, int32_t heads, int32_t head_dim, int32_t rope_offset, float base,
            float scale) {
    const device::Kernel k = kernel(nk::kRopeScratchLibrary, "rope_scratch");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(offset), 0);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(offset), 1);
    enc_.set_value<int32_t>(heads, 2);
    enc_.set_value<int32_t>(head_dim, 3);
    enc_.set_value<int32_t>(rope_offset, 4);
    enc_.set_value<float>(base, 5);
    enc_.set_value<float>(scale, 6);
    // One grid point handles a pair of elements: 8 heads of 64 give 8 * 32 = 256 points. An odd
    // head_dim would leave an element without a partner, which is why the stages refuse it.
    shim::dispatch_grid(enc_, k, static_cast<uint64_t>(heads) * static_cast<uint64_t>(head_dim / 2));
  }

  // Copies one token's keys or values from scratch to the cache. The whole block is bound from its
  // start and write_idx selects the row, so write_idx must be below max_tokens; the entry points
  // check that.
  void write_kv(int64_t src_offset, int32_t layer, bool value, int32_t write_idx) {
    const mlx_parly_decoder_session_config& c = s_.config;
    const device::Kernel k = kernel(nk::kWriteKvLibrary, "write_kv");
    enc_.set_kernel(k);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(src_offset), 0);
    enc_.set_buffer(s_.kv_cache, cache_block(layer, value), 1);
    enc_.set_value<int32_t>(c.n_kv_heads, 2);
    enc_.set_value<int32_t>(c.head_dim, 3);
    enc_.set_value<int32_t>(c.max_tokens, 4);
    enc_.set_value<int32_t>(write_idx, 5);
    shim::dispatch_grid(enc_, k,
                        static_cast<uint64_t>(c.n_kv_heads) * static_cast<uint64_t>(c.head_dim));
  }

  // Attention in place of the query rows at q_offset.
  void attention(int64_t q_offset, int32_t layer, int32_t seq_len, float scale,
                 int32_t kv_start_idx) {
    const mlx_parly_decoder_session_config& c = s_.config;
    // Read at every call, so a switch change applies to the next stage.
    const bool parallel =
        c.dtype == kFloat16 &&
        shim::env_flag("PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX", true);
    // The names are spelled out here because the parallel softmax variant does not fit the pattern
    // built by typed. A float32 session has one variant, and the switch is not read for it.
    const char* name = c.dtype != kFloat16 ? "mlx_parly_attention_scratch_f32_kernel"
                       : parallel ? "mlx_parly_attention_scratch_f16_parallel_softmax_kernel"
                                  : "mlx_parly_attention_scratch_f16_kernel";
    const device::Kernel k = shim::kernel(shim::library(nk::kAttentionScratchLibrary), name);
    // Number of threads that work together on one head, used both for the threadgroup size and for
    // the memory length below.
    const uint64_t t = shim::head_threads(k, c.head_dim);
    enc_.set_kernel(k);
    enc_.set_buffer(s_.scratch_buffer, scratch_at(q_offset), 0);
    enc_.set_buffer(s_.kv_cache, cache_block(layer, false), 1);
    enc_.set_buffer(s_.kv_cache, cache_block(layer, true), 2);
    // The same range as index 0: the output replaces the query rows, so the following projection
    // reads from q_offset too.
    enc_.set_buffer(s_.scratch_buffer, scratch_at(q_offset), 3);
    // The order matters, since these values go to indices 4 to 8 by position.
    const int32_t ints[] = {c.n_heads, c.n_kv_heads, c.head_dim, c.max_tokens, seq_len};
    for (uint32_t i = 0; i < 5; ++i) enc_.set_value<int32_t>(ints[i], 4 + i);
    enc_.set_value<float>(scale, 9);
    enc_.set_value<int32_t>(kv_start_idx, 10);
    // Shared memory for one head, in 4-byte entries even in a float16 session: one per cached
    // token, plus one per thread for the parallel softmax. With seq_len 100 and 32 threads that is
    // (100 + 32) * 4 = 528 bytes, or 400 without it.
    enc_.set_threadgroup_memory_length(
        (static_cast<std::size_t>(seq_len) + (parallel ? t : 0)) * 4, 0);
    // One threadgroup per query head, with t threads in each.
    enc_.dispatch_threadgroups(device::Size3{static_cast<uint64_t>(c.n_heads)}, device::Size3{t});
  }

  // Two-input element-wise kernel: out = op(a, b) over len elements.
  void binary(std::string_view library, std::string_view name, const device::Buffer& a,
              std::size_t a_at, const device::Buffer& b, std::size_t b_at,
              const device::Buffer& out, std::size_t out_at, int64_t len) {
    const device::Kernel k = kernel(library, name);
    enc_.set_kernel(k);
    // The three offsets are in bytes. The output may be the same range as an input, as in the
    // multiplier step, because element i of the result depends only on element i of the inputs.
    enc_.set_buffer(a, a_at, 0);
    enc_.set_buffer(b, b_at, 1);
    enc_.set_buffer(out, out_at, 2);
    enc_.set_value<int32_t>(static_cast<int32_t>(len), 3);
    shim::dispatch_grid(enc_, k, static_cast<uint64_t>(len));
  }

  // Adds hidden_dim elements of scratch to the input slot and stores the sum in the output slot.
  // The slots may be equal, in which case the sum replaces the input.
  void residual(int32_t input_slot, int64_t add_offset, int32_t output_slot) {
    binary(nk::kResidualLibrary, "residual", s_.hidden_buffer, hidden_at(input_slot),
           s_.scratch_buffer, scratch_at(add_offset), s_.hidden_buffer, hidden_at(output_slot),
           s_.config.hidden_dim);
  }

  // Combines the gate and up vectors, both ffn_dim long, into the vector that the down projection
  // reads.
  void silu_mul(int64_t gate_offset, int64_t up_offset, int64_t act_offset) {
    binary(nk::kSiluMulLibrary, "silu_mul", s_.scratch_buffer, scratch_at(gate_offset),
           s_.scratch_buffer, scratch_at(up_offset), s_.scratch_buffer, scratch_at(act_offset),
           s_.config.ffn_dim);
  }

  // Must be the last call, made once: the methods above only record work, and nothing runs on the
  // GPU until the encoding has been ended and the buffer committed.
  void finish() {
    enc_.end_encoding();
    shim::commit(cb_, true);
  }

  device::ComputeEncoder& encoder() { return enc_; }

 private:
  // Adds the dtype suffix to a base name, so callers pass names without prefix or suffix.
  // attention goes past this helper with full names.
  device::Kernel kernel(std::string_view library, std::string_view base) const {
    return shim::kernel(shim::library(library), typed(base, s_));
  }

  // Held by reference, so the session has to outlive the encoder; the stages create the encoder as
  // a local for a single call.
  mlx_parly_decoder_session& s_;
  uint64_t e_;
  // Declared before enc_, so it is built first and destroyed after the encoder opened on it.
  device::CommandBuffer cb_;
  device::ComputeEncoder enc_;
};

// The shared body of the feed-forward stages after their checks: gate, up, SiLU product, down
// and the residual, with x already bound.
void encode_ffn(StageEncoder& enc, const device::Buffer& x, std::size_t x_at, const Projection& gate,
                const Projection& up, const Projection& down, int32_t gate_offset,
                int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t input_slot,
                int32_t output_slot) {
  // Gate and up both read x, so x has to survive the gate write; when x lies in scratch, the
  // gate's output range must be apart from it.
  enc.matvec(x, x_at, gate, gate_offset);
  enc.matvec(x, x_at, up, up_offset);
  enc.silu_mul(gate_offset, up_offset, act_offset);
  // The down projection brings the vector from ffn_dim back to hidden_dim, the length residual
  // needs.
  enc.matvec_scratch(act_offset, down, down_offset);
  enc.residual(input_slot, down_offset, output_slot);
}

// Attention preparation shared by the split and fused attention stages: rms norm, Q, K, V,
// rope of Q and K, cache writes.
struct PrepArgs {
  BoundArray norm;
  int32_t input_slot, norm_offset;
  // Pointers to projections owned by the calling stage. They are used only during encode_prep,
  // while those locals are alive.
  const Projection *q, *k, *v;
  // Scratch positions in elements, not bytes.
  int32_t q_offset, k_offset, v_offset;
  float eps, rope_base, rope_scale;
  int32_t layer, write_idx, rope_offset;
};

// The order carries the data: the norm feeds the three projections, and Q and K are rotated with
// the same rope_offset. K is rotated before it is cached, so the cache holds rotated keys, while V
// is stored unrotated. Q stays in scratch for the attention step.
void encode_prep(StageEncoder& enc, const mlx_parly_decoder_session& s, const PrepArgs& a) {
  enc.rms_norm(a.norm, a.input_slot, a.norm_offset, a.eps);
  enc.matvec_scratch(a.norm_offset, *a.q, a.q_offset);
  enc.matvec_scratch(a.norm_offset, *a.k, a.k_offset);
  enc.matvec_scratch(a.norm_offset, *a.v, a.v_offset);
  enc.rope(a.q_offset, s.config.n_heads, s.config.head_dim, a.rope_offset, a.rope_base,
           a.rope_scale);
  enc.rope(a.k_offset, s.config.n_kv_heads, s.config.head_dim, a.rope_offset, a.rope_base,
           a.rope_scale);
  enc.write_kv(a.k_offset, a.layer, false, a.write_idx);
  enc.write_kv(a.v_offset, a.layer, true, a.write_idx);
}

// The caller passes the head layout again, and it must equal the config. The encoder sizes the
// cache blocks from the config, so a differing layout would not match the cache's rows.
bool heads_match(const mlx_parly_decoder_session& s, int32_t n_heads, int32_t n_kv_heads,
                 int32_t head_dim) {
  return n_heads == s.config.n_heads && n_kv_heads == s.config.n_kv_heads &&
         head_dim == s.config.head_dim;
}

}  // namespace

// Runs the norm alone, leaving the result in scratch at norm_offset and the hidden slot unchanged.
extern "C" int32_t mlx_parly_decoder_session_rms_norm_hidden(mlx_parly_decoder_session* session,
                                                             mlx_array weight, int32_t slot,
                                                             float eps, int32_t norm_offset,
                                                             mlx_stream stream) {
  // The work runs inside guarded, and its int32_t result is what the C caller receives.
  return shim::guarded([&] {
    if (session == nullptr) fail("native decoder session hidden rms norm received null session");
    // The checks go through a const view; only StageEncoder is given the mutable session, after
    // they have passed.
    const mlx_parly_decoder_session& s = *session;
    if (!slot_ok(slot) || norm_offset < 0) {
      fail("invalid native decoder session hidden rms norm dimensions");
    }
    ArrayRef w = shim::array(weight);
    if (!slot_fits(s, slot) || !scratch_fits(s, norm_offset, s.config.hidden_dim)) {
      fail("native decoder session hidden rms norm range exceeds buffer");
    }
    // The same four conditions as vector_ok, tested one at a time here so that each has its own
    // message.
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
    // Waits for the work on the caller's stream before this separate command buffer reads the
    // arrays. It comes after the checks, so a refused call does not wait.
    shim::synchronize(stream);
    StageEncoder enc(*session);
    enc.rms_norm(shim::bind(*w), slot, norm_offset, eps);
    enc.finish();
  });
}

// First half of the split attention path. It leaves rotated Q in scratch at q_offset and this
// token's K and V in the cache; the second half must then get the same q_offset and layer. No
// hidden slot is written.
extern "C" int32_t mlx_parly_decoder_session_rms_qkv_rope_write_kv(
    mlx_parly_decoder_session* session, mlx_array attention_norm, int32_t input_slot,
    int32_t norm_offset, mlx_array wq, mlx_array q_scales, mlx_array q_biases, int32_t q_rows,
    float eps, float rope_base, float rope_scale, int32_t q_offset, mlx_array wk,
    mlx_array k_scales, mlx_array k_biases, int32_t k_rows, int32_t k_offset, mlx_array wv,
    mlx_array v_scales, mlx_array v_biases, int32_t v_rows, int32_t v_offset, int32_t group_size,
    int32_t layer, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_offset, mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session attention prep";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    // In the test below, group_size < 1 comes before h % group_size, so a zero group ends the
    // condition before the division. The row counts are tied to the heads: 8 query heads of 64
    // need q_rows = 512, and 2 key/value heads need k_rows = v_rows = 128.
    const int32_t h = s.config.hidden_dim;
    // rope_base written as !(x > 0) so a NaN base is refused too.
    if (group_size < 1 || !slot_ok(input_slot) || h < 1 || h % group_size != 0 ||
        norm_offset < 0 || q_offset < 0 || k_offset < 0 || v_offset < 0 || layer < 0 ||
        write_idx < 0 || layer >= s.config.n_layers || write_idx >= s.config.max_tokens ||
        !heads_match(s, n_heads, n_kv_heads, head_dim) || head_dim < 1 || head_dim % 2 != 0 ||
        q_rows != n_heads * head_dim || k_rows != n_kv_heads * head_dim || v_rows != k_rows ||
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
    // Pairs each projection with its place in scratch, so the range check uses that projection's
    // own row count.
    const std::pair<const Projection*, int32_t> outputs[] = {{&q, q_offset}, {&k, k_offset},
                                                             {&v, v_offset}};
    for (const auto& [p, offset] : outputs) {
      if (!scratch_fits(s, offset, p->rows)) fail(prefix + " output range exceeds buffer");
      check_projection(s, *p, prefix);
    }
    shim::synchronize(stream);
    StageEncoder enc(*session);
    encode_prep(enc, s,
                PrepArgs{shim::bind(*norm), input_slot, norm_offset, &q, &k, &v, q_offset,
                         k_offset, v_offset, eps, rope_base, rope_scale, layer, write_idx,
                         rope_offset});
    enc.finish();
  });
}

// Second half of the split path. It needs Q and the cache as the preparation stage left them, and
// it overwrites Q, so the preparation has to run again before another call.
extern "C" int32_t mlx_parly_decoder_session_attention_wo_residual(
    mlx_parly_decoder_session* session, int32_t q_offset, int32_t layer, int32_t seq_len,
    mlx_array wo, mlx_array wo_scales, mlx_array wo_biases, float attention_scale,
    int32_t wo_in_dim, int32_t wo_rows, int32_t wo_group_size, int32_t wo_offset,
    int32_t input_slot, int32_t output_slot, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session attention wo residual";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    // The product of head_dim and n_heads is taken in 64 bits before it is compared with
    // wo_in_dim. seq_len runs from 1 to max_tokens inclusive, while layer must stay below
    // n_layers.
    if (q_offset < 0 || layer < 0 || wo_offset < 0 || seq_len < 1 ||
        seq_len > s.config.max_tokens || layer >= s.config.n_layers ||
        !heads_match(s, n_heads, n_kv_heads, head_dim) ||
        static_cast<int64_t>(wo_in_dim) != static_cast<int64_t>(head_dim) * n_heads ||
        wo_group_size < 1 || wo_in_dim % wo_group_size != 0 || wo_rows != h ||
        !slot_ok(input_slot) || !slot_ok(output_slot)) {
      fail("invalid " + prefix + " dimensions");
    }
    const Projection o = projection(wo, wo_scales, wo_biases, wo_rows, wo_in_dim, wo_group_size);
    // The attention result takes the place of Q, so one range of n_heads * head_dim elements
    // covers both.
    if (!scratch_fits(s, q_offset, static_cast<int64_t>(n_heads) * head_dim) ||
        !scratch_fits(s, wo_offset, h) || !slot_fits(s, input_slot) || !slot_fits(s, output_slot)) {
      fail(prefix + " range exceeds buffer");
    }
    check_projection(s, o, prefix);
    shim::synchronize(stream);
    StageEncoder enc(*session);
    enc.attention(q_offset, layer, seq_len, attention_scale, 0);
    // Reads from q_offset because attention has just put its result there.
    enc.matvec_scratch(q_offset, o, wo_offset);
    enc.residual(input_slot, wo_offset, output_slot);
    enc.finish();
  });
}

// Encodes the steps of both split stages in one command buffer, so a layer's attention costs one
// commit and one wait instead of two. Knowing both seq_len and write_idx, it can also work out
// where a full cache starts.
extern "C" int32_t mlx_parly_decoder_session_attention_layer_fused(
    mlx_parly_decoder_session* session, mlx_array attention_norm, int32_t input_slot,
    int32_t norm_offset, mlx_array wq, mlx_array q_scales, mlx_array q_biases, int32_t q_rows,
    float eps, float rope_base, float rope_scale, float attention_scale, int32_t q_offset,
    mlx_array wk, mlx_array k_scales, mlx_array k_biases, int32_t k_rows, int32_t k_offset,
    mlx_array wv, mlx_array v_scales, mlx_array v_biases, int32_t v_rows, int32_t v_offset,
    int32_t qkv_group_size, mlx_array wo, mlx_array wo_scales, mlx_array wo_biases,
    int32_t wo_group_size, int32_t wo_offset, int32_t layer, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
    int32_t output_slot, mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session attention layer fused";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    const int32_t max_tokens = s.config.max_tokens;
    if (qkv_group_size < 1 || wo_group_size < 1 || !slot_ok(input_slot) ||
        !slot_ok(output_slot) || h < 1 || h % qkv_group_size != 0 || norm_offset < 0 ||
        q_offset < 0 || k_offset < 0 || v_offset < 0 || wo_offset < 0 || layer < 0 ||
        q_rows % wo_group_size != 0 || seq_len < 1 || seq_len > max_tokens ||
        layer >= s.config.n_layers || write_idx < 0 || write_idx >= max_tokens ||
        !heads_match(s, n_heads, n_kv_heads, head_dim) || head_dim < 1 || head_dim % 2 != 0 ||
        q_rows != head_dim * n_heads || k_rows != n_kv_heads * head_dim || v_rows != k_rows ||
        !(rope_base > 0.0f)) {
      fail("invalid " + prefix + " dimensions");
    }
    ArrayRef norm = shim::array(attention_norm);
    const Projection q = projection(wq, q_scales, q_biases, q_rows, h, qkv_group_size);
    const Projection k = projection(wk, k_scales, k_biases, k_rows, h, qkv_group_size);
    const Projection v = projection(wv, v_scales, v_biases, v_rows, h, qkv_group_size);
    // The shape is turned round compared with Q, K and V: the input is the q_rows elements of the
    // attention result and the output is hidden_dim. That is why wo_group_size was tested against
    // q_rows and not against h.
    const Projection o = projection(wo, wo_scales, wo_biases, h, q_rows, wo_group_size);
    if (!slot_fits(s, input_slot) || !slot_fits(s, output_slot) ||
        !scratch_fits(s, norm_offset, h) || !scratch_fits(s, wo_offset, h)) {
      fail(prefix + " hidden range exceeds buffer");
    }
    // V is tested with k_rows, which the dimension check has already made equal to v_rows.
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
    encode_prep(enc, s,
                PrepArgs{shim::bind(*norm), input_slot, norm_offset, &q, &k, &v, q_offset,
                         k_offset, v_offset, eps, rope_base, rope_scale, layer, write_idx,
                         rope_offset});
    // Follows encode_prep because it reads the cache rows written there. With max_tokens 8 and
    // seq_len 8, write_idx 2 gives kv_start 3 and write_idx 7 wraps to 0; with seq_len 5 the cache
    // is not full and kv_start is 0.
    enc.attention(q_offset, layer, seq_len, attention_scale, kv_start);
    enc.matvec_scratch(q_offset, o, wo_offset);
    enc.residual(input_slot, wo_offset, output_slot);
    enc.finish();
  });
}

namespace {

// Dimension and range checks both feed-forward stages share (after their own first checks).
bool ffn_dims_ok(const mlx_parly_decoder_session& s, int32_t gate_group, int32_t up_group,
                 int32_t down_group, int32_t gate_offset, int32_t up_offset, int32_t act_offset,
                 int32_t down_offset, int32_t input_slot, int32_t output_slot) {
  // Gate and up read hidden_dim elements, so their groups must divide h; down reads ffn_dim, so
  // its group must divide f. The groups are tested as positive first, and && stops before a
  // remainder by zero.
  const int32_t h = s.config.hidden_dim;
  const int32_t f = s.config.ffn_dim;
  return gate_group > 0 && up_group > 0 && down_group > 0 && h % gate_group == 0 &&
         h % up_group == 0 && f % down_group == 0 && slot_ok(input_slot) &&
         slot_ok(output_slot) && gate_offset >= 0 && up_offset >= 0 && act_offset >= 0 &&
         down_offset >= 0;
}

bool ffn_ranges_ok(const mlx_parly_decoder_session& s, int32_t gate_offset, int32_t up_offset,
                   int32_t act_offset, int32_t down_offset, int32_t input_slot,
                   int32_t output_slot) {
  // Gate, up and activation hold ffn_dim elements, but the down output holds hidden_dim. Call this
  // after ffn_dims_ok, because the casts inside the range helpers rely on offsets that are not
  // negative.
  const int32_t f = s.config.ffn_dim;
  return scratch_fits(s, gate_offset, f) && scratch_fits(s, up_offset, f) &&
         scratch_fits(s, act_offset, f) && scratch_fits(s, down_offset, s.config.hidden_dim) &&
         slot_fits(s, input_slot) && slot_fits(s, output_slot);
}

}  // namespace

// Feed-forward stage for an input supplied as an MLX array. x feeds the gate and up projections,
// while input_slot supplies only the vector that the residual adds, so the two need not hold the
// same values.
extern "C" int32_t mlx_parly_decoder_session_ffn_gate_up_down_residual(
    mlx_parly_decoder_session* session, mlx_array x, mlx_array w_gate, mlx_array gate_scales,
    mlx_array gate_biases, mlx_array w_up, mlx_array up_scales, mlx_array up_biases,
    mlx_array w_down, mlx_array down_scales, mlx_array down_biases, int32_t gate_group_size,
    int32_t up_group_size, int32_t down_group_size, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t input_slot, int32_t output_slot,
    mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session ffn fused";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    const int32_t f = s.config.ffn_dim;
    if (!ffn_dims_ok(s, gate_group_size, up_group_size, down_group_size, gate_offset, up_offset,
                     act_offset, down_offset, input_slot, output_slot)) {
      fail("invalid " + prefix + " dimensions");
    }
    ArrayRef xa = shim::array(x);
    const Projection gate = projection(w_gate, gate_scales, gate_biases, f, h, gate_group_size);
    const Projection up = projection(w_up, up_scales, up_biases, f, h, up_group_size);
    const Projection down = projection(w_down, down_scales, down_biases, h, f, down_group_size);
    if (!ffn_ranges_ok(s, gate_offset, up_offset, act_offset, down_offset, input_slot,
                       output_slot)) {
      fail(prefix + " range exceeds buffer");
    }
    // x is held to the same conditions as a norm weight, since it is bound directly as the matvec
    // input.
    if (!vector_ok(s, *xa, h)) fail(prefix + " input mismatch");
    for (const Projection* p : {&gate, &up, &down}) check_projection(s, *p, prefix);
    shim::synchronize(stream);
    const BoundArray xb = shim::bind(*xa);
    StageEncoder enc(*session);
    encode_ffn(enc, xb.buffer, xb.offset, gate, up, down, gate_offset, up_offset, act_offset,
               down_offset, input_slot, output_slot);
    enc.finish();
  });
}

// Feed-forward stage that makes its own input: it normalises input_slot into scratch, scales that
// by the multiplier and projects the result, so no vector has to come from outside the session.
extern "C" int32_t mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
    mlx_parly_decoder_session* session, mlx_array ffn_norm, mlx_array ada_multiplier,
    int32_t input_slot, int32_t norm_offset, mlx_array w_gate, mlx_array gate_scales,
    mlx_array gate_biases, float eps, mlx_array w_up, mlx_array up_scales, mlx_array up_biases,
    mlx_array w_down, mlx_array down_scales, mlx_array down_biases, int32_t gate_group_size,
    int32_t up_group_size, int32_t down_group_size, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t output_slot, mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session ffn rms ada fused";
    if (session == nullptr) fail(prefix + " received null session");
    const mlx_parly_decoder_session& s = *session;
    const int32_t h = s.config.hidden_dim;
    const int32_t f = s.config.ffn_dim;
    // norm_offset is tested here because ffn_dims_ok does not take it.
    if (norm_offset < 0 ||
        !ffn_dims_ok(s, gate_group_size, up_group_size, down_group_size, gate_offset, up_offset,
                     act_offset, down_offset, input_slot, output_slot)) {
      fail("invalid " + prefix + " dimensions");
    }
    ArrayRef norm = shim::array(ffn_norm);
    ArrayRef ada = shim::array(ada_multiplier);
    const Projection gate = projection(w_gate, gate_scales, gate_biases, f, h, gate_group_size);
    const Projection up = projection(w_up, up_scales, up_biases, f, h, up_group_size);
    const Projection down = projection(w_down, down_scales, down_biases, h, f, down_group_size);
    if (!scratch_fits(s, norm_offset, h) ||
        !ffn_ranges_ok(s, gate_offset, up_offset, act_offset, down_offset, input_slot,
                       output_slot)) {
      fail(prefix + " range exceeds buffer");
    }
    if (!vector_ok(s, *norm, h)) fail(prefix + " weight mismatch");
    if (!vector_ok(s, *ada, h)) fail(prefix + " multiplier mismatch");
    for (const Projection* p : {&gate, &up, &down}) check_projection(s, *p, prefix);
    shim::synchronize(stream);
    const BoundArray ada_b = shim::bind(*ada);
    StageEncoder enc(*session);
    enc.rms_norm(shim::bind(*norm), input_slot, norm_offset, eps);
    // In bytes, since binary and encode_ffn both take byte offsets for their inputs.
    const std::size_t at = enc.scratch_at(norm_offset);
    // Multiplies in place: the same range is input and output, so the scaled vector replaces the
    // normalised one. It has to sit between the norm and the projections, which read this range
    // next.
    enc.binary(nk::kMulScratchLibrary, "mul_scratch_array", session->scratch_buffer, at,
               ada_b.buffer, ada_b.offset, session->scratch_buffer, at, h);
    // input_slot still holds the vector from before the norm, and that is the one the residual
    // adds to the down output.
    encode_ffn(enc, session->scratch_buffer, at, gate, up, down, gate_offset, up_offset,
               act_offset, down_offset, input_slot, output_slot);
    enc.finish();
  });
}
