// Offset arithmetic between UTF-16 positions (how the adapter keeps its copy of a field) and the
// unit a text element counts in.
#include "parly_platform/desktop/focused_text.h"

#include <algorithm>

namespace parly::platform {

std::int64_t unitLength(const QString& text, OffsetUnit unit) {
  return utf16ToUnit(text, text.size(), unit);
}

std::int64_t utf16ToUnit(const QString& text, std::int64_t utf16Offset, OffsetUnit unit) {
  const std::int64_t clamped = std::clamp<std::int64_t>(utf16Offset, 0, text.size());
  if (unit == OffsetUnit::utf16) return clamped;
  std::int64_t points = 0;
  for (std::int64_t i = 0; i < clamped; ++i) {
    // The low half of a pair is not a code point of its own.
    if (text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()) continue;
    ++points;
  }
  return points;
}

std::int64_t unitToUtf16(const QString& text, std::int64_t unitOffset, OffsetUnit unit) {
  if (unitOffset <= 0) return 0;
  if (unit == OffsetUnit::utf16) return std::min<std::int64_t>(unitOffset, text.size());
  std::int64_t points = 0;
  std::int64_t i = 0;
  while (i < text.size() && points < unitOffset) {
    const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
    i += pair ? 2 : 1;
    ++points;
  }
  return i;
}

OffsetUnit chooseOffsetUnit(std::int64_t characterCount, const QString& text, const std::string& toolkitName) {
  const std::int64_t utf16 = text.size();
  const std::int64_t points = utf16ToUnit(text, utf16, OffsetUnit::codePoint);
  if (utf16 != points) {
    if (characterCount == utf16) return OffsetUnit::utf16;
    if (characterCount == points) return OffsetUnit::codePoint;
  }
  return toolkitName == "Qt" ? OffsetUnit::utf16 : OffsetUnit::codePoint;
}

}  // namespace parly::platform
