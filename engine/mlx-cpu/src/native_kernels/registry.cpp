// Registers the whole catalogue once per process. The shim calls this explicitly before looking
// a library up: static registration objects in a static library can be dropped by the linker.
#include <mutex>

#include "native_kernels/native_kernels.h"
#include "native_kernels/registration.h"

namespace parly::native_kernels {

void register_native_kernels() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::register_q4_kernels();
    detail::register_embedding_kernels();
    detail::register_vector_kernels();
    detail::register_rope_kernels();
    detail::register_attention_kernels();
  });
}

}  // namespace parly::native_kernels
