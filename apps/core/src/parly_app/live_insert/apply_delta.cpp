// The tail edit of one new text, its counters and its verbose log line (lengths only).
#include "parly_app/live_insert/apply_delta.h"

#include <fmt/format.h>

#include "parly_app/insertion/text_characters.h"

namespace parly::app {

// Brings the field from the last emitted text to a new one by backspacing over the differing tail
// and typing the replacement. The shared prefix is found character by character, and lengths are
// in grapheme clusters rather than UTF-16 units. The counters carry state between calls:
// `lastEmitted` is the baseline for the next comparison, so it has to follow what the adapter
// accepted, even when only the deletion went through.
qsizetype commonPrefixLength(const QString& a, const QString& b) {
  const auto boundsA = characterBoundaries(a);
  const auto boundsB = characterBoundaries(b);
  qsizetype common = 0;
  while (static_cast<size_t>(common) + 1 < boundsA.size() && static_cast<size_t>(common) + 1 < boundsB.size()) {
    const auto i = static_cast<size_t>(common);
    const QString ca = a.mid(boundsA[i], boundsA[i + 1] - boundsA[i]);
    const QString cb = b.mid(boundsB[i], boundsB[i + 1] - boundsB[i]);
    if (!canonicallyEqual(ca, cb)) break;
    ++common;
  }
  return common;
}

std::optional<DeltaApplicationStats> applyDelta(InsertionAdapter* adapter, DeltaCounters& counters, const QString& text,
                                                const DeltaBadgeHooks& badge, const DeltaLogContext& context) {
  if (adapter == nullptr) return std::nullopt;
  const qsizetype textLength = characterCount(text);
  // A change of spelling alone causes no edit, and `lastEmitted` keeps the earlier spelling.
  if (canonicallyEqual(text, counters.lastEmitted)) {
    return DeltaApplicationStats{false, textLength, textLength, textLength, 0, 0};
  }
  const qsizetype previousLength = characterCount(counters.lastEmitted);
  const qsizetype common = commonPrefixLength(counters.lastEmitted, text);
  // Going from "hello wurld" to "hello world", 7 characters are common, so 11 - 7 = 4 backspaces
  // are sent and "orld" is typed.
  const qsizetype backspaces = previousLength - common;
  const auto bounds = characterBoundaries(text);
  // `common` is a character index, and `bounds` turns it into a UTF-16 offset. It never exceeds
  // `textLength`, whose entry is the end of the text, so the lookup stays in range.
  const QString prefix = text.left(bounds[static_cast<size_t>(common)]);
  const QString suffix = text.mid(bounds[static_cast<size_t>(common)]);
  const qsizetype insertedLength = textLength - common;

  if (!badge.anchored && (backspaces > 0 || !suffix.isEmpty())) {
    if (badge.hide) badge.hide();
    // New text puts the badge off until typing pauses; a pure deletion drops the pending re-show
    // instead.
    if (!suffix.isEmpty()) {
      if (badge.scheduleReappear) badge.scheduleReappear();
    } else if (badge.cancelReappear) {
      badge.cancelReappear();
    }
  }

  if (!adapter->backspace(static_cast<int>(backspaces))) {
    // Nothing reached the field: it still holds the previous text.
    return DeltaApplicationStats{false, previousLength, textLength, common, 0, 0};
  }
  if (!adapter->insert(suffix)) {
    // The deletions happened, the new characters did not.
    counters.lastEmitted = prefix;
    return DeltaApplicationStats{false, previousLength, textLength, common, backspaces, 0};
  }

  // Counters move only after both adapter calls succeed, so refused edits are not counted.
  counters.deltaCount += 1;
  counters.finalTextLength = textLength;
  counters.insertedCharacterCount += insertedLength;

  if (context.verbose && context.log != nullptr) {
    long long elapsed = 0;
    if (context.clock != nullptr) {
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(context.clock->monotonicNow() -
                                                                      context.sessionStartedAt)
                    .count();
    }
    std::string line = fmt::format(
        "session={} delta elapsedMs={} previewLen={} previousLen={} common={} backspaces={} insertedLen={} "
        "strategy={}",
        context.sessionID, elapsed, textLength, previousLength, common, backspaces, insertedLength,
        InsertionAdapter::strategyWord(adapter->strategy()));
    if (context.metricsLogging) line += " " + context.responseSummary;
    context.log->writeLine(line);
  }

  counters.lastEmitted = text;
  return DeltaApplicationStats{true, previousLength, textLength, common, backspaces, insertedLength};
}

}  // namespace parly::app
