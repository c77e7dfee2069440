// The dictation rules of the configuration (`dictation.replacements` and `dictation.expansions`)
// compiled once per recording and applied to every transcript: replacements first, then
// expansions over their result.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/error.h"
#include "replacements/matcher.h"

namespace replacements {

struct DictationReplacements {
  DictationMatcher matcher;
};

struct ExpansionRule {
  std::string text;
  std::vector<std::string> patterns;
};

class DictationPostProcessor {
 public:
  // Reads the rule lists from the configuration root; the first malformed entry is the error.
  static std::expected<DictationPostProcessor, parly::common::Error> from_config(const toml::table& root);

  std::string apply(std::string_view text) const;

  const DictationReplacements& replacements() const { return replacements_; }
  const DictationMatcher& expansions() const { return expansions_; }

 private:
  DictationReplacements replacements_;
  DictationMatcher expansions_;
};

}  // namespace replacements
