// Native shim device queries: the engine's switch for Metal availability reads this once, so it
// must report a broken call loudly rather than guess an answer.
#include "mlx/c/parly/device.h"

#include <stdbool.h>

#include "mlx/c/error.h"
#include "mlx/c/metal.h"

extern "C" int32_t mlx_parly_metal_is_available(uint8_t* out) {
  if (out == nullptr) {
    mlx_error("mlx_parly_metal_is_available received null output");
    return 1;
  }
  bool available = false;
  if (mlx_metal_is_available(&available) != 0) {
    // The runtime has already reported the failure through the handler.
    return 1;
  }
  *out = available ? 1 : 0;
  return 0;
}
