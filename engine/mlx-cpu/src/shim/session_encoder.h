// Encoding of the catalogue kernels a decoder session's layers are built from, into a compute
// encoder the caller owns: the single-stage functions and the fused layer body share it, so both
// bind the same buffers at the same indices with the same launch geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/device.h"
#include "shim/shim_internal.h"

namespace parly::shim {

// The kernel variants an encoding uses, chosen by the caller.
struct EncoderVariants {
  bool half = false;              // float16 session (otherwise float32)
  bool group64 = false;           // 64-wide 4-bit matvec wherever the width allows it
  bool parallel_softmax = false;  // float16 attention with the parallel softmax
};

// A bound 4-bit matrix with the shape it is used at.
struct BoundMatrix {
  BoundArray bw, bs, bb;
  int64_t in = 0;
  int64_t rows = 0;
  int64_t group = 1;
};

// Offsets are element offsets into the session's hidden slots, scratch and cache.
class SessionEncoder {
 public:
  SessionEncoder(mlx_parly_decoder_session& s, device::ComputeEncoder& enc, const EncoderVariants& v);

  std::size_t hidden_at(int32_t slot) const;
  std::size_t scratch_at(int64_t offset) const;
  // Byte offset of the key (value false) or value block of a layer in the cache.
  std::size_t cache_block(int32_t layer, bool value) const;

  device::Kernel kernel(std::string_view library, std::string_view name) const;
  // The session-typed kernel "mlx_parly_<base>_f16_kernel" or its f32 twin.
  device::Kernel typed_kernel(std::string_view library, std::string_view base) const;

  void rms_norm(int32_t slot, const BoundArray& weight, int64_t out_offset, float eps);
  // The matrix's weights, scales and biases at indices first .. first + 2.
  void bind_matrix(const BoundMatrix& m, uint32_t first);
  // Projection of x into scratch at out_offset.
  void matvec(const device::Buffer& x, std::size_t x_at, const BoundMatrix& m, int64_t out_offset);
  void matvec_scratch(int64_t x_offset, const BoundMatrix& m, int64_t out_offset);
  void rope(int64_t offset, int32_t heads, int32_t rope_offset, float base, float scale);
  void write_kv(int64_t src_offset, int32_t layer, bool value, int32_t write_idx);
  // Attention in place of the query rows at q_offset; kv_start_idx is the oldest cache entry.
  void attention(int64_t q_offset, int32_t layer, int32_t seq_len, float scale, int32_t kv_start_idx);
  // out = op(a, b) over len elements with one of the element-wise kernels.
  void binary(std::string_view library, std::string_view base, const device::Buffer& a, std::size_t a_at,
              const device::Buffer& b, std::size_t b_at, const device::Buffer& out, std::size_t out_at, int32_t len);
  void residual(int32_t from_slot, int64_t add_offset, int32_t out_slot);
  void silu_mul(int64_t gate_offset, int64_t up_offset, int64_t act_offset);
  // The hidden-wide scratch rows at offset multiplied in place by the ada factor.
  void ada_multiply(int64_t offset, const BoundArray& multiplier);

 protected:
  mlx_parly_decoder_session& s_;
  device::ComputeEncoder& enc_;
  EncoderVariants v_;
  uint64_t e_;
};

}  // namespace parly::shim
