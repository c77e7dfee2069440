// Environment text, shared with the client, and the server's switches by their switch-table entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/switch_table.h"

namespace serve {
using parly::common::env_text;

// A switch the server reads, found in the switch table while compiling.
consteval const parly::common::SwitchSpec& server_switch(std::string_view name) {
  return parly::common::switch_spec(name, parly::common::SwitchReader::Server);
}

// The switch's value as text (unset and non-UTF-8 values read as absent).
inline std::optional<std::string> switch_text(const parly::common::SwitchSpec& spec) {
  return env_text(std::string(spec.name).c_str());
}

// A flag by the rule and default of its table entry.
inline bool switch_on(const parly::common::SwitchSpec& spec) {
  return parly::common::flag_value(spec, switch_text(spec));
}

}  // namespace serve
