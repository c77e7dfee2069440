// Capture, in-place edits, the switch to synthetic keys and the guarded snapshot restore. Edits
// read the field, find the dictated span in it and touch only that span, so whatever else changed
// in the field meanwhile (the user's own typing, an autocompletion) stays where the user put it.
#include "parly_app/insertion/insertion_adapter.h"

#include <algorithm>

#include <QList>
#include <fmt/format.h>

#include "common/text_spacing.h"

#include "parly_app/insertion/text_characters.h"

namespace parly::app {

namespace {

// The shared spacing rule over the ends of the texts around the insertion point.
common::TextSpacing spacingAround(const QString& preceding, const QString& text, const QString& following) {
  return common::text_spacing(preceding.right(8).toStdString(), text.toStdString(), following.left(8).toStdString());
}

std::string utf16Summary(const QString& text) {
  return std::to_string(text.size());
}

}  // namespace

void InsertionAdapter::writeLine(std::string_view text) {
  if (sessionID_.empty()) {
    log_.writeLine(text);
  } else {
    log_.writeLine(fmt::format("session={} {}", sessionID_, text));
  }
}

std::unique_ptr<InsertionAdapter> InsertionAdapter::capture(FileLogWriter& log, const InsertionDesktop& desktop,
                                                            std::string sessionID) {
  std::unique_ptr<InsertionAdapter> adapter(new InsertionAdapter(log, desktop, std::move(sessionID)));
  if (auto active = desktop.windows.activeWindow(); active && active->id != 0) adapter->window_ = active->id;

  auto focused = desktop.focusedText.focusedElement();
  if (!focused || !*focused) {
    const int status = focused ? 0 : focused.error().status;
    adapter->writeLine(fmt::format("focused element missing status={}; using key-event fallback", status));
    return adapter;
  }
  adapter->element_ = *focused;
  const auto text = readString(*adapter->element_, log, adapter->sessionID_);
  if (!text) {
    adapter->writeLine("focused element has no text value; using key-event fallback");
    return adapter;
  }
  adapter->unit_ = adapter->element_->offsetUnit();
  TextRange range{text->size(), 0};
  if (const auto span = readRange(*adapter->element_, log, adapter->sessionID_)) {
    const auto start = unitToUtf16(*text, span->start, adapter->unit_);
    const auto end = unitToUtf16(*text, span->start + std::max<std::int64_t>(span->length, 0), adapter->unit_);
    range = TextRange{start, end - start};
  }
  adapter->writeLine(
      fmt::format("snapshot valueLen={} range={}:{}", utf16Summary(*text), range.location, range.length));
  adapter->strategy_ = Strategy::accessibility;
  adapter->value_ = *text;
  adapter->snapshotValue_ = *text;
  adapter->selectedRange_ = range;
  adapter->snapshotRange_ = range;
  adapter->span_ = DictatedSpan::in(*text, range.location, range.length);
  adapter->selectionPending_ = range.length > 0;
  return adapter;
}

std::optional<QString> InsertionAdapter::readString(platform::ITextElement& element, FileLogWriter& log,
                                                    const std::string& sessionID) {
  auto text = element.text();
  if (!text) {
    const auto line = fmt::format("AX read string failed status={}", text.error().status);
    log.writeLine(sessionID.empty() ? line : fmt::format("session={} {}", sessionID, line));
    return std::nullopt;
  }
  return *text;
}

std::optional<platform::TextSpan> InsertionAdapter::readRange(platform::ITextElement& element, FileLogWriter& log,
                                                              const std::string& sessionID) {
  auto span = element.selection();
  if (span && *span) return **span;
  const auto line = fmt::format("AX read range failed status={}", span ? 0 : span.error().status);
  log.writeLine(sessionID.empty() ? line : fmt::format("session={} {}", sessionID, line));
  return std::nullopt;
}

std::int64_t InsertionAdapter::unitOffset(qsizetype utf16Offset) const {
  return platform::utf16ToUnit(value_, utf16Offset, unit_);
}

bool InsertionAdapter::insert(const QString& text) {
  if (text.isEmpty()) return true;
  if (spanLost_) return false;
  if (strategy_ == Strategy::accessibility) {
    if (axInsert(text)) return true;
    if (spanLost_) return false;
    writeLine("switching to key-event insert fallback");
    strategy_ = Strategy::keyEvents;
    // Keys land at the caret: put it where the dictation stands.
    (void)setRange(TextRange{span_.end(), 0});
  }
  return cgInsert(text);
}

bool InsertionAdapter::backspace(int count) {
  if (count <= 0) return true;
  if (spanLost_) return false;
  if (strategy_ == Strategy::accessibility) {
    if (axBackspace(count)) return true;
    if (spanLost_) return false;
    writeLine("switching to key-event backspace fallback");
    strategy_ = Strategy::keyEvents;
    (void)setRange(TextRange{span_.end(), 0});
  }
  return cgBackspace(count);
}

bool InsertionAdapter::axInsert(const QString& text) {
  if (text.isEmpty()) return true;
  return axEdit(0, text) == AxOutcome::done;
}

bool InsertionAdapter::axBackspace(int count) {
  if (count <= 0) return true;
  return axEdit(count, QString()) == AxOutcome::done;
}

void InsertionAdapter::markSpanLost(std::string_view reason, qsizetype fieldLength) {
  spanLost_ = true;
  writeLine(fmt::format("dictated span lost; field left alone reason={} spanLen={} fieldLen={}", reason,
                        span_.text.size(), fieldLength));
}

QString InsertionAdapter::withSeparator(const QString& text, const QString& preceding,
                                        const std::optional<QString>& following) {
  if (text.isEmpty()) return text;
  QString out = text;
  const common::TextSpacing spacing = spacingAround(preceding, text, following.value_or(QString()));
  if (!separatorDecided_) {
    separatorDecided_ = true;
    if (spacing.before) {
      separatorLength_ = 1;
      out.prepend(QLatin1Char(' '));
    }
  }
  // The blank before a word that follows is decided once, where the field can be read.
  if (!trailerDecided_ && following) {
    trailerDecided_ = true;
    if (spacing.after) {
      trailerLength_ = 1;
      out.append(QLatin1Char(' '));
    }
  }
  return out;
}

InsertionAdapter::AxOutcome InsertionAdapter::axEdit(int backspaces, const QString& text) {
  if (!element_) return AxOutcome::refused;
  if (spanLost_) return AxOutcome::lost;
  auto read = element_->text();
  if (!read || !*read) {
    markSpanLost("read_failed", 0);
    return AxOutcome::lost;
  }
  const QString field = **read;
  // Someone else wrote to the field since our last edit: the snapshot may no longer be put back.
  if (field != value_) fieldChangedByOthers_ = true;
  auto found = locateDictatedSpan(field, span_);
  if (!found) {
    // The user typed or deleted inside the dictation: where the text around it still shows where it
    // ends, the dictation goes on after the user's edit; the words before the edit stay as they are.
    if (auto moved = relocateEditedSpan(field, span_)) {
      const qsizetype kept = moved->text.size();
      writeLine(fmt::format("dictated span edited inside; continuing after the edit spanLen={} keptLen={} fieldLen={}",
                            span_.text.size(), kept, field.size()));
      if (kept < trailerLength_) trailerLength_ = 0;
      separatorLength_ = 0;
      separatorDecided_ = trailerDecided_ = true;
      selectionPending_ = false;
      span_ = *moved;
      found = span_.start;
    } else {
      markSpanLost("span_not_found", field.size());
      return AxOutcome::lost;
    }
  }
  const qsizetype at = *found;
  const qsizetype oldLength = span_.text.size();
  const qsizetype oldTrailer = trailerLength_;

  // What goes: the selection the first text replaces, else the last characters of the dictation
  // (never the blank before or after it).
  qsizetype removeFrom = at + oldLength - oldTrailer;
  if (selectionPending_ && !text.isEmpty()) {
    removeFrom = at;
  } else if (backspaces > 0 && !selectionPending_) {
    const QString body = span_.text.mid(separatorLength_, oldLength - separatorLength_ - oldTrailer);
    const auto bounds = characterBoundaries(body);
    const auto n = static_cast<qsizetype>(bounds.size()) - 1;
    removeFrom = at + separatorLength_ + bounds[static_cast<size_t>(std::max<qsizetype>(0, n - backspaces))];
  }
  const qsizetype removeEnd = selectionPending_ && !text.isEmpty() ? at + oldLength : at + oldLength - oldTrailer;
  const qsizetype removeLength = removeEnd - removeFrom;
  const bool separatorDecidedBefore = separatorDecided_;
  const bool trailerDecidedBefore = trailerDecided_;
  const QString inserted = withSeparator(text, field.left(removeFrom), field.mid(removeEnd));

  // Where the user's caret or selection is now, to put it back where it belongs after the edit.
  std::optional<TextRange> userRange;
  if (auto span = element_->selection(); span && *span) {
    const auto a = unitToUtf16(field, (*span)->start, unit_);
    const auto b = unitToUtf16(field, (*span)->start + std::max<std::int64_t>((*span)->length, 0), unit_);
    userRange = TextRange{a, b - a};
  }

  QString next = field;
  if (removeLength > 0) {
    auto removed = element_->deleteText(platform::utf16ToUnit(field, removeFrom, unit_),
                                        platform::utf16ToUnit(field, removeFrom + removeLength, unit_));
    if (!removed) {
      writeLine(fmt::format("AX set value failed status={}", removed.error().status));
      return AxOutcome::refused;
    }
    next.remove(removeFrom, removeLength);
  }
  if (!inserted.isEmpty()) {
    auto done = element_->insertText(platform::utf16ToUnit(next, removeFrom, unit_), inserted);
    if (!done) {
      writeLine(fmt::format("AX set value failed status={}", done.error().status));
      span_ = DictatedSpan::in(next, at, removeFrom - at);
      if (!separatorDecidedBefore) {
        separatorDecided_ = false;
        separatorLength_ = 0;
      }
      if (!trailerDecidedBefore) {
        trailerDecided_ = false;
        trailerLength_ = 0;
      }
      selectionPending_ = false;
      value_ = next;
      return AxOutcome::refused;
    }
    next.insert(removeFrom, inserted);
    selectionPending_ = false;
  }
  const qsizetype newLength = oldLength - removeLength + inserted.size();
  const qsizetype delta = newLength - oldLength;
  span_ = DictatedSpan::in(next, at, newLength);
  value_ = next;

  // The user's caret keeps its place in the user's text; a caret in or at the end of the
  // dictation follows the dictation's end.
  // The dictation's end is before its trailing blank.
  const qsizetype dictationEnd = at + newLength - trailerLength_;
  const auto mapOffset = [&](qsizetype x) {
    if (x < at) return x;
    if (x > at + oldLength) return x + delta;
    if (x == at && oldLength > 0 && removeFrom > at) return x;
    return dictationEnd;
  };
  TextRange caret{dictationEnd, 0};
  if (userRange) {
    const qsizetype a = mapOffset(userRange->location);
    const qsizetype b = mapOffset(userRange->location + userRange->length);
    caret = TextRange{a, std::max<qsizetype>(0, b - a)};
  }
  selectedRange_ = caret;
  (void)setRange(caret);
  return AxOutcome::done;
}

void InsertionAdapter::commitTypedPrefix(qsizetype characters) {
  if (characters <= 0) return;
  // The separating blank belongs to the committed part; the blank after the dictation stays after it.
  const QString body = span_.text.mid(separatorLength_, span_.text.size() - separatorLength_ - trailerLength_);
  const auto bounds = characterBoundaries(body);
  const auto n = static_cast<qsizetype>(bounds.size()) - 1;
  const qsizetype units = std::min(separatorLength_ + bounds[static_cast<size_t>(std::min(characters, n))],
                                   span_.text.size() - trailerLength_);
  span_.start += units;
  span_.before = (span_.before + span_.text.left(units)).right(DictatedSpan::kContextLength);
  span_.beforeReachesStart = span_.beforeReachesStart && span_.start <= DictatedSpan::kContextLength;
  span_.text = span_.text.mid(units);
  separatorLength_ = 0;
  // Text that follows the committed words gets its own blank when they end in a word; a rest of
  // the span that stays is continued as it is.
  separatorDecided_ = span_.text.size() > trailerLength_;
}

bool InsertionAdapter::setValue(const QString& text) {
  if (!element_) return false;
  auto written = element_->setTextContents(text);
  if (!written) {
    writeLine(fmt::format("AX set value failed status={}", written.error().status));
    return false;
  }
  value_ = text;
  return true;
}

bool InsertionAdapter::setRange(TextRange range) {
  if (!element_) return false;
  const auto start = unitOffset(range.location);
  auto moved = range.length > 0 ? element_->setSelection(start, unitOffset(range.location + range.length))
                                : element_->setCaret(start);
  if (!moved) {
    writeLine(fmt::format("AX set range failed status={}", moved.error().status));
    return false;
  }
  return true;
}

bool InsertionAdapter::syntheticTargetActive(std::string_view what, qsizetype length) {
  if (!window_) {
    writeLine(fmt::format("synthetic edit skipped reason=no_target_window {}={}", what, length));
    typingImpossible_ = true;
    return false;
  }
  const auto active = desktop_.windows.activeWindow();
  if (!active || active->id != *window_) {
    writeLine(fmt::format("synthetic edit skipped reason=focus_changed {}={}", what, length));
    return false;
  }
  return true;
}

bool InsertionAdapter::cgInsert(const QString& text) {
  if (text.isEmpty()) return true;
  if (spanLost_) return false;
  if (!syntheticTargetActive("len", characterCount(text))) return false;
  // Keys cannot read the field: the text before the caret is what the accessibility bus last
  // showed, when it showed any; what follows is not known, so no blank goes after.
  const QString preceding = snapshotValue_ ? value_.left(span_.start) : QString();
  const QString typed = withSeparator(text, preceding, std::nullopt);
  const auto points = typed.toUcs4();
  // A key synthesiser that is missing or fails types nothing: the edit did not happen, and is not
  // counted as typed.
  if (!desktop_.keys.typeText(std::u32string(points.begin(), points.end()))) {
    writeLine(fmt::format("synthetic edit failed reason=keys_unavailable len={}", characterCount(text)));
    typingImpossible_ = true;
    return false;
  }
  return true;
}

bool InsertionAdapter::cgBackspace(int count) {
  if (count <= 0) return true;
  if (spanLost_) return false;
  if (!syntheticTargetActive("backspaces", count)) return false;
  if (!desktop_.keys.backspace(count)) {
    writeLine(fmt::format("synthetic edit failed reason=keys_unavailable backspaces={}", count));
    typingImpossible_ = true;
    return false;
  }
  return true;
}

void InsertionAdapter::restoreSnapshot() {
  if (!snapshotValue_ || !snapshotRange_ || !element_) {
    writeLine("snapshot restore skipped");
    return;
  }
  // Only what this dictation left there may be replaced: text the user changed since stays.
  auto current = element_->text();
  if (fieldChangedByOthers_ || !current || !*current || **current != value_) {
    writeLine("snapshot restore skipped reason=field_changed");
    return;
  }
  (void)setValue(*snapshotValue_);
  (void)setRange(*snapshotRange_);
  selectedRange_ = *snapshotRange_;
  writeLine("snapshot restored");
}

void InsertionAdapter::restoreFocus() {
  if (element_) (void)element_->grabFocus();
}

}  // namespace parly::app
