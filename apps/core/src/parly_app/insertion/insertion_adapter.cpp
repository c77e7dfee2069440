// Capture, in-place edits, the switch to synthetic keys and the guarded snapshot restore. Edits
// touch only the range they replace, so whatever else changed in the field meanwhile (the user's
// own typing, an autocompletion) stays.
#include "parly_app/insertion/insertion_adapter.h"

#include <algorithm>

#include <QList>
#include <fmt/format.h>

#include "parly_app/insertion/text_characters.h"

namespace parly::app {

namespace {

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
    adapter->writeLine(fmt::format("focused element missing status={}; using CGEvent fallback", status));
    return adapter;
  }
  adapter->element_ = *focused;
  const auto text = readString(*adapter->element_, log, adapter->sessionID_);
  if (!text) {
    adapter->writeLine("focused element has no text value; using CGEvent fallback");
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

TextRange InsertionAdapter::clampedSelection() const {
  const qsizetype size = value_.size();
  const qsizetype location = std::max<qsizetype>(0, std::min(selectedRange_.location, size));
  const qsizetype length = std::max<qsizetype>(0, std::min(selectedRange_.length, size - location));
  return TextRange{location, length};
}

std::int64_t InsertionAdapter::unitOffset(qsizetype utf16Offset) const {
  return platform::utf16ToUnit(value_, utf16Offset, unit_);
}

bool InsertionAdapter::insert(const QString& text) {
  if (text.isEmpty()) return true;
  if (strategy_ == Strategy::accessibility) {
    if (axInsert(text)) return true;
    writeLine("switching to CGEvent insert fallback");
    strategy_ = Strategy::cgEvent;
  }
  return cgInsert(text);
}

bool InsertionAdapter::backspace(int count) {
  if (count <= 0) return true;
  if (strategy_ == Strategy::accessibility) {
    if (axBackspace(count)) return true;
    writeLine("switching to CGEvent backspace fallback");
    strategy_ = Strategy::cgEvent;
  }
  return cgBackspace(count);
}

bool InsertionAdapter::axInsert(const QString& text) {
  if (!element_) return false;
  const TextRange range = clampedSelection();
  // Edits in place: the selected range goes, the text comes at its start, nothing else is written.
  if (range.length > 0) {
    auto removed = element_->deleteText(unitOffset(range.location), unitOffset(range.location + range.length));
    if (!removed) {
      writeLine(fmt::format("AX set value failed status={}", removed.error().status));
      return false;
    }
    value_.remove(range.location, range.length);
    selectedRange_ = TextRange{range.location, 0};
  }
  auto inserted = element_->insertText(unitOffset(range.location), text);
  if (!inserted) {
    writeLine(fmt::format("AX set value failed status={}", inserted.error().status));
    return false;
  }
  value_.insert(range.location, text);
  selectedRange_ = TextRange{range.location + text.size(), 0};
  (void)setRange(selectedRange_);
  return true;
}

bool InsertionAdapter::axBackspace(int count) {
  if (!element_) return false;
  TextRange remove = clampedSelection();
  if (remove.length == 0) {
    // Whole characters only: walk the character starts before the caret.
    const auto bounds = characterBoundaries(value_.left(remove.location));
    const auto n = static_cast<qsizetype>(bounds.size()) - 1;
    const auto first = bounds[static_cast<size_t>(std::max<qsizetype>(0, n - count))];
    remove = TextRange{first, remove.location - first};
  }
  if (remove.length == 0) return true;
  auto removed = element_->deleteText(unitOffset(remove.location), unitOffset(remove.location + remove.length));
  if (!removed) {
    writeLine(fmt::format("AX set value failed status={}", removed.error().status));
    return false;
  }
  value_.remove(remove.location, remove.length);
  selectedRange_ = TextRange{remove.location, 0};
  (void)setRange(selectedRange_);
  return true;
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
  if (!syntheticTargetActive("len", characterCount(text))) return false;
  const auto points = text.toUcs4();
  // A key synthesiser that is missing or fails types nothing; the edit is not retried.
  (void)desktop_.keys.typeText(std::u32string(points.begin(), points.end()));
  return true;
}

bool InsertionAdapter::cgBackspace(int count) {
  if (count <= 0) return true;
  if (!syntheticTargetActive("backspaces", count)) return false;
  (void)desktop_.keys.backspace(count);
  return true;
}

void InsertionAdapter::restoreSnapshot() {
  if (!snapshotValue_ || !snapshotRange_ || !element_) {
    writeLine("snapshot restore skipped");
    return;
  }
  // Only what this dictation left there may be replaced: text the user changed since stays.
  auto current = element_->text();
  if (!current || !*current || **current != value_) {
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
