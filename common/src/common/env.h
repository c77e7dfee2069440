// Reading the process environment as text: an unset variable and one whose value is not valid
// UTF-8 both read as absent, which is how every PARLY_* reader treats them.
#pragma once

#include <optional>
#include <string>

namespace parly::common {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace parly::common
