// Reading and writing values by key path in the settings file's JSON object, with the file's
// reading rules: a value of another JSON type counts as missing, and a number read as an integer
// is taken whole or truncated toward zero.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parly::app::settings_json {

using Json = nlohmann::json;
using Path = std::initializer_list<std::string_view>;

// The value at the path, or nullptr when a step is not an object holding the key or the final
// value is null.
const Json* valueAt(const Json& root, Path path);
// Whether every key of the path is present in nested objects, a final null included.
bool containsValueAt(const Json& root, Path path);

// An integral JSON number as it is, a fractional one truncated toward zero; anything else (and a
// number outside the 64-bit range) is none.
std::optional<std::int64_t> intValue(const Json* value);
std::optional<double> doubleValue(const Json* value);
std::optional<bool> boolValue(const Json* value);
std::optional<std::string> stringValue(const Json* value);
// An array whose every element is a string; anything else is none.
std::optional<std::vector<std::string>> stringArrayValue(const Json* value);

// The member of an object, or nullptr (also when `object` is not an object or the member is null).
const Json* member(const Json& object, std::string_view key);

// The stored form of an optional integer: the number, or null.
Json nullableInt(const std::optional<std::int64_t>& value);

// Stores the value at the path, replacing anything on the way that is not an object by a new one.
void setValueAt(Json& root, Path path, Json value);

}  // namespace parly::app::settings_json
