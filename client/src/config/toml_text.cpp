// Our own TOML writer: toml++'s formatter prints floats with seventeen digits and decides by width
// whether an array spans lines, while the saved file wants the shortest round-trip floats and
// always one array element per line. Datetimes are printed by toml++ itself.
#include "config/toml_text.h"

#include <fmt/format.h>

#include <cmath>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/toml_quote.h"

namespace config {
namespace {

using parly::common::toml_quoted;

std::string key_text(std::string_view key) {
  return parly::common::toml_key(key);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = fmt::format("{}", value);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string scalar_text(const toml::node& node) {
  if (const auto* v = node.as_string()) return toml_quoted(v->get());
  if (const auto* v = node.as_integer()) return fmt::format("{}", v->get());
  if (const auto* v = node.as_floating_point()) return float_text(v->get());
  if (const auto* v = node.as_boolean()) return v->get() ? "true" : "false";
  if (const auto* v = node.as_date()) return streamed(v->get());
  if (const auto* v = node.as_time()) return streamed(v->get());
  if (const auto* v = node.as_date_time()) return streamed(v->get());
  return {};
}

std::string header_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& segment : path) {
    if (!out.empty()) out += '.';
    out += key_text(segment);
  }
  return out;
}

void write_table(std::string& out, const toml::table& table, std::vector<std::string>& path) {
  bool has_values = false;
  for (const auto& [key, value] : table) has_values = has_values || !value.is_table();
  if (!path.empty() && (has_values || table.empty())) {
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}]\n", header_path(path));
  }
  for (const auto& [key, value] : table) {
    if (value.is_table()) continue;
    out += key_text(key.str()) + " = ";
    const auto* array = value.as_array();
    if (array == nullptr || array->empty()) {
      out += to_toml_inline(value) + "\n";
      continue;
    }
    out += "[\n";
    for (const auto& element : *array) out += "    " + to_toml_inline(element) + ",\n";
    out += "]\n";
  }
  for (const auto& [key, value] : table) {
    if (!value.is_table()) continue;
    path.emplace_back(key.str());
    write_table(out, *value.as_table(), path);
    path.pop_back();
  }
}

}  // namespace

std::string to_toml_inline(const toml::node& value) {
  if (const auto* array = value.as_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out += ", ";
      first = false;
      out += to_toml_inline(element);
    }
    return out + "]";
  }
  if (const auto* table = value.as_table()) {
    if (table->empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto& [key, member] : *table) {
      if (!first) out += ", ";
      first = false;
      out += key_text(key.str()) + " = " + to_toml_inline(member);
    }
    return out + " }";
  }
  return scalar_text(value);
}

std::string to_toml_document(const toml::table& root) {
  std::string out;
  std::vector<std::string> path;
  write_table(out, root, path);
  return out;
}

nlohmann::ordered_json to_json(const toml::node& value) {
  if (const auto* table = value.as_table()) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, member] : *table) out[std::string(key.str())] = to_json(member);
    return out;
  }
  if (const auto* array = value.as_array()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& element : *array) out.push_back(to_json(element));
    return out;
  }
  if (const auto* v = value.as_string()) return v->get();
  if (const auto* v = value.as_integer()) return v->get();
  if (const auto* v = value.as_floating_point()) return v->get();
  if (const auto* v = value.as_boolean()) return v->get();
  return scalar_text(value);  // a datetime: its TOML text
}

}  // namespace config
