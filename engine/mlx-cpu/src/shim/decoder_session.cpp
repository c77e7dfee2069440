// The native decoder session: creation with its queue and buffers (from the runtime's
// allocator, so memory figures count them), release, loading a hidden slot from an array or
// from a 4-bit embedding row plus an audio row, and reading the scratch area back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "mlx/c/parly/decoder_session.h"
#include "shim/shim_internal.h"
#include "native_kernels/native_kernels.h"

using parly::shim::fail;
namespace nk = parly::native_kernels;

namespace {

// Creation accepts only these two dtype values, so the rest of the file can test for kFloat16 and
// take the other branch as 32-bit float.
constexpr int32_t kFloat16 = 9;
constexpr int32_t kFloat32 = 10;

// A session buffer of the runtime's allocator, seen by the device without a copy. Contents are
// left as they come: the kernels read only what was written before.
device::Buffer session_buffer(uint64_t bytes) {
  // A failed allocation is expected to surface as std::bad_alloc, which session creation turns
  // into its own error message.
  std::shared_ptr<parly::mlxrt::Buffer> storage = parly::mlxrt::Buffer::allocate(bytes);
  // The deleter does nothing itself, but its capture holds a reference to the storage. The memory
  // thus stays valid as long as the device buffer exists and goes back to the allocator after it.
  auto made = device::system_default_device().new_buffer_no_copy(storage->data(), storage->size(),
                                                                 [storage](void*, std::size_t) {});
  // A device failure becomes an empty handle instead of an exception, so the caller must test the
  // result, as creation does for all its buffers.
  return made ? *made : device::Buffer();
}

// Maps the config's dtype to the array dtype that inputs and outputs must have, as the kernels and
// the scratch copy convert nothing.
mlx_dtype session_dtype(const mlx_parly_decoder_session& s) {
  return s.config.dtype == kFloat16 ? MLX_FLOAT16 : MLX_FLOAT32;
}

// (a + b) x c in 64 bits; every operand here is a 32-bit value or a buffer size, so this cannot
// overflow.
uint64_t span(int64_t a, int64_t b, uint64_t c) {
  // Gives the end of a range in bytes, to compare with a buffer size: slot 1 with 2048-byte rows
  // ends at (1 + 1) x 2048 = 4096. Callers reject negative operands first, because the cast would
  // turn a negative sum into a huge value.
  return static_cast<uint64_t>(a + b) * c;
}

}  // namespace

// On success the caller owns the session and releases it with mlx_parly_decoder_session_free. Once
// the null check has passed, a failure leaves *out null, so no half-built session gets out.
extern "C" int32_t mlx_parly_decoder_session_create(mlx_parly_decoder_session** out,
                                                    const mlx_parly_decoder_session_config* config, mlx_stream stream) {
  return parly::shim::guarded([&] {
    if (out == nullptr || config == nullptr) {
      fail("native decoder session create received null input");
    }
    *out = nullptr;
    const mlx_parly_decoder_session_config c = *config;
    // Each dimension must be at least 1, since the buffer sizes below are products of them and
    // max_tokens is later used as a divisor for the cache ring.
    if (c.n_layers < 1 || c.n_heads < 1 || c.n_kv_heads < 1 || c.head_dim < 1 || c.hidden_dim < 1 || c.ffn_dim < 1 ||
        c.max_tokens < 1 || (c.dtype != kFloat16 && c.dtype != kFloat32)) {
      fail("invalid native decoder session config");
    }
    parly::shim::require_stream(stream);

    const uint64_t e = parly::shim::element_size(c.dtype);
    const auto widest = static_cast<uint64_t>(std::max(c.hidden_dim, c.ffn_dim));
    // The unique_ptr owns the record until the release at the end, so a failure in between frees
    // it along with the buffers already attached.
    auto s = std::make_unique<mlx_parly_decoder_session_>();
    s->config = c;
    // Room for two hidden rows, which is why slots are limited to 0 and 1. With hidden_dim 1024
    // and 2-byte elements this is 4096 bytes.
    s->hidden_bytes = static_cast<uint64_t>(std::max(c.hidden_dim, 1)) * 2 * e;
    // Three vectors, each as wide as the larger of the hidden and feed-forward dimensions.
    s->scratch_bytes = 3 * widest * e;
    // The factor 2 makes room for keys and values. With 2 layers, 4 key-value heads, head_dim 64,
    // max_tokens 512 and 2-byte elements, the cache takes 2 x 4 x 64 x 512 x 2 x 2 = 1048576
    // bytes. The first factor is widened, so the whole product is computed in 64 bits.
    s->kv_cache_bytes = static_cast<uint64_t>(c.n_layers) * static_cast<uint64_t>(c.n_kv_heads) *
                        static_cast<uint64_t>(c.head_dim) * static_cast<uint64_t>(c.max_tokens) * 2 * e;
    // One 32-bit token per cache position. Chained generation needs max_steps + 1 entries and for
    // that reason requires max_steps below max_tokens.
    s->token_history_bytes = static_cast<uint64_t>(c.max_tokens) * 4;
    // One 4-byte entry per pair of head dimensions, whatever the session dtype; the lower bound of
    // 1 avoids an empty buffer when head_dim is 1.
    s->rope_bytes = static_cast<uint64_t>(std::max(c.head_dim / 2, 1)) * 4;
    // No logits buffer is made here, so the recorded capacity starts at zero.
    s->logits_capacity = 0;
    try {
      auto queue = device::system_default_device().new_command_queue();
      // A failed queue is left empty here and reported together with the buffers by the check
      // after the try block.
      if (queue) s->queue = *queue;
      s->hidden_buffer = session_buffer(s->hidden_bytes);
      s->scratch_buffer = session_buffer(s->scratch_bytes);
      s->kv_cache = session_buffer(s->kv_cache_bytes);
      s->token_history = session_buffer(s->token_history_bytes);
      // The index and value buffers each hold a single 4-byte result, an int32 token and a float.
      s->argmax_index = session_buffer(4);
      s->argmax_value = session_buffer(4);
      s->rope_cos = session_buffer(s->rope_bytes);
      s->rope_sin = session_buffer(s->rope_bytes);
    } catch (const std::bad_alloc&) {
      // Whatever was obtained goes with the record.
      fail("failed to allocate native decoder buffers");
    }
    // Covers failures that raise no exception, namely a missing queue or a buffer the device would
    // not wrap.
    if (!s->queue || !s->hidden_buffer || !s->scratch_buffer || !s->kv_cache || !s->token_history || !s->argmax_index ||
        !s->argmax_value || !s->rope_cos || !s->rope_sin) {
      fail("failed to allocate native decoder buffers");
    }
    *out = s.release();
  });
}

// A null session is accepted, as deleting a null pointer does nothing. The handle must not be used
// afterwards.
extern "C" int32_t mlx_parly_decoder_session_free(mlx_parly_decoder_session* session) {
  // Buffers go back to the allocator as the record's handles are dropped (a command buffer still
  // in flight keeps what it uses until it has run); the queue finishes committed work first.
  delete session;
  return 0;
}

// Copies the first hidden_dim elements of x into one of the two hidden slots through a device
// kernel, and returns after the copy has run.
extern "C" int32_t mlx_parly_decoder_session_load_hidden(mlx_parly_decoder_session* session, mlx_array x, int32_t slot,
                                                         mlx_stream stream) {
  return parly::shim::guarded([&] {
    if (session == nullptr) fail("native decoder session load hidden received null session");
    // The unsigned comparison rejects negative slots as well: -1 becomes 4294967295, which is
    // above 1.
    if (static_cast<uint32_t>(slot) > 1) fail("invalid native decoder session hidden slot");
    const auto& a = parly::shim::array(x);
    const mlx_parly_decoder_session_config& c = session->config;
    const uint64_t e = parly::shim::element_size(c.dtype);
    if (span(slot, 1, static_cast<uint64_t>(c.hidden_dim) * e) > session->hidden_bytes) {
      fail("native decoder session load hidden range exceeds buffer");
    }
    if (a->dtype != session_dtype(*session)) {
      fail("native decoder session load hidden dtype mismatch");
    }
    // The copy kernel gets only an offset and a length, so gaps or another element order in the
    // source would go unnoticed.
    if (!a->is_row_contiguous()) {
      fail("native decoder session load hidden requires row-contiguous array");
    }
    // A larger array is accepted; elements beyond hidden_dim are ignored.
    if (a->size() < static_cast<size_t>(c.hidden_dim)) {
      fail("native decoder session load hidden array size mismatch");
    }
    if (!parly::shim::is_evaluated(*a)) {
      fail("native decoder session load hidden requires evaluated buffer");
    }
    // The copy runs on the session's queue and not on the stream, so the stream's pending work is
    // completed first.
    parly::shim::synchronize(stream);
    const device::Library lib = parly::shim::library(nk::kSessionCopyLibrary);
    const device::Kernel k =
        parly::shim::kernel(lib, c.dtype == kFloat16 ? "mlx_parly_copy_f16_kernel" : "mlx_parly_copy_f32_kernel");
    const parly::shim::BoundArray src = parly::shim::bind(*a);
    device::CommandBuffer cb = session->queue.command_buffer();
    auto enc = cb.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc->set_kernel(k);
    enc->set_buffer(src.buffer, src.offset, 0);
    // Byte offset of the slot: 0 for slot 0, and one row of hidden_dim elements for slot 1.
    enc->set_buffer(session->hidden_buffer, static_cast<std::size_t>(slot) * static_cast<std::size_t>(c.hidden_dim) * e,
                    1);
    enc->set_value<int32_t>(c.hidden_dim, 2);
    parly::shim::dispatch_grid(*enc, k, static_cast<uint64_t>(c.hidden_dim));
    enc->end_encoding();
    // Waits, so the slot is filled when the call returns and a device error can still be reported
    // by it.
    parly::shim::commit(cb, true);
  });
}

namespace parly::shim {

// Shared by the exported loader, which waits, and the host generation loop, which does not. With
// wait false, a zero status says only that the work was committed, not that it has run.
int32_t load_q4_embedding_impl(mlx_parly_decoder_session* session, mlx_array w, mlx_array scales, mlx_array biases,
                               mlx_array audio, int32_t rows, int32_t hidden_dim, int32_t group_size, int32_t token_id,
                               int32_t audio_rows, int32_t audio_dim, int32_t audio_row, int32_t slot,
                               mlx_stream stream, bool wait) {
  return guarded([&] {
    if (session == nullptr) fail("native decoder session q4 embedding received null session");
    const mlx_parly_decoder_session_config& c = session->config;
    // A negative slot counts as above 1: it would place the row before the hidden buffer.
    if (group_size < 1 || hidden_dim < 1 || rows < 1 || static_cast<uint32_t>(slot) > 1 || token_id < 0 ||
        hidden_dim % group_size != 0 || token_id >= rows || audio_dim < 0 || audio_rows < 0 ||
        hidden_dim != c.hidden_dim) {
      fail("invalid native decoder session q4 embedding dimensions");
    }
    // An audio row outside the range is no error; it means that the token embedding is used alone.
    // With 10 audio rows, row 9 is added, while rows 10 and -1 are not. The widths have to agree
    // only when a row is added.
    const bool with_audio = audio_row >= 0 && audio_row < audio_rows;
    if (with_audio && audio_dim != hidden_dim) {
      fail("native decoder session q4 embedding audio dim mismatch");
    }
    // All four arrays must be valid even when no audio row is added, because the audio array is
    // still checked and bound below.
    const auto& wa = array(w);
    const auto& sa = array(scales);
    const auto& ba = array(biases);
    const auto& aa = array(audio);
    const uint64_t e = element_size(c.dtype);
    if (span(slot, 1, static_cast<uint64_t>(hidden_dim) * e) > session->hidden_bytes) {
      fail("native decoder session q4 embedding hidden range exceeds buffer");
    }
    if (wa->dtype != MLX_UINT32) {
      fail("native decoder session q4 embedding requires uint32 packed weights");
    }
    const mlx_dtype dt = session_dtype(*session);
    if (sa->dtype != dt || ba->dtype != dt || aa->dtype != dt) {
      fail("native decoder session q4 embedding dtype mismatch");
    }
    if (!wa->is_row_contiguous() || !sa->is_row_contiguous() || !ba->is_row_contiguous() || !aa->is_row_contiguous()) {
      fail("native decoder session q4 embedding requires row-contiguous arrays");
    }
    const auto r = static_cast<uint64_t>(rows);
    // Two 4-bit values per byte, rounded up to 32-bit words at the end: 3 rows of hidden_dim 6
    // take 3 x 3 = 9 bytes, hence 3 words.
    const uint64_t words = (r * ((static_cast<uint64_t>(hidden_dim) + 1) / 2) + 3) / 4;
    // Scales and biases have one entry per group and row; the division is exact because hidden_dim
    // was checked to be a multiple of group_size.
    const uint64_t params = r * static_cast<uint64_t>(hidden_dim / group_size);
    if (wa->size() < words || sa->size() < params || ba->size() < params ||
        aa->size() < static_cast<uint64_t>(audio_dim) * static_cast<uint64_t>(audio_rows)) {
      fail("native decoder session q4 embedding array size mismatch");
    }
    if (!is_evaluated(*wa) || !is_evaluated(*sa) || !is_evaluated(*ba) || !is_evaluated(*aa)) {
      fail("native decoder session q4 embedding requires evaluated buffers");
    }
    synchronize(stream);
    const device::Library lib = library(nk::kQ4Library);
    const device::Kernel k = kernel(lib, c.dtype == kFloat16 ? "mlx_parly_q4_embedding_add_audio_f16_kernel"
                                                             : "mlx_parly_q4_embedding_add_audio_f32_kernel");
    // The order w, scales, biases, audio is the kernel's binding order 0 to 3, relied on by the
    // loop below.
    const BoundArray bound[4] = {bind(*wa), bind(*sa), bind(*ba), bind(*aa)};
    device::CommandBuffer cb = session->queue.command_buffer();
    auto enc = cb.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc->set_kernel(k);
    for (uint32_t i = 0; i < 4; ++i) enc->set_buffer(bound[i].buffer, bound[i].offset, i);
    enc->set_buffer(session->hidden_buffer, static_cast<std::size_t>(slot) * static_cast<std::size_t>(hidden_dim) * e,
                    4);
    // These go to bindings 5 to 10 in this order, after the hidden slot at binding 4. The kernel
    // gets audio_row together with audio_rows, so an out-of-range row is passed on unchanged.
    const int32_t constants[] = {token_id, hidden_dim, group_size, audio_rows, audio_dim, audio_row};
    for (uint32_t i = 0; i < 6; ++i) enc->set_value<int32_t>(constants[i], 5 + i);
    dispatch_grid(*enc, k, static_cast<uint64_t>(hidden_dim));
    enc->end_encoding();
    commit(cb, wait);
  });
}

}  // namespace parly::shim

// Waits for the device, so the hidden slot is ready for use on return.
extern "C" int32_t mlx_parly_decoder_session_load_q4_embedding(mlx_parly_decoder_session* session, mlx_array w,
                                                               mlx_array scales, mlx_array biases, mlx_array audio,
                                                               int32_t rows, int32_t hidden_dim, int32_t group_size,
                                                               int32_t token_id, int32_t audio_rows, int32_t audio_dim,
                                                               int32_t audio_row, int32_t slot, mlx_stream stream) {
  return parly::shim::load_q4_embedding_impl(session, w, scales, biases, audio, rows, hidden_dim, group_size, token_id,
                                             audio_rows, audio_dim, audio_row, slot, stream, true);
}

// Copies count elements, starting at element offset, from the scratch area into out by a plain
// host copy, without a command buffer.
extern "C" int32_t mlx_parly_decoder_session_copy_scratch(mlx_array out, const mlx_parly_decoder_session* session,
                                                          int32_t offset, int32_t count, mlx_stream stream) {
  return parly::shim::guarded([&] {
    if (session == nullptr) fail("native decoder session copy scratch received null session");
    if (offset < 0 || count < 1) fail("invalid native decoder session copy scratch range");
    const auto& o = parly::shim::array(out);
    // The copy is byte for byte, so the dtypes must be equal. out may be larger than count, and
    // its remaining elements are not written.
    if (o->dtype != session_dtype(*session) || o->size() < static_cast<size_t>(count)) {
      fail("native decoder session copy scratch output mismatch");
    }
    const uint64_t e = parly::shim::element_size(session->config.dtype);
    // The range is counted in elements and compared in bytes: offset 10 and count 5 with 2-byte
    // elements end at byte 30.
    if (span(offset, count, e) > session->scratch_bytes) {
      fail("native decoder session copy scratch range exceeds buffer");
    }
    parly::shim::synchronize(stream);
    // The output needs its storage before its data pointer is taken below.
    o->materialize();
    // Only the first `count` elements are written, so a view that is not row-contiguous would
    // put them in the wrong places; the runtime's outputs are row-contiguous.
    if (!o->is_row_contiguous()) fail("native decoder session copy scratch output mismatch");
    const auto* src = static_cast<const std::byte*>(session->scratch_buffer.contents());
    // The output is fresh and held by the caller alone, so writing its storage is safe.
    auto* dst = const_cast<std::byte*>(o->raw_data());
    // offset counts elements, so it is scaled to bytes: offset 10 with 2-byte elements starts
    // reading at byte 20.
    std::memcpy(dst, src + static_cast<uint64_t>(offset) * e,
                static_cast<std::size_t>(static_cast<uint64_t>(count) * e));
  });
}
