// The error value of the model-file readers that need no tensors. It carries the system's own
// message text; the tensor side wraps it into the engine's general error when it passes it on.
#pragma once

#include <string>

namespace voxparly::config {

struct ConfigError {
  std::string message;
};

}  // namespace voxparly::config
