// How the engine reads one environment variable: where values come from (the process, or a map
// in tests) and the parsing kinds its switches use. Each switch picks its kind and default where
// it is declared; nothing here is cached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace voxparly::switches {

// The raw bytes of a variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
const EnvLookup& process_environment();

// A fixed set of variables, for tests and tools that must not touch the process environment.
EnvLookup environment_from(std::map<std::string, std::string, std::less<>> variables);

// A yes-word ("1", "on", "yes", "true") or no-word ("0", "no", "off", "false") after removing
// white space at both ends, in any letter case; nothing for other text, unset or non-UTF-8 values.
std::optional<bool> env_flag_value(std::string_view name, const EnvLookup& env = process_environment());

// env_flag_value with `fallback` in place of nothing.
bool env_flag_or_default(std::string_view name, bool fallback, const EnvLookup& env = process_environment());

// The untrimmed value is exactly "1", "on", "yes" or "true".
bool env_exact_flag(std::string_view name, const EnvLookup& env = process_environment());

// A count: unsigned 64-bit decimal with an optional leading "+", white space removed at both
// ends. Unset and non-UTF-8 values are told apart from unparsable ones because some switches
// give them different defaults.
struct CountReading {
  enum class State { Unset, Unparsable, Parsed };
  State state = State::Unset;
  std::uint64_t value = 0;  // Parsed only

  std::optional<std::uint64_t> parsed() const { return state == State::Parsed ? std::optional(value) : std::nullopt; }
};
CountReading parse_count(std::optional<std::string_view> raw);
CountReading env_count(std::string_view name, const EnvLookup& env = process_environment());

// A signed 32-bit decimal with an optional sign, white space removed at both ends; nothing when
// unset, non-UTF-8 or unparsable.
std::optional<std::int32_t> parse_token_id(std::optional<std::string_view> raw);

}  // namespace voxparly::switches
