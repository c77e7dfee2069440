// Environment text: the one place raw environment bytes become text.
#include "common/env.h"

#include <cstdlib>

#include "common/utf8.h"

namespace parly::common {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace parly::common
