// The blanks between a dictated or pasted text and the field's text around it. A pure decision
// over UTF-8 texts, shared by the application's live typing and the client's paste on stop.
#pragma once

#include <string_view>

namespace parly::common {

struct TextSpacing {
  // A blank goes before the text / after it.
  bool before = false;
  bool after = false;
  friend bool operator==(const TextSpacing&, const TextSpacing&) = default;
};

// `preceding` is the field's text before the insertion point (its end is enough), `following` the
// text after it (its start is enough). One blank before the text when `preceding` ends in a word
// character (a letter, a digit, a combining mark) or in closing punctuation (. , ! ? : ; a closing
// quote or bracket) and the text starts with neither white space nor punctuation (an opening quote or
// bracket still gets its blank); one blank after it when `following` starts with a word character and
// the text ends in neither white space nor an opening quote or bracket. Nothing at the field's start
// or end, after white space or before punctuation. Bytes that are not UTF-8 count as no character.
TextSpacing text_spacing(std::string_view preceding, std::string_view text, std::string_view following);

}  // namespace parly::common
