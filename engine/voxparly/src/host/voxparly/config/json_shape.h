// Shared wording for configuration documents whose values have the wrong JSON type, so every
// reader in this module reports a mismatch the same way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace voxparly::config::detail {

// "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map",
// "null".
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: <value>, expected <what>" plus " at `<where>`" when `where` is not empty.
std::string invalid_type(const nlohmann::json& value, std::string_view expected, std::string_view where);

// "<message> at `<where>`", or the message alone at the top level.
std::string at_location(std::string message, std::string_view where);

// Appends a member name to a dotted location ("decoder" + "dim" -> "decoder.dim").
std::string member_location(std::string_view parent, std::string_view key);

}  // namespace voxparly::config::detail
