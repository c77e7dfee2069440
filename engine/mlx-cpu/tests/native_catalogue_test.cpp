// The native decoder's catalogue as the shim looks it up: every library holds exactly the kernels
// listed here, under these names, and registering twice changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/device.h"
#include "native_kernels/native_kernels.h"

namespace {

// One row of the table: the library name is used whole for the lookup, while the test rebuilds
// each full kernel name from its short form.
struct LibraryKernels {
  const char* library;
  std::vector<std::string> kernels;  // without the "mlx_parly_" prefix and "_kernel" suffix
};

// The test walks this table, so a new library is checked only once it has an entry here. A kernel
// may belong to two libraries: both q4_embedding_add_audio_from_token names appear under
// mlx_parly_q4_affine_matvec and mlx_parly_token_history_probe.
const std::vector<LibraryKernels>& catalogue() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<LibraryKernels> table = {
      {"mlx_parly_q4_affine_matvec",
       {"q4_affine_matvec_f32", "q4_affine_matvec_f16", "q4_affine_matvec64_f16", "q4_qkv_affine64_f16",
        "q4_affine_matvec64_residual_f16", "q4_gate_up_silu64_f16", "q4_embedding_add_audio_f32",
        "q4_embedding_add_audio_f16", "q4_embedding_add_audio_from_token_f32", "q4_embedding_add_audio_from_token_f16",
        "q4_affine_logits_f32", "q4_affine_logits_f16", "q4_affine_logits64_f16"}},
      {"mlx_parly_rms_norm", {"rms_norm_f32", "rms_norm_f16", "rms_norm_mul_f32", "rms_norm_mul_f16"}},
      {"mlx_parly_mul_scratch", {"mul_scratch_array_f32", "mul_scratch_array_f16"}},
      {"mlx_parly_rope_scratch", {"rope_scratch_f32", "rope_scratch_f16"}},
      {"mlx_parly_write_kv", {"write_kv_f32", "write_kv_f16"}},
      {"mlx_parly_attention_scratch",
       {"attention_scratch_f32", "attention_scratch_f16", "attention_scratch_f16_parallel_softmax"}},
      {"mlx_parly_silu_mul", {"silu_mul_f32", "silu_mul_f16"}},
      {"mlx_parly_residual", {"residual_f32", "residual_f16"}},
      {"mlx_parly_rope_qk_write_kv_fused",
       {"rope_table_f32", "rope_qk_write_kv_fused_f32", "rope_qk_write_kv_fused_f16",
        "rope_qk_write_kv_fused_f16_table"}},
      {"mlx_parly_logits_argmax", {"logits_argmax_f32"}},
      {"mlx_parly_decoder_attention_f32", {"decoder_attention_f32"}},
      {"mlx_parly_decoder_attention_f16", {"decoder_attention_f16"}},
      {"mlx_parly_session_copy", {"copy_f32", "copy_f16"}},
      {"mlx_parly_token_history_probe",
       {"store_token_history", "seed_token_history", "q4_embedding_add_audio_from_token_f32",
        "q4_embedding_add_audio_from_token_f16"}},
  };
  return table;
}

TEST(NativeCatalogue, EveryLibraryHoldsExactlyItsKernels) {
  parly::native_kernels::register_native_kernels();
  parly::native_kernels::register_native_kernels();  // a second call registers nothing twice
  for (const LibraryKernels& entry : catalogue()) {
    SCOPED_TRACE(entry.library);
    auto lib = device::system_default_device().library(entry.library);
    // Stops the whole test at the first library not found, because lib is dereferenced below;
    // later entries then go unchecked.
    ASSERT_TRUE(lib.has_value()) << lib.error().message;
    std::vector<std::string> expected;
    // For example, "rms_norm_f32" becomes "mlx_parly_rms_norm_f32_kernel".
    for (const std::string& k : entry.kernels) expected.push_back("mlx_parly_" + k + "_kernel");
    // Vector equality depends on order, and kernel_names() is compared as returned, so it has to
    // be in ascending order. Sorting here lets the table list f32 before f16.
    std::sort(expected.begin(), expected.end());
    // A missing, extra or repeated name fails here, and the loop still goes on to the next
    // library.
    EXPECT_EQ(lib->kernel_names(), expected);
  }
}

}  // namespace
