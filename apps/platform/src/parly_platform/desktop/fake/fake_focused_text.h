// In-memory stand-ins for the focused text field and the focus query: a field with a text, a
// selection and switches that make reads or writes fail, counted in UTF-16 units unless told
// otherwise.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "parly_platform/desktop/focused_text.h"

namespace parly::platform {

// Keeps a field's text and selection in memory and answers the element calls from them, while
// public switches make calls fail and public counters show afterwards what was done. Writes to the
// text pass `refuse()` first, and positional ones then turn their offsets from the element's unit
// into UTF-16 positions of the QString. Text and selection are independent: an edit leaves the
// selection as it was, so whoever wants the caret moved calls `setCaret` as well. The focus query
// shares out whichever element the test has put in it, so the test can go on changing a field
// already handed over.
class FakeTextElement final : public ITextElement {
 public:
  // Nothing: an element without a text interface (a button).
  explicit FakeTextElement(std::optional<QString> text = QString(), std::optional<TextSpan> selection = std::nullopt,
                           OffsetUnit unit = OffsetUnit::utf16)
      : text_(std::move(text)), selection_(selection), unit_(unit) {}

  std::expected<std::optional<QString>, DesktopFailure> text() override {
    if (failReads) return std::unexpected(DesktopFailure{readStatus, "read refused"});
    return text_;
  }
  std::expected<std::optional<TextSpan>, DesktopFailure> selection() override {
    if (failReads) return std::unexpected(DesktopFailure{readStatus, "read refused"});
    return selection_;
  }
  OffsetUnit offsetUnit() const override { return unit_; }

  std::expected<void, DesktopFailure> deleteText(std::int64_t start, std::int64_t end) override {
    // Getting past this also means that `text_` holds a value, which the dereferences below rely
    // on.
    if (auto refused = refuse()) return *refused;
    // Both ends are converted against the unedited text. Counting code points in "a", a surrogate
    // pair, "b", the range 1 to 2 becomes 1 to 3, so both halves of the pair go together.
    const auto a = unitToUtf16(*text_, start, unit_);
    const auto b = unitToUtf16(*text_, end, unit_);
    text_->remove(a, b - a);
    ++edits;
    return {};
  }
  std::expected<void, DesktopFailure> insertText(std::int64_t position, const QString& text) override {
    if (auto refused = refuse()) return *refused;
    text_->insert(unitToUtf16(*text_, position, unit_), text);
    ++edits;
    return {};
  }
  std::expected<void, DesktopFailure> setCaret(std::int64_t offset) override {
    // Has its own switch, apart from `failWrites`, so an edit can succeed and the caret move after
    // it be refused.
    if (failCaret) return std::unexpected(DesktopFailure{7, "caret refused"});
    selection_ = TextSpan{offset, 0};
    return {};
  }
  std::expected<void, DesktopFailure> setSelection(std::int64_t start, std::int64_t end) override {
    if (failCaret) return std::unexpected(DesktopFailure{7, "caret refused"});
    // The span stores a length, not an end: 3 to 8 becomes start 3, length 5.
    selection_ = TextSpan{start, end - start};
    return {};
  }
  std::expected<void, DesktopFailure> setTextContents(const QString& text) override {
    if (auto refused = refuse()) return *refused;
    text_ = text;
    ++wholeWrites;
    return {};
  }
  bool grabFocus() override {
    ++focusGrabs;
    return true;
  }
  std::optional<DesktopRect> characterExtents(std::int64_t offset) override {
    for (const auto& [at, rect] : characterRects)
      if (at == offset) return rect;
    return std::nullopt;
  }
  std::optional<DesktopRect> extents() override { return bounds; }
  std::optional<DesktopRect> rangeExtents(std::int64_t start, std::int64_t end) override {
    // Only an empty range, as at a caret, has a rectangle to give; a range with characters in it
    // answers nothing.
    if (start == end) return emptyRangeRect;
    return std::nullopt;
  }

  // What the user (or another program) does to the field between two edits.
  void setTextDirectly(const QString& text) { text_ = text; }
  void setSelectionDirectly(std::optional<TextSpan> selection) { selection_ = selection; }
  const std::optional<QString>& currentText() const { return text_; }
  const std::optional<TextSpan>& currentSelection() const { return selection_; }

  bool failReads = false;
  int readStatus = 5;
  std::optional<DesktopRect> bounds;
  bool failWrites = false;
  int writeStatus = 0;
  bool failCaret = false;
  int edits = 0;
  int wholeWrites = 0;
  int focusGrabs = 0;
  std::vector<std::pair<std::int64_t, DesktopRect>> characterRects;
  std::optional<DesktopRect> emptyRangeRect;

 private:
  // An element without text refuses writes even when `failWrites` is off. The result is empty when
  // the write may go on.
  std::optional<std::unexpected<DesktopFailure>> refuse() {
    if (failWrites || !text_) return std::unexpected(DesktopFailure{writeStatus, "write refused"});
    return std::nullopt;
  }

  std::optional<QString> text_;
  std::optional<TextSpan> selection_;
  OffsetUnit unit_;
};

class FakeFocusedText final : public IFocusedText {
 public:
  std::expected<std::shared_ptr<ITextElement>, DesktopFailure> focusedElement() override {
    // Counted before the check, so failed queries count too.
    ++queries;
    if (!element) return std::unexpected(DesktopFailure{missingStatus, "no focused element"});
    return element;
  }

  std::shared_ptr<ITextElement> element;
  int missingStatus = 0;
  int queries = 0;
};

}  // namespace parly::platform
