// The streaming safetensors writer lives in common/ (the server's converter writes with it too);
// the generator keeps calling it by its parly_tools names.
#pragma once

#include "common/safetensors_writer.h"

namespace parly_tools {

using parly::common::safetensors_dtype_size;
using parly::common::SafetensorsEntry;
using parly::common::SafetensorsWriter;

}  // namespace parly_tools
