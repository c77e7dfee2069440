// Path access on nlohmann values without exceptions: every lookup checks the type first.
#include "parly_app/settings/settings_json.h"

#include <cmath>
#include <limits>

namespace parly::app::settings_json {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* valueAt(const Json& root, Path path) {
  const Json* at = &root;
  for (const auto key : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_null() ? nullptr : at;
}

bool containsValueAt(const Json& root, Path path) {
  const Json* at = &root;
  for (const auto key : path) {
    if (!at->is_object()) return false;
    const auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
  }
  return true;
}

std::optional<std::int64_t> intValue(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double v = std::trunc(value->get<double>());
    // 2^63 itself is already out of range.
    if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<double> doubleValue(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> boolValue(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> stringValue(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> stringArrayValue(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json nullableInt(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void setValueAt(Json& root, Path path, Json value) {
  Json* at = &root;
  const auto last = path.end() - 1;
  for (auto it = path.begin(); it != last; ++it) {
    if (!at->is_object()) *at = Json::object();
    Json& next = (*at)[std::string(*it)];
    if (!next.is_object()) next = Json::object();
    at = &next;
  }
  if (!at->is_object()) *at = Json::object();
  (*at)[std::string(*last)] = std::move(value);
}

}  // namespace parly::app::settings_json
