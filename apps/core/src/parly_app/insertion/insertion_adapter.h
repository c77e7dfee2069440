// The captured focus target of one dictation: a snapshot of the focused field taken at start (or
// resume), edits applied in place over the accessibility bus or, where the field refuses them, as
// synthetic keys, and the snapshot put back on cancel. The controller owns one adapter at a time.
// Over the accessibility bus every edit first reads the field again and finds the dictation's own
// span in it; edits stay inside that span, so the user's typing anywhere else in the field is never
// touched, and once the span cannot be found the adapter leaves the field alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "parly_app/insertion/dictated_span.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/desktop/focused_text.h"
#include "parly_platform/desktop/key_synth.h"
#include "parly_platform/desktop/windows.h"

namespace parly::app {

// A selection or caret of the adapter's copy, in UTF-16 code units.
struct TextRange {
  qsizetype location = 0;
  qsizetype length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The desktop services an adapter reaches; all three outlive it.
struct InsertionDesktop {
  platform::IFocusedText& focusedText;
  platform::IKeySynth& keys;
  platform::IWindows& windows;
};

class InsertionAdapter {
 public:
  enum class Strategy { accessibility, keyEvents };

  // Always gives an adapter: without a usable text element it types by keys and has no snapshot.
  // Every line it writes begins "session=<sessionID> ".
  static std::unique_ptr<InsertionAdapter> capture(FileLogWriter& log, const InsertionDesktop& desktop,
                                                   std::string sessionID);

  // Types the text at the end of the dictated span (by keys: at the caret). The first text of a
  // dictation gets the blanks the spacing rule asks for: before it after a word or closing
  // punctuation, after it before a word that follows (where the field can be read). False when the
  // text was held back (synthetic keys while another window is active, or no window to type into),
  // so the caller can type it again later, and once the span is lost.
  bool insert(const QString& text);
  // Deletes the last `count` characters of the dictated span (by keys: before the caret); false
  // when held back or lost. The separating blank is never deleted.
  bool backspace(int count);
  // Moves the start of the dictated span past its first `characters` characters (the separating
  // blank included): they stay in the field as typed and later edits never reach back into them.
  void commitTypedPrefix(qsizetype characters);
  // The field no longer shows the dictated span where the adapter can find it: nothing more is
  // written to this field.
  bool spanLost() const { return spanLost_; }
  // No way to type into the captured window was found (no window to send keys to, or the key
  // synthesiser typed nothing): the user is to be told.
  bool typingImpossible() const { return typingImpossible_; }

  bool axInsert(const QString& text);
  bool axBackspace(int count);
  // The whole-field write (snapshot restore only) and the caret/selection write.
  bool setValue(const QString& text);
  bool setRange(TextRange range);
  bool cgInsert(const QString& text);
  bool cgBackspace(int count);

  // Puts the captured text back, but only while the field still holds exactly what the dictation
  // left there.
  void restoreSnapshot();
  // Gives keyboard focus back to the captured element (at the end of a dictation).
  void restoreFocus();

  static std::optional<QString> readString(platform::ITextElement& element, FileLogWriter& log,
                                           const std::string& sessionID = {});
  static std::optional<platform::TextSpan> readRange(platform::ITextElement& element, FileLogWriter& log,
                                                     const std::string& sessionID = {});

  Strategy strategy() const { return strategy_; }
  const QString& value() const { return value_; }
  TextRange selectedRange() const { return selectedRange_; }
  const std::optional<QString>& snapshotValue() const { return snapshotValue_; }
  const std::optional<TextRange>& snapshotRange() const { return snapshotRange_; }
  const std::shared_ptr<platform::ITextElement>& element() const { return element_; }
  std::optional<std::uint64_t> capturedWindow() const { return window_; }

  // The log's word for how the text goes in: through the field's accessible text, or as key
  // presses.
  static std::string_view strategyWord(Strategy strategy) {
    return strategy == Strategy::accessibility ? "accessibility" : "key_events";
  }

 private:
  InsertionAdapter(FileLogWriter& log, const InsertionDesktop& desktop, std::string sessionID)
      : log_(log), desktop_(desktop), sessionID_(std::move(sessionID)) {}

  enum class AxOutcome { done, refused, lost };
  // One in-place edit of the dictated span: its last `backspaces` characters go, `text` comes at its
  // end. Reads the field first and finds the span; edits nothing when it cannot.
  AxOutcome axEdit(int backspaces, const QString& text);
  void markSpanLost(std::string_view reason, qsizetype fieldLength);
  // The text with the separating blank before it, when this is the dictation's first text, and the
  // one after it, when a word follows (`following`: the field's text after the dictation, when it
  // can be read).
  QString withSeparator(const QString& text, const QString& preceding, const std::optional<QString>& following);

  void writeLine(std::string_view text);
  std::int64_t unitOffset(qsizetype utf16Offset) const;
  // The synthetic-key focus rule: keys only go to the window that was active at capture.
  bool syntheticTargetActive(std::string_view what, qsizetype length);

  bool typingImpossible_ = false;
  FileLogWriter& log_;
  InsertionDesktop desktop_;
  std::string sessionID_;
  std::shared_ptr<platform::ITextElement> element_;
  std::optional<QString> snapshotValue_;
  std::optional<TextRange> snapshotRange_;
  QString value_;
  TextRange selectedRange_;
  Strategy strategy_ = Strategy::keyEvents;
  platform::OffsetUnit unit_ = platform::OffsetUnit::utf16;
  std::optional<std::uint64_t> window_;
  // Where the dictation's text stands in the field (accessibility); at capture, empty at the caret
  // or the selection that the first text replaces.
  DictatedSpan span_;
  bool selectionPending_ = false;
  // UTF-16 units of the separating blank at the span's start (0 or 1), decided with the first text.
  qsizetype separatorLength_ = 0;
  bool separatorDecided_ = false;
  // UTF-16 units of the blank at the span's end before a word that follows (0 or 1).
  qsizetype trailerLength_ = 0;
  bool trailerDecided_ = false;
  bool spanLost_ = false;
  bool fieldChangedByOthers_ = false;
};

}  // namespace parly::app
