// Grapheme clusters through Qt's boundary finder (ICU underneath) and canonical equivalence
// through normalisation form C.
#include "parly_app/insertion/text_characters.h"

#include <QTextBoundaryFinder>

namespace parly::app {

// Splits text at the grapheme boundaries Qt finds, and the other functions build on those offsets
// or on form C normalisation, so a letter with its combining mark counts as one character.
std::vector<qsizetype> characterBoundaries(const QString& text) {
  std::vector<qsizetype> out{0};
  if (text.isEmpty()) return out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.setPosition(0);
  // The finder returns -1 once past the end, which ends the loop.
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) out.push_back(at);
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

qsizetype characterCount(const QString& text) {
  // An empty text has the single offset 0, so its count is 0.
  return static_cast<qsizetype>(characterBoundaries(text).size()) - 1;
}

bool canonicallyEqual(const QString& a, const QString& b) {
  if (a == b) return true;
  return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

}  // namespace parly::app
