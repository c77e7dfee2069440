// User-perceived characters (extended grapheme clusters) of a text, and the comparison that treats
// canonically equivalent spellings as the same character. Every length of the live insert that is
// "in characters" is counted here.
#pragma once

#include <QString>
#include <vector>

namespace parly::app {

// The UTF-16 offsets where characters start, plus the text's end: a text of n characters gives
// n + 1 offsets (one, 0, for the empty text).
std::vector<qsizetype> characterBoundaries(const QString& text);
qsizetype characterCount(const QString& text);
// Canonical equivalence: equal after composition (a precomposed é equals e + U+0301).
bool canonicallyEqual(const QString& a, const QString& b);

}  // namespace parly::app
