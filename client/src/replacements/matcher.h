// The compiled form of the dictation rules: a character trie over normalised patterns (word
// characters only, lower-cased) that replaces whole-word matches in a transcript, the longest match
// at each starting point winning, left to right. Blanks and punctuation inside a match are ignored,
// so "new line", "new-line" and "newline" all match the same pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace replacements {

// Patterns per matcher; later ones are dropped.
inline constexpr std::size_t kMaxPatterns = 500;

struct MatcherPattern {
  std::u32string normalized;
  std::string replacement;
};

struct MatcherNode {
  std::vector<std::pair<char32_t, std::uint32_t>> children;  // in insertion order, searched linearly
  std::optional<std::string> replacement;
};

class DictationMatcher {
 public:
  DictationMatcher() : nodes_(1) {}

  static DictationMatcher from_patterns(std::vector<MatcherPattern> patterns);

  // Nothing when the text stays as it is (no copy made), else the new text.
  std::optional<std::string> apply_cow(std::string_view text) const;

  std::size_t pattern_count() const { return pattern_count_; }
  const std::vector<MatcherNode>& nodes() const { return nodes_; }

 private:
  std::vector<MatcherNode> nodes_;  // node 0 is the root
  std::size_t pattern_count_ = 0;
};

// Unicode Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_word_char(char32_t c);

// The word characters of `text`, each as its full lower-case form, character by character.
std::u32string normalize(std::string_view text);

using TakenPatterns = std::set<std::pair<std::string, std::u32string>>;

// Appends the normalised pattern unless it has fewer than two characters or the same
// (replacement, pattern) pair was already taken.
void push_pattern(std::vector<MatcherPattern>& patterns, TakenPatterns& taken, std::string_view replacement,
                  std::string_view pattern);

}  // namespace replacements
