// The failure value of the device layer: a message in the layer's own words, which callers pass
// on as the failure text (the way a Metal error's description would be).
#pragma once

#include <string>

namespace device {

struct Error {
  std::string message;
};

}  // namespace device
