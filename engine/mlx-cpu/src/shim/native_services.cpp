// The two standalone services of the native shim: decoder attention over plain key/value arrays
// and the 4-bit embedding row of a token id held in an array. They run in the stream's order:
// this runtime completes every operation when it is called, so a service runs its kernel on the
// shim's stream queue and returns once `out` holds the result, as the next operation expects.
#include <mutex>

#include "mlx/c/parly/decoder_session.h"
#include "shim/shim_internal.h"
#include "native_kernels/native_kernels.h"

using parly::shim::fail;
namespace nk = parly::native_kernels;

namespace {

// One queue stands for the stream's command encoder; the services are serialised on it.
device::CommandQueue& stream_queue() {
  // The lambda runs on the first call only, and the language makes concurrent first calls wait for
  // it. If no queue can be made, fail throws, the static stays uninitialised and the next call
  // tries again. Callers must therefore be inside guarded, which turns the throw into a return of
  // 1.
  static device::CommandQueue queue = [] {
    auto q = device::system_default_device().new_command_queue();
    if (!q) fail(q.error().message);
    return *q;
  }();
  return queue;
}

int32_t decoder_attention(bool half, mlx_array out, mlx_array q, mlx_array k, mlx_array v, int32_t n_heads,
                          int32_t n_kv_heads, int32_t head_dim, int32_t seq_len, float scale, mlx_stream stream) {
  // A failed check inside this body throws out of the lambda, and guarded reports its text and
  // returns 1. The checks come before any encoding, so a rejected call leaves out untouched.
  return parly::shim::guarded([&] {
    const char* const tag = half ? "f16" : "f32";
    // Requiring at least 1 here is what lets the later casts to unsigned types keep their values;
    // a negative count would turn into a huge size.
    if (n_heads < 1 || n_kv_heads < 1 || head_dim < 1 || seq_len < 1) {
      fail("invalid native decoder attention dimensions");
    }
    const auto& o = parly::shim::array(out);
    const auto& qa = parly::shim::array(q);
    const auto& ka = parly::shim::array(k);
    const auto& va = parly::shim::array(v);
    const mlx_dtype dt = half ? MLX_FLOAT16 : MLX_FLOAT32;
    if (qa->dtype != dt || ka->dtype != dt || va->dtype != dt || o->dtype != dt) {
      fail(std::string("native decoder attention ") + tag + " requires " + (half ? "float16" : "float32") + " arrays");
    }
    // The kernel receives a buffer, a byte offset and the dimensions, but no strides. A transposed
    // or gapped array would be read in the wrong element order, and out would be written in the
    // wrong places.
    if (!qa->is_row_contiguous() || !ka->is_row_contiguous() || !va->is_row_contiguous() || !o->is_row_contiguous()) {
      fail(std::string("native decoder attention ") + tag + " requires row-contiguous arrays");
    }
    // q and out hold one position, n_heads * head_dim elements, while k and v hold seq_len
    // positions. The factors are widened before multiplying because the product can pass the int32
    // range: 32 heads * 128 * 524288 positions is already 2^31. The sizes are lower bounds, so
    // larger arrays are accepted and their tail is ignored.
    const uint64_t qn = static_cast<uint64_t>(n_heads) * static_cast<uint64_t>(head_dim);
    const uint64_t kvn =
        static_cast<uint64_t>(n_kv_heads) * static_cast<uint64_t>(head_dim) * static_cast<uint64_t>(seq_len);
    if (qa->size() < qn || ka->size() < kvn || va->size() < kvn || o->size() < qn) {
      fail(std::string("native decoder attention ") + tag + " array size mismatch");
    }
    // out is tested together with the inputs because the kernel writes into its existing storage;
    // nothing here allocates a result.
    if (!parly::shim::is_evaluated(*qa) || !parly::shim::is_evaluated(*ka) || !parly::shim::is_evaluated(*va) ||
        !parly::shim::is_evaluated(*o)) {
      fail(std::string("native decoder attention ") + tag + " requires evaluated buffers");
    }
    parly::shim::require_stream(stream);
    const device::Library lib =
        parly::shim::library(half ? nk::kDecoderAttentionF16Library : nk::kDecoderAttentionF32Library);
    const device::Kernel kern = parly::shim::kernel(
        lib, half ? "mlx_parly_decoder_attention_f16_kernel" : "mlx_parly_decoder_attention_f32_kernel");
    // The order q, k, v, out gives the buffer indices 0 to 3 in the loop below and must match the
    // kernel's arguments. The array lives until the end of the body, so the storage stays held
    // while the kernel runs.
    const parly::shim::BoundArray bound[4] = {parly::shim::bind(*qa), parly::shim::bind(*ka), parly::shim::bind(*va),
                                              parly::shim::bind(*o)};
    device::CommandBuffer cb = stream_queue().command_buffer();
    auto enc = cb.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc->set_kernel(kern);
    for (uint32_t i = 0; i < 4; ++i) enc->set_buffer(bound[i].buffer, bound[i].offset, i);
    enc->set_value<int32_t>(n_heads, 4);
    enc->set_value<int32_t>(n_kv_heads, 5);
    enc->set_value<int32_t>(head_dim, 6);
    enc->set_value<int32_t>(seq_len, 7);
    enc->set_value<float>(scale, 8);
    // Threadgroup memory holds one 4-byte score per position, in the float16 variant too. With
    // seq_len 100 that is 400 bytes for a head.
    enc->set_threadgroup_memory_length(static_cast<std::size_t>(seq_len) * 4, 0);
    // One threadgroup is launched per query head, so the scores of different heads do not share
    // memory. The group's thread count depends on the kernel's limit and on head_dim.
    enc->dispatch_threadgroups(device::Size3{static_cast<uint64_t>(n_heads)},
                               device::Size3{parly::shim::head_threads(kern, head_dim)});
    enc->end_encoding();
    // Waiting is what makes out complete on return, and it also lets an execution error reach
    // guarded as a failure instead of being lost.
    parly::shim::commit(cb, true);
  });
}

}  // namespace

// Fixes the element type to float32 for both the dtype checks and the kernel choice; float16
// arrays are rejected, not converted.
extern "C" int32_t mlx_parly_decoder_attention_f32(mlx_array out, mlx_array q, mlx_array k, mlx_array v,
                                                   int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                                   int32_t seq_len, float scale, mlx_stream stream) {
  return decoder_attention(false, out, q, k, v, n_heads, n_kv_heads, head_dim, seq_len, scale, stream);
}

extern "C" int32_t mlx_parly_decoder_attention_f16(mlx_array out, mlx_array q, mlx_array k, mlx_array v,
                                                   int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                                   int32_t seq_len, float scale, mlx_stream stream) {
  return decoder_attention(true, out, q, k, v, n_heads, n_kv_heads, head_dim, seq_len, scale, stream);
}

extern "C" int32_t mlx_parly_q4_embedding_add_audio_from_token(mlx_array out, mlx_array token, mlx_array w,
                                                               mlx_array scales, mlx_array biases, mlx_array audio,
                                                               int32_t vocab_size, int32_t dim, int32_t group_size,
                                                               int32_t audio_tokens, int32_t audio_dim,
                                                               int32_t decode_pos, mlx_stream stream) {
  return parly::shim::guarded([&] {
    // The order of the tests matters: group_size < 1 is ruled out before the modulo, so a zero
    // group size cannot cause a division by zero. The modulo itself makes a row consist of whole
    // groups, which the params count below relies on.
    if (vocab_size < 1 || dim < 1 || group_size < 1 || audio_dim < 0 || audio_tokens < 0 || dim % group_size != 0) {
      fail("invalid native q4 embedding dimensions");
    }
    // The audio width matters only when decode_pos names an audio row. With audio_tokens 10,
    // position 9 needs audio_dim equal to dim, while position 12 or -1 accepts another width,
    // including 0.
    if (decode_pos >= 0 && decode_pos < audio_tokens && audio_dim != dim) {
      fail("native q4 embedding audio dim mismatch");
    }
    // The lookup rejects an empty handle, so audio must be a real array even when decode_pos
    // selects no audio row.
    const auto& o = parly::shim::array(out);
    const auto& ta = parly::shim::array(token);
    const auto& wa = parly::shim::array(w);
    const auto& sa = parly::shim::array(scales);
    const auto& ba = parly::shim::array(biases);
    const auto& aa = parly::shim::array(audio);
    if (ta->dtype != MLX_INT32) fail("native q4 embedding requires int32 token");
    if (wa->dtype != MLX_UINT32) fail("native q4 embedding requires uint32 packed weights");
    // One kernel variant reads scales, biases and audio and writes out, so the four must share a
    // type; the type of out then picks the variant.
    if (sa->dtype != ba->dtype || sa->dtype != aa->dtype || sa->dtype != o->dtype) {
      fail("native q4 embedding requires matching scales/biases/audio/out dtype");
    }
    if (o->dtype != MLX_FLOAT16 && o->dtype != MLX_FLOAT32) {
      fail("native q4 embedding supports float16 or float32 output");
    }
    if (!o->is_row_contiguous() || !ta->is_row_contiguous() || !wa->is_row_contiguous() || !sa->is_row_contiguous() ||
        !ba->is_row_contiguous() || !aa->is_row_contiguous()) {
      fail("native q4 embedding requires row-contiguous arrays");
    }
    const auto rows = static_cast<uint64_t>(vocab_size);
    // A row packs two 4-bit codes per byte, rounded up to whole bytes, and the total is rounded up
    // to 32-bit words. With vocab_size 3 and dim 6, a row takes 3 bytes, the table 9, and (9 + 3)
    // / 4 gives 3 words.
    const uint64_t words = (rows * ((static_cast<uint64_t>(dim) + 1) / 2) + 3) / 4;
    // There is one scale and one bias per group in a row: vocab_size 3, dim 6 and group_size 2
    // need 9 of both.
    const uint64_t params = rows * static_cast<uint64_t>(dim / group_size);
    // A single token element is enough. With audio_tokens 0 the required audio size is 0, so an
    // audio array without elements passes.
    if (ta->size() == 0 || wa->size() < words || sa->size() < params || ba->size() < params ||
        aa->size() < static_cast<uint64_t>(audio_dim) * static_cast<uint64_t>(audio_tokens) ||
        o->size() < static_cast<uint64_t>(dim)) {
      fail("native q4 embedding array size mismatch");
    }
    for (const auto* a : {&o, &ta, &wa, &sa, &ba, &aa}) {
      if (!parly::shim::is_evaluated(**a)) fail("native q4 embedding requires evaluated buffers");
    }
    parly::shim::require_stream(stream);
    const bool half = o->dtype == MLX_FLOAT16;
    const device::Library lib = parly::shim::library(nk::kQ4Library);
    const device::Kernel kern =
        parly::shim::kernel(lib, half ? "mlx_parly_q4_embedding_add_audio_from_token_f16_kernel"
                                      : "mlx_parly_q4_embedding_add_audio_from_token_f32_kernel");
    // The order here is the kernel's argument order, indices 0 to 5, and differs from the C
    // signature, where out comes first.
    const parly::shim::BoundArray bound[6] = {parly::shim::bind(*ta), parly::shim::bind(*wa), parly::shim::bind(*sa),
                                              parly::shim::bind(*ba), parly::shim::bind(*aa), parly::shim::bind(*o)};
    device::CommandBuffer cb = stream_queue().command_buffer();
    auto enc = cb.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc->set_kernel(kern);
    for (uint32_t i = 0; i < 6; ++i) enc->set_buffer(bound[i].buffer, bound[i].offset, i);
    // These follow the buffers at indices 6 to 11, from vocab_size at 6 to decode_pos at 11.
    // Reordering the list changes what the kernel reads without any compile error.
    const int32_t constants[] = {vocab_size, dim, group_size, audio_tokens, audio_dim, decode_pos};
    for (uint32_t i = 0; i < 6; ++i) enc->set_value<int32_t>(constants[i], 6 + i);
    // The grid has dim threads, matching the dim elements that out must hold.
    parly::shim::dispatch_grid(*enc, kern, static_cast<uint64_t>(dim));
    enc->end_encoding();
    parly::shim::commit(cb, true);
  });
}
