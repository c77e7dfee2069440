// An in-memory key synthesiser: it records what would have been typed and, when given a field,
// applies the keys to it at its caret the way a focused widget would.
#pragma once

#include <memory>
#include <string>

#include "parly_platform/desktop/fake/fake_focused_text.h"
#include "parly_platform/desktop/key_synth.h"

namespace parly::platform {

// Records the keys it is asked to send, reports a press and a release for each to the observer,
// and plays their effect on `field` when one is set. Both operations find the caret as a UTF-16
// position, change a copy of the text, store it with `setTextDirectly` and then set the caret in
// the field's own unit. Going that way leaves the field's `edits` count and its `failWrites`
// switch out of it, so typed text can be told from edits made through the element.
class FakeKeySynth final : public IKeySynth {
 public:
  bool available() const override { return isAvailable; }
  std::expected<void, DesktopFailure> typeText(const std::u32string& codePoints) override {
    if (!isAvailable) return std::unexpected(DesktopFailure{0, "no key synthesis"});
    typed += codePoints;
    const QString text = QString::fromUcs4(codePoints.data(), static_cast<qsizetype>(codePoints.size()));
    // All events are reported before the field changes, and the text then goes in as one piece.
    for (char32_t c : codePoints) {
      report(38, true);
      report(38, false);
      ++pairs;
      (void)c;
    }
    if (field && field->currentText()) {
      QString value = *field->currentText();
      const auto caret = caretOf(value);
      value.insert(caret, text);
      field->setTextDirectly(value);
      (void)field->setCaret(utf16ToUnit(value, caret + text.size(), field->offsetUnit()));
    }
    return {};
  }
  std::expected<void, DesktopFailure> backspace(int count) override {
    if (!isAvailable) return std::unexpected(DesktopFailure{0, "no key synthesis"});
    backspaces += count;
    for (int i = 0; i < count; ++i) {
      report(22, true);
      report(22, false);
      if (field && field->currentText()) {
        // One BackSpace removes one code point before the caret, as X toolkits do.
        QString value = *field->currentText();
        auto caret = caretOf(value);
        // At the start of the field nothing is removed, yet the key has already been counted and
        // reported, as it was still pressed.
        if (caret == 0) continue;
        // With the caret at 3 behind a pair at 1 and 2, the width is 2 and the caret ends at 1; a
        // single unit there would take it to 2.
        const bool pair = caret >= 2 && value.at(caret - 1).isLowSurrogate() && value.at(caret - 2).isHighSurrogate();
        const auto width = pair ? 2 : 1;
        value.remove(caret - width, width);
        field->setTextDirectly(value);
        (void)field->setCaret(utf16ToUnit(value, caret - width, field->offsetUnit()));
      }
    }
    return {};
  }
  void setKeyEventObserver(KeyEventObserver observer) override { observer_ = std::move(observer); }

  bool isAvailable = true;
  std::u32string typed;
  int pairs = 0;
  int backspaces = 0;
  std::shared_ptr<FakeTextElement> field;

 private:
  std::int64_t caretOf(const QString& value) const {
    const auto span = field->currentSelection();
    // The end of the selection serves as the caret: start 2, length 3 gives 5. Without a selection
    // it is the end of the text.
    const auto at = span ? span->start + span->length : unitLength(value, field->offsetUnit());
    return unitToUtf16(value, at, field->offsetUnit());
  }
  void report(unsigned keycode, bool pressed) {
    if (observer_) observer_(keycode, pressed);
  }
  KeyEventObserver observer_;
};

}  // namespace parly::platform
