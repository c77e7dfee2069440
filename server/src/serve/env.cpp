// Environment text: the one place the server turns raw environment bytes into text.
#include "serve/env.h"

#include <cstdlib>

#include "common/utf8.h"

namespace serve {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!parly::common::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace serve
