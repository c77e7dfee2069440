// The trie matcher. Character properties and full lower-case mappings come from ICU; text that is
// all ASCII takes the letter and digit ranges instead, which give the same answers.
#include "replacements/matcher.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace replacements {
namespace {

bool ascii_word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Appends the full lower-case form of one character, without context-dependent rules.
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  UChar source[2];
  std::int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
  UChar lowered[16];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToLower(lowered, 16, source, length, "", &status);
  if (U_FAILURE(status) || n > 16) {
    out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    return;
  }
  for (std::int32_t i = 0; i < n;) {
    UChar32 cp = 0;
    U16_NEXT(lowered, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

// One character of the input: its code point (negative for a byte that is not UTF-8) and bytes.
struct InputChar {
  std::int32_t code = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool word = false;
};

std::vector<InputChar> decode(std::string_view text) {
  std::vector<InputChar> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const bool word = c >= 0 && is_word_char(static_cast<char32_t>(c));
    out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i), word});
  }
  return out;
}

// One entry of the normalised view: a lower-case character and the input character it came from.
struct ViewEntry {
  char32_t ch;
  std::size_t input;
};

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return ascii_word(c);
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::u32string normalize(std::string_view text) {
  std::u32string out;
  for (const InputChar& c : decode(text)) {
    if (c.word) append_lower(out, static_cast<char32_t>(c.code));
  }
  return out;
}

void push_pattern(std::vector<MatcherPattern>& patterns, TakenPatterns& taken, std::string_view replacement,
                  std::string_view pattern) {
  std::u32string normalized = normalize(pattern);
  if (normalized.size() < 2) return;
  if (!taken.emplace(std::string(replacement), normalized).second) return;
  patterns.push_back({std::move(normalized), std::string(replacement)});
}

DictationMatcher DictationMatcher::from_patterns(std::vector<MatcherPattern> patterns) {
  std::stable_sort(patterns.begin(), patterns.end(), [](const MatcherPattern& a, const MatcherPattern& b) {
    return a.normalized.size() > b.normalized.size();
  });
  DictationMatcher out;
  for (const auto& pattern : patterns) {
    std::uint32_t at = 0;
    for (const char32_t ch : pattern.normalized) {
      auto& children = out.nodes_[at].children;
      const auto child = std::ranges::find(children, ch, &std::pair<char32_t, std::uint32_t>::first);
      if (child != children.end()) {
        at = child->second;
        continue;
      }
      const auto index = static_cast<std::uint32_t>(out.nodes_.size());
      out.nodes_[at].children.emplace_back(ch, index);
      out.nodes_.emplace_back();
      at = index;
    }
    if (!out.nodes_[at].replacement) {
      out.nodes_[at].replacement = pattern.replacement;
      ++out.pattern_count_;
    }
  }
  return out;
}

std::optional<std::string> DictationMatcher::apply_cow(std::string_view text) const {
  if (text.empty() || pattern_count_ == 0) return std::nullopt;
  const std::vector<InputChar> input = decode(text);
  std::vector<ViewEntry> view;
  std::u32string lowered;
  for (std::size_t k = 0; k < input.size(); ++k) {
    if (!input[k].word) continue;
    lowered.clear();
    append_lower(lowered, static_cast<char32_t>(input[k].code));
    for (const char32_t ch : lowered) view.push_back({ch, k});
  }
  if (view.empty()) return std::nullopt;

  const auto starts_word = [&](std::size_t k) { return k == 0 || !input[k - 1].word; };
  const auto ends_word = [&](std::size_t k) { return k + 1 == input.size() || !input[k + 1].word; };

  struct Match {
    std::size_t begin;
    std::size_t end;
    const std::string* replacement;
  };
  std::vector<Match> matches;
  std::size_t e = 0;
  while (e < view.size()) {
    if (!starts_word(view[e].input)) {
      ++e;
      continue;
    }
    std::uint32_t node = 0;
    std::optional<std::size_t> last;  // the final view entry of the best candidate
    const std::string* replacement = nullptr;
    for (std::size_t j = e; j < view.size(); ++j) {
      const auto& children = nodes_[node].children;
      const auto child = std::ranges::find(children, view[j].ch, &std::pair<char32_t, std::uint32_t>::first);
      if (child == children.end()) break;
      node = child->second;
      if (nodes_[node].replacement && ends_word(view[j].input)) {
        last = j;
        replacement = &*nodes_[node].replacement;
      }
    }
    if (!last) {
      ++e;
      continue;
    }
    matches.push_back({input[view[e].input].begin, input[view[*last].input].end, replacement});
    // A character whose lower case is several entries is never split between two matches.
    e = *last + 1;
    while (e < view.size() && view[e].input == view[*last].input) ++e;
  }
  if (matches.empty()) return std::nullopt;

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& m : matches) {
    out.append(text.substr(copied, m.begin - copied));
    out += *m.replacement;
    copied = m.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace replacements
