// ASCII-only text rules for protocol words, header values, file extensions and model names: only
// the letters A-Z fold, so a non-ASCII byte is never changed or matched by accident.
#pragma once

#include <string>
#include <string_view>

namespace parly::common {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with A-Z turned into a-z; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Equal after ascii_lower on both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

// True when every byte is ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab), also for empty text. Unicode white space counts as text here; see
// is_whitespace_only in utf8.h for the Unicode rule.
bool is_ascii_whitespace_only(std::string_view text);

// The text without the ASCII white space above at either end; Unicode white space stays (see
// trim_whitespace in utf8.h for the Unicode rule).
std::string_view ascii_trim(std::string_view text);

}  // namespace parly::common
