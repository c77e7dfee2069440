// The client's JSON output form: pretty, two-space indentation, members in insertion order, one
// final newline. Text that is not UTF-8 (a path made of raw bytes) is printed with U+FFFD in place
// of the bad bytes instead of failing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace output {

inline std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace output
