// Where the dictation's own text sits in a field that the user may edit at the same time: the
// span it wrote, found again by its content and the text around it, and the separating space a
// dictation gets when it starts right after a word. Pure functions over texts, no desktop.
#pragma once

#include <optional>

#include <QString>

namespace parly::app {

// The text one dictation wrote into a field (the separating space included), where it was last
// seen (UTF-16 offset) and what lay right before and after it then. A context shorter than
// `kContextLength` reaches the field's edge: it only matches at that edge.
struct DictatedSpan {
  static constexpr qsizetype kContextLength = 24;

  qsizetype start = 0;
  QString text;
  QString before;
  bool beforeReachesStart = true;
  QString after;
  bool afterReachesEnd = true;

  // The span `[start, start + length)` of `field`, with its contexts taken from it.
  static DictatedSpan in(const QString& field, qsizetype start, qsizetype length);
  qsizetype end() const { return start + text.size(); }
};

// The offset where the span's text stands in `field` now, or nothing when it cannot be told. The
// text must be there whole, with the text before it or the text after it unchanged (both, when
// several places fit, win over one; then the place nearest the last known offset). A span whose
// text and both contexts all changed is lost: the user edited inside it or all around it.
std::optional<qsizetype> locateDictatedSpan(const QString& field, const DictatedSpan& span);

// A letter, a digit or a combining mark: a character a following word would run into.
bool isWordCharacter(const QString& character);

// True when a dictation whose first text is `text` starts right after `preceding` (the field's
// text before the insertion point) and needs one blank between them: the shared spacing rule
// (after a word character or closing punctuation, never before white space or punctuation).
bool needsSeparatingSpace(const QString& preceding, const QString& text);

// The span after the user edited inside it: when the text before it and the text after it are both
// still there, once each, the region between them holds the user's edit and the dictation; the
// dictated words after the edit (the end of the span's text that the region still ends with, maybe
// none) become the span, so later words are typed after the user's edit. Nothing when the field no
// longer shows where the dictation ends.
std::optional<DictatedSpan> relocateEditedSpan(const QString& field, const DictatedSpan& span);

}  // namespace parly::app
