// The native decoder's kernel catalogue on the CPU device: every library and kernel the native
// shim looks up by name, plus the few decisions its callers share (which widths the unchecked
// group-64 matrix kernels accept).
#pragma once

#include <cstdint>
#include <string_view>

namespace parly::native_kernels {

// Puts every kernel of the catalogue into the device's registry. Safe to call any number of
// times from any thread; the shim calls it before it looks a library up, because registration
// from static objects of a static library can be dropped by the linker.
void register_native_kernels();

// Library names, as the shim asks for them.
inline constexpr std::string_view kQ4Library = "mlx_parly_q4_affine_matvec";
inline constexpr std::string_view kRmsNormLibrary = "mlx_parly_rms_norm";
inline constexpr std::string_view kMulScratchLibrary = "mlx_parly_mul_scratch";
inline constexpr std::string_view kRopeScratchLibrary = "mlx_parly_rope_scratch";
inline constexpr std::string_view kWriteKvLibrary = "mlx_parly_write_kv";
inline constexpr std::string_view kAttentionScratchLibrary = "mlx_parly_attention_scratch";
inline constexpr std::string_view kSiluMulLibrary = "mlx_parly_silu_mul";
inline constexpr std::string_view kResidualLibrary = "mlx_parly_residual";
inline constexpr std::string_view kRopeFusedLibrary = "mlx_parly_rope_qk_write_kv_fused";
inline constexpr std::string_view kArgmaxLibrary = "mlx_parly_logits_argmax";
inline constexpr std::string_view kDecoderAttentionF32Library = "mlx_parly_decoder_attention_f32";
inline constexpr std::string_view kDecoderAttentionF16Library = "mlx_parly_decoder_attention_f16";
inline constexpr std::string_view kSessionCopyLibrary = "mlx_parly_session_copy";
inline constexpr std::string_view kTokenHistoryLibrary = "mlx_parly_token_history_probe";

// The group-64 kernels walk whole 1024-element blocks of a row: a caller may pick them only for
// group size 64 and an input width that is a positive multiple of 1024; every other shape takes
// the generic kernels. (The kernels refuse other shapes too, failing their command buffer.)
inline constexpr int32_t kGroup64Block = 1024;
constexpr bool q4_group64_fits(int64_t in_dim, int64_t group_size) {
  return group_size == 64 && in_dim > 0 && in_dim % kGroup64Block == 0;
}

// Whether the generic 4-bit kernels accept a group size for rows of `in_dim` elements: any
// positive group size; the last group of a row may be partial.
constexpr bool q4_generic_fits(int64_t in_dim, int64_t group_size) {
  return in_dim > 0 && group_size > 0;
}

}  // namespace parly::native_kernels
