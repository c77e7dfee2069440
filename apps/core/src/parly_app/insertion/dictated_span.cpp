// Finding the dictated span again and the separating-space rule.
#include "parly_app/insertion/dictated_span.h"

#include <algorithm>
#include <cstdlib>

#include <QList>
#include <vector>

#include "common/text_spacing.h"
#include "parly_app/insertion/text_characters.h"

namespace parly::app {

namespace {

// With `beforeReachesStart`, `at` must equal the context's length, so an empty context at the
// field's start fits offset 0 and nowhere else.
bool beforeMatches(const QString& field, const DictatedSpan& span, qsizetype at) {
  const qsizetype n = span.before.size();
  if (at < n) return false;
  if (span.beforeReachesStart && at != n) return false;
  return QStringView(field).mid(at - n, n) == span.before;
}

// `end` is the offset just past the span's text. The size check comes first, so a span too near
// the field's end fails instead of being compared with a clipped piece.
bool afterMatches(const QString& field, const DictatedSpan& span, qsizetype end) {
  const qsizetype n = span.after.size();
  if (end + n > field.size()) return false;
  if (span.afterReachesEnd && end + n != field.size()) return false;
  return QStringView(field).mid(end, n) == span.after;
}

// Every offset where `needle` starts in `field` (every offset for an empty needle is not asked).
std::vector<qsizetype> occurrences(const QString& field, const QString& needle) {
  std::vector<qsizetype> out;
  // Stepping by one unit keeps overlapping hits: "aa" in "aaa" gives 0 and 1.
  for (qsizetype at = field.indexOf(needle); at >= 0; at = field.indexOf(needle, at + 1)) out.push_back(at);
  return out;
}

}  // namespace

DictatedSpan DictatedSpan::in(const QString& field, qsizetype start, qsizetype length) {
  DictatedSpan span;
  start = std::clamp<qsizetype>(start, 0, field.size());
  // Uses the start already clamped above, so the length bound can't go negative.
  length = std::clamp<qsizetype>(length, 0, field.size() - start);
  span.start = start;
  span.text = field.mid(start, length);
  // A start of 30 gives a context from 6 to 30 that stops short of the edge; a start of 10 gives
  // one from 0 that reaches it.
  const qsizetype beforeFrom = std::max<qsizetype>(0, start - kContextLength);
  span.before = field.mid(beforeFrom, start - beforeFrom);
  span.beforeReachesStart = beforeFrom == 0;
  const qsizetype end = start + length;
  span.after = field.mid(end, kContextLength);
  // `mid` clips at the field's end, so the sum equals the field's size exactly when no text is
  // left beyond the context.
  span.afterReachesEnd = end + span.after.size() == field.size();
  return span;
}

std::optional<qsizetype> locateDictatedSpan(const QString& field, const DictatedSpan& span) {
  std::vector<qsizetype> candidates;
  if (!span.text.isEmpty()) {
    candidates = occurrences(field, span.text);
  } else {
    // An empty span is only where its surroundings say it is.
    if (span.before.isEmpty()) {
      if (span.beforeReachesStart) candidates.push_back(0);
    } else {
      // The insertion point is where the earlier context ends. The later context may add the same
      // offset again, which changes nothing because a repeat never beats the best strictly.
      for (const qsizetype at : occurrences(field, span.before)) candidates.push_back(at + span.before.size());
    }
    if (span.after.isEmpty()) {
      if (span.afterReachesEnd) candidates.push_back(field.size());
    } else {
      for (const qsizetype at : occurrences(field, span.after)) candidates.push_back(at);
    }
  }
  std::optional<qsizetype> best;
  int bestScore = 0;
  qsizetype bestDistance = 0;
  for (const qsizetype at : candidates) {
    const int score = int(beforeMatches(field, span, at)) + int(afterMatches(field, span, at + span.text.size()));
    // The text alone is no proof: the same words with both neighbours changed may be someone
    // else's.
    if (score == 0) continue;
    const qsizetype distance = std::abs(at - span.start);
    // Score outranks distance. With equal scores at 4 and 13 and a last start of 10, 13 wins (3
    // against 6).
    if (!best || score > bestScore || (score == bestScore && distance < bestDistance)) {
      best = at;
      bestScore = score;
      bestDistance = distance;
    }
  }
  return best;
}

bool isWordCharacter(const QString& character) {
  const auto points = character.toUcs4();
  if (points.isEmpty()) return false;
  // The last code point decides, so a letter followed by a combining accent counts through its
  // mark.
  const char32_t c = points.back();
  return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

bool needsSeparatingSpace(const QString& preceding, const QString& text) {
  return common::text_spacing(preceding.right(8).toStdString(), text.toStdString(), {}).before;
}

// Example: "one two" between "Hi " and "." becomes "Hi one X two."; the region is 3 to 12, its
// shared ending " two" has 4 units, and the new span starts at 8.
std::optional<DictatedSpan> relocateEditedSpan(const QString& field, const DictatedSpan& span) {
  // Where the text before the span ends and the text after it begins, each found exactly once.
  const auto edge = [&](const QString& context, bool reachesEdge, bool atStart) -> std::optional<qsizetype> {
    if (context.isEmpty()) {
      if (!reachesEdge) return std::nullopt;
      return atStart ? 0 : field.size();
    }
    if (reachesEdge) {
      const bool there = atStart ? field.startsWith(context) : field.endsWith(context);
      if (!there) return std::nullopt;
      return atStart ? context.size() : field.size() - context.size();
    }
    const auto places = occurrences(field, context);
    // A context found twice is refused rather than guessed by distance, since a wrong edge would
    // put later edits into the user's text.
    if (places.size() != 1) return std::nullopt;
    return atStart ? places.front() + context.size() : places.front();
  };
  const auto from = edge(span.before, span.beforeReachesStart, true);
  const auto to = edge(span.after, span.afterReachesEnd, false);
  // The contexts can overlap once text is deleted: "ab" at the start and "bc" at the end of "abc"
  // give 2 and 1.
  if (!from || !to || *to < *from) return std::nullopt;
  // The region between them holds the user's edit and the dictated words; the words after the edit
  // are the end of the span's text that the region still ends with.
  const QStringView region = QStringView(field).mid(*from, *to - *from);
  qsizetype kept = 0;
  while (kept < region.size() && kept < span.text.size() &&
         region.at(region.size() - 1 - kept) == span.text.at(span.text.size() - 1 - kept))
    ++kept;
  // Never split a surrogate pair.
  if (kept > 0 && kept < span.text.size() && span.text.at(span.text.size() - kept).isLowSurrogate()) --kept;
  // Contexts are taken afresh from the edited field, so the next lookup expects the user's edit.
  // With nothing kept, the span is empty and sits right before the following text.
  return DictatedSpan::in(field, *to - kept, kept);
}

}  // namespace parly::app
