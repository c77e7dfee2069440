// What the ctx pointers of the C handles point to. Only the runtime's own files look inside;
// operations go through array_of / set_result (array_impl.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mlx/c/stream.h"
#include "runtime/array_impl.h"

namespace parly::mlxrt {

struct ArrayHandle {
  ArrayPtr impl;
};

struct VectorHandle {
  std::vector<ArrayPtr> items;
};

// Ordered maps, so iteration visits keys in ascending byte order.
struct ArrayMapHandle {
  std::map<std::string, ArrayPtr> items;
};

struct StringMapHandle {
  std::map<std::string, std::string> items;
};

struct StreamHandle {
  mlx_device_type device = MLX_CPU;
  int index = 0;
};

}  // namespace parly::mlxrt
