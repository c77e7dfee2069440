// The words every boolean environment switch of the system understands. Only the words live here:
// each switch keeps its own reading rule (trimmed or exact, its default, read once or per call)
// where it is read.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parly::common {

inline constexpr std::array<std::string_view, 4> kTrueWords{"1", "on", "yes", "true"};
inline constexpr std::array<std::string_view, 4> kFalseWords{"0", "no", "off", "false"};

// Most switches accept the words in any ASCII letter case; a few native-layer flags take them
// only exactly as listed.
enum class WordCase { Insensitive, Exact };

// The word is compared as given: callers that accept surrounding blanks trim first.
bool is_true_word(std::string_view word, WordCase word_case = WordCase::Insensitive);
bool is_false_word(std::string_view word, WordCase word_case = WordCase::Insensitive);

// true for a true word, false for a false word, nothing for any other text.
std::optional<bool> parse_switch_word(std::string_view word, WordCase word_case = WordCase::Insensitive);

}  // namespace parly::common
