// The shared kernel encodings of a decoder session: every dispatch here is one catalogue kernel
// on the session's buffers, its variant fixed by the caller's choices.
#include "shim/session_encoder.h"

#include <string>

#include "native_kernels/native_kernels.h"

namespace nk = parly::native_kernels;

namespace parly::shim {

// The session and encoder are held by reference and must outlive this object, while the variants
// are copied. e_ comes from the session's dtype but the kernel names come from v.half, so the two
// must agree; otherwise the offsets would be computed for one element size and the kernel would
// use another.
SessionEncoder::SessionEncoder(mlx_parly_decoder_session& s, device::ComputeEncoder& enc, const EncoderVariants& v)
    : s_(s), enc_(enc), v_(v), e_(element_size(s.config.dtype)) {}

// Byte offset of a hidden row. With hidden_dim 1024 in float16, slot 3 starts at 3 * 1024 * 2 =
// 6144. The widening casts come before the multiplication, and a negative slot would wrap to a
// huge offset.
std::size_t SessionEncoder::hidden_at(int32_t slot) const {
  return static_cast<std::size_t>(slot) * static_cast<std::size_t>(s_.config.hidden_dim) * e_;
}

std::size_t SessionEncoder::scratch_at(int64_t offset) const {
  return static_cast<std::size_t>(offset) * e_;
}

// A layer's key block is followed directly by its value block. With 8 key/value heads, 100 tokens,
// head_dim 64 and float16, a block is 102400 bytes, so the values of layer 1 start at (2 * 1 + 1)
// * 102400 = 307200.
std::size_t SessionEncoder::cache_block(int32_t layer, bool value) const {
  const mlx_parly_decoder_session_config& c = s_.config;
  const std::size_t block = static_cast<std::size_t>(c.n_kv_heads) * static_cast<std::size_t>(c.max_tokens) *
                            static_cast<std::size_t>(c.head_dim) * e_;
  return (2 * static_cast<std::size_t>(layer) + (value ? 1 : 0)) * block;
}

// The shim:: prefix is needed: inside the class the plain name kernel finds this member and hides
// the free function.
device::Kernel SessionEncoder::kernel(std::string_view library, std::string_view name) const {
  return shim::kernel(shim::library(library), name);
}

// For example, base "rms_norm" in a float16 session gives "mlx_parly_rms_norm_f16_kernel".
device::Kernel SessionEncoder::typed_kernel(std::string_view library, std::string_view base) const {
  return kernel(library, "mlx_parly_" + std::string(base) + (v_.half ? "_f16" : "_f32") + "_kernel");
}

// The normalised row goes to scratch and the hidden slot is only the input, so the original row is
// still there for a later residual. The single threadgroup gets one block of shared memory, at
// index 0.
void SessionEncoder::rms_norm(int32_t slot, const BoundArray& weight, int64_t out_offset, float eps) {
  const device::Kernel k = typed_kernel(nk::kRmsNormLibrary, "rms_norm");
  enc_.set_kernel(k);
  enc_.set_buffer(s_.hidden_buffer, hidden_at(slot), 0);
  enc_.set_buffer(weight.buffer, weight.offset, 1);
  enc_.set_buffer(s_.scratch_buffer, scratch_at(out_offset), 2);
  enc_.set_value<int32_t>(s_.config.hidden_dim, 3);
  enc_.set_value<float>(eps, 4);
  dispatch_single_group(enc_, k, 1);
}

void SessionEncoder::bind_matrix(const BoundMatrix& m, uint32_t first) {
  enc_.set_buffer(m.bw.buffer, m.bw.offset, first);
  enc_.set_buffer(m.bs.buffer, m.bs.offset, first + 1);
  enc_.set_buffer(m.bb.buffer, m.bb.offset, first + 2);
}

// x_at is a byte offset but out_offset counts scratch elements. The input needs m.in elements and
// the output receives m.rows.
void SessionEncoder::matvec(const device::Buffer& x, std::size_t x_at, const BoundMatrix& m, int64_t out_offset) {
  // The 64-wide kernel walks whole blocks of the width, so it runs only where the width fits.
  const bool wide = v_.group64 && nk::q4_group64_fits(m.in, m.group);
  // The 64-wide kernel is named for float16 whatever v_.half says, so group64 belongs only with a
  // float16 session. Both kernels take the same arguments, which is why the bindings below are
  // shared.
  const device::Kernel k = wide ? kernel(nk::kQ4Library, "mlx_parly_q4_affine_matvec64_f16_kernel")
                                : typed_kernel(nk::kQ4Library, "q4_affine_matvec");
  enc_.set_kernel(k);
  enc_.set_buffer(x, x_at, 0);
  bind_matrix(m, 1);
  enc_.set_buffer(s_.scratch_buffer, scratch_at(out_offset), 4);
  enc_.set_value<int32_t>(static_cast<int32_t>(m.in), 5);
  enc_.set_value<int32_t>(static_cast<int32_t>(m.rows), 6);
  enc_.set_value<int32_t>(static_cast<int32_t>(m.group), 7);
  dispatch_rows(enc_, k, static_cast<uint64_t>(m.rows));
}

// Input and output lie in the same buffer. Their ranges must not overlap, because an output row
// depends on the whole input vector and would overwrite values that other rows still need.
void SessionEncoder::matvec_scratch(int64_t x_offset, const BoundMatrix& m, int64_t out_offset) {
  matvec(s_.scratch_buffer, scratch_at(x_offset), m, out_offset);
}

// Rotates in place: indices 0 and 1 are the same scratch range. heads is a parameter because
// queries have n_heads rows and keys n_kv_heads.
void SessionEncoder::rope(int64_t offset, int32_t heads, int32_t rope_offset, float base, float scale) {
  const int32_t head_dim = s_.config.head_dim;
  const device::Kernel k = typed_kernel(nk::kRopeScratchLibrary, "rope_scratch");
  enc_.set_kernel(k);
  enc_.set_buffer(s_.scratch_buffer, scratch_at(offset), 0);
  enc_.set_buffer(s_.scratch_buffer, scratch_at(offset), 1);
  enc_.set_value<int32_t>(heads, 2);
  enc_.set_value<int32_t>(head_dim, 3);
  enc_.set_value<int32_t>(rope_offset, 4);
  enc_.set_value<float>(base, 5);
  enc_.set_value<float>(scale, 6);
  // One thread handles a pair of elements, so 8 heads of head_dim 64 launch 8 * 32 = 256 threads.
  dispatch_grid(enc_, k, static_cast<uint64_t>(heads) * static_cast<uint64_t>(head_dim / 2));
}

// Stores a single token position for the key/value heads, hence n_kv_heads * head_dim threads.
// write_idx must lie within 0 to max_tokens - 1, since a larger index would reach past the block;
// it is not checked here. For a token to attend to itself, its key and value writes must be
// encoded before attention.
void SessionEncoder::write_kv(int64_t src_offset, int32_t layer, bool value, int32_t write_idx) {
  const mlx_parly_decoder_session_config& c = s_.config;
  const device::Kernel k = typed_kernel(nk::kWriteKvLibrary, "write_kv");
  enc_.set_kernel(k);
  enc_.set_buffer(s_.scratch_buffer, scratch_at(src_offset), 0);
  enc_.set_buffer(s_.kv_cache, cache_block(layer, value), 1);
  const int32_t ints[] = {c.n_kv_heads, c.head_dim, c.max_tokens, write_idx};
  for (uint32_t i = 0; i < 4; ++i) enc_.set_value<int32_t>(ints[i], 2 + i);
  dispatch_grid(enc_, k, static_cast<uint64_t>(c.n_kv_heads) * static_cast<uint64_t>(c.head_dim));
}

void SessionEncoder::attention(int64_t q_offset, int32_t layer, int32_t seq_len, float scale, int32_t kv_start_idx) {
  const mlx_parly_decoder_session_config& c = s_.config;
  // The parallel softmax exists only for float16, so the request is dropped for a float32 session
  // and the extra memory below is not reserved either.
  const bool parallel = v_.half && v_.parallel_softmax;
  const char* name = !v_.half   ? "mlx_parly_attention_scratch_f32_kernel"
                     : parallel ? "mlx_parly_attention_scratch_f16_parallel_softmax_kernel"
                                : "mlx_parly_attention_scratch_f16_kernel";
  const device::Kernel k = kernel(nk::kAttentionScratchLibrary, name);
  // t sizes both the threadgroup and its memory, so the two must use the same value. With seq_len
  // 100 and t 64 the parallel variant gets (100 + 64) * 4 = 656 bytes, the others 400.
  const uint64_t t = head_threads(k, c.head_dim);
  enc_.set_kernel(k);
  enc_.set_buffer(s_.scratch_buffer, scratch_at(q_offset), 0);
  enc_.set_buffer(s_.kv_cache, cache_block(layer, false), 1);
  enc_.set_buffer(s_.kv_cache, cache_block(layer, true), 2);
  // The output is bound to the query range, so the query rows are gone after this dispatch.
  enc_.set_buffer(s_.scratch_buffer, scratch_at(q_offset), 3);
  // max_tokens describes the layout of the cache block, while seq_len says how many entries take
  // part. Passing seq_len for both would misplace the rows of heads after the first.
  const int32_t ints[] = {c.n_heads, c.n_kv_heads, c.head_dim, c.max_tokens, seq_len};
  for (uint32_t i = 0; i < 5; ++i) enc_.set_value<int32_t>(ints[i], 4 + i);
  enc_.set_value<float>(scale, 9);
  enc_.set_value<int32_t>(kv_start_idx, 10);
  // The parallel softmax keeps one partial per thread after the scores.
  enc_.set_threadgroup_memory_length((static_cast<uint64_t>(seq_len) + (parallel ? t : 0)) * 4, 0);
  enc_.dispatch_threadgroups(device::Size3{static_cast<uint64_t>(c.n_heads)}, device::Size3{t});
}

// Unlike the wrappers below, this takes byte offsets, so callers convert with hidden_at or
// scratch_at first. The output may be the same range as an input, as ada_multiply uses it.
void SessionEncoder::binary(std::string_view library, std::string_view base, const device::Buffer& a, std::size_t a_at,
                            const device::Buffer& b, std::size_t b_at, const device::Buffer& out, std::size_t out_at,
                            int32_t len) {
  const device::Kernel k = typed_kernel(library, base);
  enc_.set_kernel(k);
  enc_.set_buffer(a, a_at, 0);
  enc_.set_buffer(b, b_at, 1);
  enc_.set_buffer(out, out_at, 2);
  enc_.set_value<int32_t>(len, 3);
  dispatch_grid(enc_, k, static_cast<uint64_t>(len));
}

// Adds a scratch row to a hidden row and stores the sum in out_slot, which leaves from_slot intact
// when the slots differ.
void SessionEncoder::residual(int32_t from_slot, int64_t add_offset, int32_t out_slot) {
  binary(nk::kResidualLibrary, "residual", s_.hidden_buffer, hidden_at(from_slot), s_.scratch_buffer,
         scratch_at(add_offset), s_.hidden_buffer, hidden_at(out_slot), s_.config.hidden_dim);
}

// The length is ffn_dim, not hidden_dim, so the three scratch ranges must be at least that wide.
void SessionEncoder::silu_mul(int64_t gate_offset, int64_t up_offset, int64_t act_offset) {
  binary(nk::kSiluMulLibrary, "silu_mul", s_.scratch_buffer, scratch_at(gate_offset), s_.scratch_buffer,
         scratch_at(up_offset), s_.scratch_buffer, scratch_at(act_offset), s_.config.ffn_dim);
}

// The multiplier's offset is already in bytes and must not go through scratch_at. It needs
// hidden_dim elements of the session's float type.
void SessionEncoder::ada_multiply(int64_t offset, const BoundArray& multiplier) {
  const std::size_t at = scratch_at(offset);
  binary(nk::kMulScratchLibrary, "mul_scratch_array", s_.scratch_buffer, at, multiplier.buffer, multiplier.offset,
         s_.scratch_buffer, at, s_.config.hidden_dim);
}

}  // namespace parly::shim
