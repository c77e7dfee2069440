// The action table and the "sleep" value rules.
#include "hooks/actions.h"

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hooks {

using parly::common::Error;

namespace {

constexpr std::array<std::pair<std::string_view, BuiltinAction>, 7> kBuiltins{{
    {"copy", BuiltinAction::kCopy},
    {"stash", BuiltinAction::kStash},
    {"paste", BuiltinAction::kPaste},
    {"unstash", BuiltinAction::kUnstash},
    {"sound", BuiltinAction::kSound},
    {"show_ui", BuiltinAction::kShowUi},
    {"hide_ui", BuiltinAction::kHideUi},
}};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> whitespace_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::expected<std::uint64_t, Error> parse_unsigned_millis(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(Error("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Error("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(Error("number too large to fit in target type"));
  return value;
}

std::chrono::steady_clock::duration sleep_duration(std::uint64_t ms) {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kTicksPerMs = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  constexpr auto kMaxMs = static_cast<std::uint64_t>(Duration::max().count() / kTicksPerMs);
  if (ms > kMaxMs) return Duration::max();
  return Duration(static_cast<Duration::rep>(ms) * kTicksPerMs);
}

std::expected<ParsedAction, Error> parse_action(std::string_view action) {
  for (const auto& [name, builtin] : kBuiltins) {
    if (action == name) return builtin;
  }
  if (action == "restore") return std::unexpected(Error("builtin action 'restore' was renamed to 'unstash'"));
  const auto words = whitespace_words(action);
  if (words.empty() || words.front() != "sleep") return ProgramAction{};
  if (words.size() < 2) {
    return std::unexpected(Error("builtin action 'sleep' requires milliseconds (e.g. \"sleep 120\")"));
  }
  if (words.size() > 2) return std::unexpected(Error("builtin action 'sleep' accepts exactly one millisecond value"));
  auto ms = parse_unsigned_millis(words[1]);
  if (!ms)
    return std::unexpected(
        std::move(ms).error().context(fmt::format("invalid millisecond value for 'sleep': {}", words[1])));
  return SleepAction{*ms};
}

}  // namespace hooks
