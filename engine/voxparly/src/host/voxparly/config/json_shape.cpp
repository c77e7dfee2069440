// Error wording for configuration values of the wrong type.

#include "host/voxparly/config/json_shape.h"

namespace voxparly::config::detail {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string at_location(std::string message, std::string_view where) {
  if (!where.empty()) {
    message += " at `";
    message += where;
    message += '`';
  }
  return message;
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected, std::string_view where) {
  return at_location("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected), where);
}

std::string member_location(std::string_view parent, std::string_view key) {
  std::string out(parent);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

}  // namespace voxparly::config::detail
