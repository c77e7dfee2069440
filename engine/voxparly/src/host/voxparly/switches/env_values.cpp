// The parsing kinds of the engine's environment variables.

#include "host/voxparly/switches/env_values.h"

#include <charconv>
#include <cstdlib>

#include "common/switch_words.h"
#include "common/utf8.h"

namespace voxparly::switches {
namespace {

// The value as text, or nothing when unset or not UTF-8 (both count as absent).
std::optional<std::string_view> as_text(const std::optional<std::string>& raw) {
  if (!raw || !parly::common::is_valid_utf8(*raw)) return std::nullopt;
  // The view points into the caller's string, so raw must outlive the result.
  return std::string_view(*raw);
}

template <class Int>
std::optional<Int> parse_decimal(std::string_view text, bool allow_minus) {
  // Remembers the plus because std::from_chars does not accept one, so it is stripped by hand. The
  // flag then blocks a second sign: \"+-5\" is refused.
  bool plus = false;
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    plus = true;
  }
  // One sign at most, then at least one digit; from_chars reads the '-' itself.
  const std::size_t first_digit = (!plus && allow_minus && text.starts_with('-')) ? 1 : 0;
  // Also catches \"\", \"+\" and \"-\", which have no digit after the sign.
  if (text.size() <= first_digit || text[first_digit] < '0' || text[first_digit] > '9') {
    return std::nullopt;
  }
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The error code catches numbers that do not fit Int, and the end check catches trailing text
  // such as \"12x\".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const EnvLookup& process_environment() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null character, so the name is copied into a string first.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return lookup;
}

EnvLookup environment_from(std::map<std::string, std::string, std::less<>> variables) {
  // The lookup owns its map, so it does not depend on the caller's variables. The transparent
  // std::less<> lets find take the string_view directly.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<bool> env_flag_value(std::string_view name, const EnvLookup& env) {
  // Held in a local because text is a view into it.
  const auto raw = env(name);
  const auto text = as_text(raw);
  if (!text) return std::nullopt;
  return parly::common::parse_switch_word(parly::common::trim_whitespace(*text));
}

bool env_flag_or_default(std::string_view name, bool fallback, const EnvLookup& env) {
  return env_flag_value(name, env).value_or(fallback);
}

bool env_exact_flag(std::string_view name, const EnvLookup& env) {
  const auto raw = env(name);
  // The value is passed on untrimmed, and an unset variable gives false.
  return raw && parly::common::is_true_word(*raw, parly::common::WordCase::Exact);
}

CountReading parse_count(std::optional<std::string_view> raw) {
  if (!raw || !parly::common::is_valid_utf8(*raw)) return {};
  const auto value = parse_decimal<std::uint64_t>(parly::common::trim_whitespace(*raw), /*allow_minus=*/false);
  // Covers blank text, any minus sign and values above the 64-bit range, so \"-3\" is unparsable
  // while \" 42 \" gives 42.
  if (!value) return {CountReading::State::Unparsable, 0};
  return {CountReading::State::Parsed, *value};
}

CountReading env_count(std::string_view name, const EnvLookup& env) {
  const auto raw = env(name);
  if (!raw) return {};
  return parse_count(std::string_view(*raw));
}

std::optional<std::int32_t> parse_token_id(std::optional<std::string_view> raw) {
  if (!raw || !parly::common::is_valid_utf8(*raw)) return std::nullopt;
  // Negative ids parse, so \"-1\" gives -1; \"2147483648\" exceeds the 32-bit range and gives
  // nothing.
  return parse_decimal<std::int32_t>(parly::common::trim_whitespace(*raw), /*allow_minus=*/true);
}

}  // namespace voxparly::switches
