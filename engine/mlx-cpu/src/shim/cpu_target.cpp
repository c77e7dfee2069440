// The C face of the kernels' instruction-set cap.
#include "mlx/c/parly/cpu_target.h"

#include <string>

#include "kernels/cpu_target.h"

namespace kr = parly::mlxrt::kernels;

extern "C" {

const char* mlx_parly_cpu_target(void) {
  return kr::to_string(kr::current_cpu_target()).data();
}

int mlx_parly_cpu_target_unknown(void) {
  return kr::process_cpu_target_unknown() ? 1 : 0;
}

const char* mlx_parly_kernel_instruction_set(void) {
  return kr::kernel_instruction_set().data();
}

// Returns 1 for a null name or one that cpu_target_from does not recognise, and the current cap
// then stays as it is. Returns 0 once the new cap has been applied.
int mlx_parly_set_cpu_target(const char* name) {
  if (name == nullptr) return 1;
  const auto target = kr::cpu_target_from(name);
  if (!target) return 1;
  kr::apply_cpu_target(*target);
  return 0;
}

}  // extern "C"
