// Member reads with the strict rules of the decoded replies: integers are whole numbers within
// 64 bits (a floating-point number with no fraction counts), reals are any number.
#include "parly_app/serve/json_fields.h"

#include <cmath>
#include <limits>

#include "common/strict_json.h"

namespace parly::app::json_fields {
namespace {

// Also the answer for a key that is present but null, because `member` folds both cases into
// nullptr.
Error missing(std::string_view key) {
  return Error("missing required key `" + std::string(key) + "`");
}

Error wrongType(std::string_view key, std::string_view expected) {
  return Error("key `" + std::string(key) + "` is not " + std::string(expected));
}

// Nothing when the key is absent or null.
const Json* member(const Json& object, std::string_view key) {
  // The pointer handed back points into `object` and owns nothing, so it holds only while the
  // caller keeps that object alive and unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::int64_t> asInt(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // 3.0 gives 3, while 3.5 gives nothing. The range test must come before the cast, since
  // converting a double outside the target's range is undefined behaviour. The lower bound is
  // inclusive because -2^63 is itself a valid value.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 itself does not fit; everything below it with no fraction does.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  // Nothing is converted from other types: the string "5" or the value true is not an integer
  // here.
  return std::nullopt;
}

}  // namespace

std::expected<Json, Error> parseObject(std::string_view bytes) {
  auto parsed = common::parse_json_strict(bytes);
  if (!parsed) return std::unexpected(Error("reply is not valid JSON", parsed.error().message));
  // Valid JSON such as 42 or [] parses but stops here, so the readers below can rely on having an
  // object to search.
  if (!parsed->is_object()) return std::unexpected(Error("reply is not a JSON object"));
  return std::move(*parsed);
}

// Three outcomes: an error for a wrong type, an empty optional for a missing or null key,
// otherwise the number.
std::expected<std::optional<std::int64_t>, Error> optionalInt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  auto i = asInt(*v);
  if (!i) return std::unexpected(wrongType(key, "an integer"));
  return i;
}

std::expected<std::int64_t, Error> requiredInt(const Json& object, std::string_view key) {
  auto v = optionalInt(object, key);
  if (!v) return std::unexpected(v.error());
  // The outer test above passes a type error on unchanged; this inner one turns mere absence into
  // an error.
  if (!*v) return std::unexpected(missing(key));
  return **v;
}

std::expected<std::optional<double>, Error> optionalDouble(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  // Whole numbers pass too, so 5 reads as 5.0; integers beyond 2^53 may be rounded.
  if (!v->is_number()) return std::unexpected(wrongType(key, "a number"));
  return v->get<double>();
}

std::expected<double, Error> requiredDouble(const Json& object, std::string_view key) {
  auto v = optionalDouble(object, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(key));
  return **v;
}

std::expected<bool, Error> requiredBool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Absence is tested before the type, so a null is told as missing and not as a wrong type. 0 and
  // 1 are not taken for booleans.
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(wrongType(key, "a boolean"));
  return v->get<bool>();
}

// An empty string counts as present, so `requiredString` accepts it as well.
std::expected<std::optional<std::string>, Error> optionalString(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return std::unexpected(wrongType(key, "a string"));
  return v->get<std::string>();
}

std::expected<std::string, Error> requiredString(const Json& object, std::string_view key) {
  auto v = optionalString(object, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(key));
  return std::move(**v);
}

std::expected<std::vector<std::string>, Error> requiredStringList(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(wrongType(key, "a list"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One bad item fails the whole list: ["a", 1] gives an error, not a list of one. An empty
    // array is a valid, empty result.
    if (!item.is_string()) return std::unexpected(wrongType(key, "a list of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<const Json*, Error> optionalObject(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // A null pointer inside a successful result means absent; callers must test both the result and
  // the pointer.
  if (!v) return nullptr;
  if (!v->is_object()) return std::unexpected(wrongType(key, "an object"));
  return v;
}

std::expected<const Json*, Error> requiredObject(const Json& object, std::string_view key) {
  auto v = optionalObject(object, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(key));
  return *v;
}

std::expected<const Json*, Error> requiredArray(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::unexpected(missing(key));
  // Only the container is checked; the elements may be of any type and are left to the caller.
  if (!v->is_array()) return std::unexpected(wrongType(key, "a list"));
  return v;
}

}  // namespace parly::app::json_fields
