// The spacing rule, over ICU's general categories.
#include "common/text_spacing.h"

#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace parly::common {

namespace {

// The code point that starts at `at`, or nothing for a malformed sequence.
std::optional<UChar32> pointAt(std::string_view s, int32_t& at) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  if (c < 0) return std::nullopt;
  return c;
}

std::optional<UChar32> first(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int32_t at = 0;
  return pointAt(s, at);
}

// The last code point and the one before it (nothing where there is none).
std::pair<std::optional<UChar32>, std::optional<UChar32>> lastTwo(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  std::optional<UChar32> last, previous;
  for (int i = 0; i < 2 && end > 0; ++i) {
    UChar32 c = 0;
    U8_PREV(bytes, 0, end, c);
    const std::optional<UChar32> point = c < 0 ? std::nullopt : std::optional<UChar32>(c);
    (i == 0 ? last : previous) = point;
    if (!point) break;
  }
  return {last, previous};
}

bool isWord(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isSpace(UChar32 c) {
  return u_isUWhiteSpace(c) != 0;
}

bool isStraightQuote(UChar32 c) {
  return c == '"' || c == '\'';
}

bool isOpening(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_PS_MASK | U_GC_PI_MASK)) != 0;
}

bool isPunctuation(UChar32 c) {
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

bool isClosingPunctuation(UChar32 c) {
  switch (c) {
    case '.':
    case ',':
    case '!':
    case '?':
    case ':':
    case ';':
    case 0x2026:  // the ellipsis
      return true;
    default:
      return (U_GET_GC_MASK(c) & (U_GC_PE_MASK | U_GC_PF_MASK)) != 0;
  }
}

}  // namespace

TextSpacing text_spacing(std::string_view preceding, std::string_view text, std::string_view following) {
  TextSpacing spacing;
  const auto head = first(text);
  const auto [tail, beforeTail] = lastTwo(text);
  if (!head || !tail) return spacing;

  if (const auto [last, previous] = lastTwo(preceding); last) {
    // A straight quote closes when it follows the end of a word or a closing mark, else it opens.
    const bool closes = isWord(*last) || isClosingPunctuation(*last) ||
                        (isStraightQuote(*last) && previous && !isSpace(*previous) && !isOpening(*previous));
    const bool textOpens = isOpening(*head) || isStraightQuote(*head);
    spacing.before = closes && !isSpace(*head) && (!isPunctuation(*head) || textOpens);
  }
  if (const auto next = first(following); next) {
    spacing.after = isWord(*next) && !isSpace(*tail) && !isOpening(*tail);
  }
  (void)beforeTail;
  return spacing;
}

}  // namespace parly::common
