// The hook action language: which built-in an action string names, and the "sleep" action's
// value. Pure decisions, so every case of the table is tested without running anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace hooks {

enum class BuiltinAction { kCopy, kStash, kPaste, kUnstash, kSound, kShowUi, kHideUi };

struct SleepAction {
  std::uint64_t ms = 0;
  friend bool operator==(const SleepAction&, const SleepAction&) = default;
};

// Anything that is not a built-in: the string is a program with its arguments.
struct ProgramAction {
  friend bool operator==(const ProgramAction&, const ProgramAction&) = default;
};

using ParsedAction = std::variant<BuiltinAction, SleepAction, ProgramAction>;

// Built-in names match exactly (case and blanks count). Errors: the renamed "restore" and the
// three malformed "sleep" forms.
std::expected<ParsedAction, parly::common::Error> parse_action(std::string_view action);

// An unsigned 64-bit decimal with an optional leading "+"; the error names what is wrong.
std::expected<std::uint64_t, parly::common::Error> parse_unsigned_millis(std::string_view text);

// The pause for `ms` milliseconds on the steady clock, saturating at the longest duration the
// clock holds instead of overflowing.
std::chrono::steady_clock::duration sleep_duration(std::uint64_t ms);

}  // namespace hooks
