// Typed member reads for the replies the application decodes from the server and its `model`
// command. A required member that is missing, null or of the wrong JSON type fails the whole
// record; an optional one is absent when missing or null and still fails on a wrong type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace parly::app::json_fields {

using Json = nlohmann::json;
using common::Error;

// The whole text must be one JSON object (a key given twice is refused).
std::expected<Json, Error> parseObject(std::string_view bytes);

// A reply's whole body as one record: parsed as a JSON object, then read by `read` (a callable
// from the object to std::expected<T, Error>); either failure is told as "could not decode <what>".
template <typename T, typename F>
std::expected<T, Error> decodeObject(std::string_view bytes, std::string_view what, F&& read) {
  auto object = parseObject(bytes);
  if (!object) return std::unexpected(object.error().context("could not decode " + std::string(what)));
  std::expected<T, Error> record = read(*object);
  if (!record) return std::unexpected(record.error().context("could not decode " + std::string(what)));
  return record;
}

std::expected<std::int64_t, Error> requiredInt(const Json& object, std::string_view key);
std::expected<std::optional<std::int64_t>, Error> optionalInt(const Json& object, std::string_view key);
std::expected<double, Error> requiredDouble(const Json& object, std::string_view key);
std::expected<std::optional<double>, Error> optionalDouble(const Json& object, std::string_view key);
std::expected<bool, Error> requiredBool(const Json& object, std::string_view key);
std::expected<std::string, Error> requiredString(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, Error> optionalString(const Json& object, std::string_view key);
std::expected<std::vector<std::string>, Error> requiredStringList(const Json& object, std::string_view key);

// The member as an object (required) or nothing (optional: missing or null).
std::expected<const Json*, Error> requiredObject(const Json& object, std::string_view key);
std::expected<const Json*, Error> optionalObject(const Json& object, std::string_view key);
// The member as an array (required).
std::expected<const Json*, Error> requiredArray(const Json& object, std::string_view key);

}  // namespace parly::app::json_fields
