// Matching of the boolean switch words; ASCII-only case folding, so a non-ASCII letter never
// turns into a word by accident.

#include "common/switch_words.h"

#include <algorithm>

#include "common/ascii.h"

namespace parly::common {
namespace {

// Only the candidate is folded, so a listed word must itself be lower case to match under
// Insensitive: "ON" matches the listed "on".
bool same_word(std::string_view candidate, std::string_view word, WordCase word_case) {
  if (word_case == WordCase::Exact) return candidate == word;
  // The sizes are compared first because std::equal reads as many characters from word as
  // candidate holds; "yesterday" against "yes" would read past the end.
  return candidate.size() == word.size() && std::equal(candidate.begin(), candidate.end(), word.begin(),
                                                       [](char a, char b) { return ascii_lower(a) == b; });
}

template <std::size_t N>
bool in_list(std::string_view candidate, const std::array<std::string_view, N>& words, WordCase word_case) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return same_word(candidate, w, word_case); });
}

}  // namespace

bool is_true_word(std::string_view word, WordCase word_case) {
  return in_list(word, kTrueWords, word_case);
}

bool is_false_word(std::string_view word, WordCase word_case) {
  return in_list(word, kFalseWords, word_case);
}

// The two lists share no word, so the order of the tests does not matter. An empty word is in
// neither and gives nullopt, which stays distinct from false.
std::optional<bool> parse_switch_word(std::string_view word, WordCase word_case) {
  if (is_true_word(word, word_case)) return true;
  if (is_false_word(word, word_case)) return false;
  return std::nullopt;
}

}  // namespace parly::common
