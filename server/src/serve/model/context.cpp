// Defaults of the model command's surroundings.
#include "serve/model/context.h"

#include <iostream>

namespace serve::model {

std::ostream& ModelCommandContext::out_stream() const {
  return out ? *out : std::cout;
}
std::ostream& ModelCommandContext::err_stream() const {
  return err ? *err : std::cerr;
}

// When a probe is set its answer is final: an empty result from it means the space is unknown, and
// the real volume is not asked.
std::optional<std::uint64_t> ModelCommandContext::free_disk(const std::filesystem::path& dir) const {
  return available_disk_bytes ? available_disk_bytes(dir) : resources::available_disk_bytes(dir);
}

}  // namespace serve::model
