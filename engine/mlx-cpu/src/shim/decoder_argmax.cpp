// The output head and argmax of the native decoder session: the logits go to a session buffer
// that grows to the largest vocabulary seen, and the host scan keeps the first of equal maxima so
// ties resolve to the lower token id.
#include <memory>
#include <new>

#include "mlx/c/parly/decoder_argmax.h"
#include "shim/shim_internal.h"
#include "native_kernels/native_kernels.h"

using parly::shim::fail;
namespace nk = parly::native_kernels;
namespace shim = parly::shim;

namespace {

// Compared with the session's dtype field; a session with any other value is handled as 32-bit
// float.
constexpr int32_t kFloat16 = 9;

// A buffer of the runtime's allocator seen by the device without a copy.
device::Buffer allocator_buffer(uint64_t bytes) {
  std::shared_ptr<parly::mlxrt::Buffer> storage = parly::mlxrt::Buffer::allocate(bytes);
  // The deallocator is empty on purpose: its capture of storage is what keeps the memory alive for
  // as long as the device buffer holds the callback.
  auto made = device::system_default_device().new_buffer_no_copy(storage->data(), storage->size(),
                                                                 [storage](void*, std::size_t) {});
  return made ? *made : device::Buffer();
}

}  // namespace

// Multiplies the normalised hidden vector in the session's scratch buffer by the quantised output
// matrix, waits for the result, and scans it on the host. Each row is one token id, so rows is the
// vocabulary size. The outputs are written only after every check and the dispatch have succeeded.
extern "C" int32_t mlx_parly_decoder_session_q4_argmax_scratch(int32_t* out_token, float* out_value,
                                                               mlx_parly_decoder_session* session, mlx_array w,
                                                               mlx_array scales, mlx_array biases, int32_t in_dim,
                                                               int32_t rows, int32_t group_size, int32_t norm_offset,
                                                               mlx_stream stream) {
  return shim::guarded([&] {
    const std::string prefix = "native decoder session q4 argmax";
    if (out_token == nullptr || out_value == nullptr) fail(prefix + " received null output");
    if (session == nullptr) fail(prefix + " received null session");
    // Bounding group_size from below comes first in the chain, so the remainder test cannot divide
    // by zero.
    if (in_dim < 1 || rows < 1 || group_size < 1 || norm_offset < 0 || in_dim % group_size != 0) {
      fail("invalid " + prefix + " dimensions");
    }
    const auto& wa = shim::array(w);
    const auto& sa = shim::array(scales);
    const auto& ba = shim::array(biases);
    const mlx_parly_decoder_session_config& c = session->config;
    const uint64_t e = shim::element_size(c.dtype);
    // Both terms are widened before adding, so the sum cannot overflow 32 bits. With in_dim 1280,
    // norm_offset 256 and 2-byte elements, 3072 bytes must fit.
    if ((static_cast<uint64_t>(in_dim) + static_cast<uint64_t>(norm_offset)) * e > session->scratch_bytes) {
      fail(prefix + " scratch range exceeds buffer");
    }
    if (wa->dtype != MLX_UINT32) fail(prefix + " requires uint32 packed weights");
    const mlx_dtype dt = c.dtype == kFloat16 ? MLX_FLOAT16 : MLX_FLOAT32;
    if (sa->dtype != dt || ba->dtype != dt) fail(prefix + " dtype mismatch");
    if (!wa->is_row_contiguous() || !sa->is_row_contiguous() || !ba->is_row_contiguous()) {
      fail(prefix + " requires row-contiguous arrays");
    }
    const auto r = static_cast<uint64_t>(rows);
    // Two 4-bit weights share a byte and the total is rounded up to 32-bit words: in_dim 128 with
    // 10 rows needs 640 bytes, or 160 words. One scale and one bias per group makes 20 of each at
    // group size 64.
    const uint64_t words = (r * ((static_cast<uint64_t>(in_dim) + 1) / 2) + 3) / 4;
    const uint64_t params = r * static_cast<uint64_t>(in_dim / group_size);
    if (wa->size() < words || sa->size() < params || ba->size() < params) {
      fail(prefix + " array size mismatch");
    }
    if (!shim::is_evaluated(*wa) || !shim::is_evaluated(*sa) || !shim::is_evaluated(*ba)) {
      fail(prefix + " requires evaluated buffers");
    }
    if (session->logits_capacity < rows) {
      // The old buffer is dropped and the capacity zeroed before allocating. If the allocation
      // fails, the session then claims no room and the next call tries again.
      session->logits_buffer = device::Buffer();
      session->logits_capacity = 0;
      try {
        // Four bytes per row whatever the session dtype, because the scan below reads the logits
        // as float.
        session->logits_buffer = allocator_buffer(r * 4);
      } catch (const std::bad_alloc&) {
        fail(prefix + " failed to allocate logits");
      }
      if (!session->logits_buffer) fail(prefix + " failed to allocate logits");
      session->logits_capacity = rows;
    }
    shim::synchronize(stream);
    const bool half = c.dtype == kFloat16;
    // The 64-group kernel is chosen only for half precision and a shape that q4_group64_fits
    // accepts; other half-precision shapes use the general kernel.
    const char* name = half && nk::q4_group64_fits(in_dim, group_size) ? "mlx_parly_q4_affine_logits64_f16_kernel"
                       : half                                          ? "mlx_parly_q4_affine_logits_f16_kernel"
                                                                       : "mlx_parly_q4_affine_logits_f32_kernel";
    const device::Kernel k = shim::kernel(shim::library(nk::kQ4Library), name);
    const shim::BoundArray bound[3] = {shim::bind(*wa), shim::bind(*sa), shim::bind(*ba)};
    device::CommandBuffer cb = session->queue.command_buffer();
    auto enc = cb.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc->set_kernel(k);
    enc->set_buffer(session->scratch_buffer, static_cast<std::size_t>(norm_offset) * e, 0);
    for (uint32_t i = 0; i < 3; ++i) enc->set_buffer(bound[i].buffer, bound[i].offset, 1 + i);
    enc->set_buffer(session->logits_buffer, 0, 4);
    enc->set_value<int32_t>(in_dim, 5);
    enc->set_value<int32_t>(rows, 6);
    enc->set_value<int32_t>(group_size, 7);
    shim::dispatch_rows(*enc, k, r);
    enc->end_encoding();
    // Waiting is required here, since the host reads the logits buffer immediately afterwards.
    shim::commit(cb, true);
    const auto* logits = static_cast<const float*>(session->logits_buffer.contents());
    int32_t best = 0;
    // The strict comparison keeps the earlier index on a tie: logits 1, 3, 3 give token 1.
    // Starting from index 0 is valid because rows is at least 1.
    for (int32_t i = 1; i < rows; ++i) {
      if (logits[i] > logits[best]) best = i;
    }
    *out_token = best;
    *out_value = logits[best];
  });
}
