// ASCII case folding and white-space tests.
#include "common/ascii.h"

#include <algorithm>

namespace parly::common {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many bytes from b as a has and would run
  // past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

namespace {
constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";
}  // namespace

bool is_ascii_whitespace_only(std::string_view text) {
  return text.find_first_not_of(kAsciiWhitespace) == std::string_view::npos;
}

std::string_view ascii_trim(std::string_view text) {
  const auto first = text.find_first_not_of(kAsciiWhitespace);
  // Blank or empty text has no first byte to keep, and substr would throw on npos.
  if (first == std::string_view::npos) return {};
  // Returns a view into the caller's text, which must outlive it. For "  ab " first is 2 and the
  // last kept byte is 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kAsciiWhitespace) - first + 1);
}

}  // namespace parly::common
