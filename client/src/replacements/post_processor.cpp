// Compiling the two rule lists. Every entry is checked before any pattern is taken, so the first
// malformed entry fails the whole compilation and nothing half-built is used.
#include "replacements/post_processor.h"

#include <algorithm>
#include <tuple>

#include "common/utf8.h"

namespace replacements {
namespace {

using parly::common::Error;

// The term does double duty: it is the text written out and also its own first pattern, with the
// aliases as further spellings that lead to it.
struct ReplacementRule {
  std::string term;
  std::vector<std::string> aliases;
};

// Null covers a missing `dictation` table, a `dictation` that is not a table and a missing key
// alike, and both callers read it as an empty list. The pointer refers into `root`, so the
// configuration must outlive its use.
const toml::node* dictation_list(const toml::table& root, std::string_view name) {
  const auto* dictation = root.get_as<toml::table>("dictation");
  return dictation == nullptr ? nullptr : dictation->get(name);
}

// An array of strings, or the error `not_array` / `not_string`.
std::expected<std::vector<std::string>, Error> strings_of(const toml::node& node, const char* not_array,
                                                          const char* not_string) {
  // It is all or nothing: one element of another type discards the strings gathered so far. An
  // empty array is fine and gives an empty vector.
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(Error(not_array));
  std::vector<std::string> out;
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return std::unexpected(Error(not_string));
    out.push_back(text->get());
  }
  return out;
}

// Rules keep the order of the configuration, and that order matters later: when the pattern limit
// is reached, it is the later entries that lose out.
std::expected<std::vector<ReplacementRule>, Error> replacement_rules(const toml::table& root) {
  std::vector<ReplacementRule> rules;
  const toml::node* list = dictation_list(root, "replacements");
  if (list == nullptr) return rules;
  const auto* array = list->as_array();
  if (array == nullptr) return std::unexpected(Error("dictation.replacements must be an array"));
  for (const auto& entry : *array) {
    // The short form: a bare string is a term without aliases, and it may stand in the same array
    // as table entries.
    if (const auto* term = entry.as_string()) {
      rules.push_back({term->get(), {}});
      continue;
    }
    const auto* table = entry.as_table();
    if (table == nullptr) return std::unexpected(Error("dictation.replacements entries must be strings or tables"));
    // get_as gives null for a missing key and for a value of another type, so one message serves
    // both cases.
    const auto* term = table->get_as<std::string>("term");
    if (term == nullptr) return std::unexpected(Error("dictation.replacements table entries require a term string"));
    ReplacementRule rule{term->get(), {}};
    if (const auto* aliases = table->get("aliases")) {
      auto texts = strings_of(*aliases, "dictation replacements aliases must be an array",
                              "dictation replacements aliases must be strings");
      if (!texts) return std::unexpected(std::move(texts.error()));
      rule.aliases = std::move(*texts);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::expected<std::vector<ExpansionRule>, Error> expansion_rules(const toml::table& root) {
  std::vector<ExpansionRule> rules;
  const toml::node* list = dictation_list(root, "expansions");
  if (list == nullptr) return rules;
  const auto* array = list->as_array();
  if (array == nullptr) return std::unexpected(Error("dictation.expansions must be an array"));
  for (const auto& entry : *array) {
    const auto* table = entry.as_table();
    if (table == nullptr) return std::unexpected(Error("dictation.expansions entries must be tables"));
    // "to" is consulted only when "text" is absent. A "text" of the wrong type is an error even if
    // a good "to" stands beside it.
    const toml::node* text = table->get("text");
    if (text == nullptr) text = table->get("to");
    if (text == nullptr || !text->is_string()) {
      return std::unexpected(Error("dictation.expansions table entries require a text or to string"));
    }
    ExpansionRule rule{text->as_string()->get(), {}};
    if (const auto* trigger = table->get_as<std::string>("trigger")) rule.patterns.push_back(trigger->get());
    if (const auto* from = table->get("from")) {
      if (const auto* one = from->as_string()) {
        rule.patterns.push_back(one->get());
      } else {
        // "from" takes two shapes, so a value that is neither a string nor an array and an array
        // with a non-string element get the same message.
        constexpr const char* kFromError = "dictation expansions from must be a string or array of strings";
        auto texts = strings_of(*from, kFromError, kFromError);
        if (!texts) return std::unexpected(std::move(texts.error()));
        rule.patterns.insert(rule.patterns.end(), texts->begin(), texts->end());
      }
    }
    for (const auto& [key, not_array, not_string] :
         {std::tuple{"triggers", "dictation expansions triggers must be an array",
                     "dictation expansions triggers must be strings"},
          std::tuple{"aliases", "dictation expansions aliases must be an array",
                     "dictation expansions aliases must be strings"}}) {
      if (const auto* node = table->get(key)) {
        auto texts = strings_of(*node, not_array, not_string);
        if (!texts) return std::unexpected(std::move(texts.error()));
        rule.patterns.insert(rule.patterns.end(), texts->begin(), texts->end());
      }
    }
    // One non-blank pattern is enough: a blank trigger next to the alias "brb" passes. Trimming
    // serves this test only; the patterns are kept as written and normalised when they are taken.
    const bool any = std::ranges::any_of(
        rule.patterns, [](const std::string& p) { return !parly::common::trim_whitespace(p).empty(); });
    if (!any) {
      return std::unexpected(Error("dictation.expansions table entries require a trigger, from, or triggers value"));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Takes the patterns of one replacement text while the list has room.
void take(std::vector<MatcherPattern>& patterns, TakenPatterns& taken, std::string_view replacement,
          std::string_view pattern) {
  // The size is tested before each pattern, so with 499 held one more fits and everything after it
  // is dropped silently, without an error.
  if (patterns.size() < kMaxPatterns) push_pattern(patterns, taken, replacement, pattern);
}

}  // namespace

// The two lists have their own pattern vectors and their own sets of taken pairs, so each gets the
// full limit and neither blocks a pattern of the other. A fault in the replacements is reported
// before the expansions are looked at.
std::expected<DictationPostProcessor, Error> DictationPostProcessor::from_config(const toml::table& root) {
  auto replacement_list = replacement_rules(root);
  if (!replacement_list) return std::unexpected(std::move(replacement_list.error()));
  std::vector<MatcherPattern> replacement_patterns;
  TakenPatterns replacement_taken;
  for (const auto& rule : *replacement_list) {
    // A blank term is skipped together with its aliases rather than refused, since there would be
    // nothing to write in their place.
    const std::string term(parly::common::trim_whitespace(rule.term));
    if (term.empty()) continue;
    // Taking the term as a pattern of itself restores its spelling: with the term "GitHub", a
    // dictated "git hub" becomes "GitHub". It goes first, so it gets a place before its aliases.
    take(replacement_patterns, replacement_taken, term, term);
    for (const auto& alias : rule.aliases) take(replacement_patterns, replacement_taken, term, alias);
  }

  auto expansion_list = expansion_rules(root);
  if (!expansion_list) return std::unexpected(std::move(expansion_list.error()));
  std::vector<MatcherPattern> expansion_patterns;
  TakenPatterns expansion_taken;
  for (const auto& rule : *expansion_list) {
    const std::string text(parly::common::trim_whitespace(rule.text));
    if (text.empty()) continue;
    for (const auto& pattern : rule.patterns) take(expansion_patterns, expansion_taken, text, pattern);
  }

  // Both lists have been read without error by now, so a matcher is never built from one good list
  // and one bad one.
  DictationPostProcessor out;
  out.replacements_.matcher = DictationMatcher::from_patterns(std::move(replacement_patterns));
  out.expansions_ = DictationMatcher::from_patterns(std::move(expansion_patterns));
  return out;
}

std::string DictationPostProcessor::apply(std::string_view text) const {
  std::optional<std::string> replaced = replacements_.matcher.apply_cow(text);
  // `middle` only views `replaced` or the caller's text, so `replaced` must stay untouched until
  // the expansions have run. If a replacement turns "be right back" into "BRB", an expansion
  // triggered by "brb" then applies to it; replacements are not run again over expanded text.
  const std::string_view middle = replaced ? std::string_view(*replaced) : text;
  if (auto expanded = expansions_.apply_cow(middle)) return std::move(*expanded);
  return replaced ? std::move(*replaced) : std::string(text);
}

}  // namespace replacements
