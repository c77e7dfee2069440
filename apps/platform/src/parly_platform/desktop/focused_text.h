// The focused text field of another application, as the accessibility bus shows it: read its text
// and selection, edit it in place, move its caret, give it focus back and measure its characters.
// The Linux implementation speaks AT-SPI; tests use the in-memory fake.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "parly_platform/desktop/desktop_types.h"

namespace parly::platform {

class ITextElement {
 public:
  virtual ~ITextElement() = default;

  // The whole text; nothing when the element has no text interface (a button).
  virtual std::expected<std::optional<QString>, DesktopFailure> text() = 0;
  // The first selection; without one the caret as an empty span; nothing when neither is known.
  virtual std::expected<std::optional<TextSpan>, DesktopFailure> selection() = 0;
  // Fixed when the element is found; every offset of this interface is in this unit.
  virtual OffsetUnit offsetUnit() const = 0;

  // Positional edits: only the given range changes, the rest of the field is left as it is.
  virtual std::expected<void, DesktopFailure> deleteText(std::int64_t start, std::int64_t end) = 0;
  virtual std::expected<void, DesktopFailure> insertText(std::int64_t position, const QString& text) = 0;
  virtual std::expected<void, DesktopFailure> setCaret(std::int64_t offset) = 0;
  virtual std::expected<void, DesktopFailure> setSelection(std::int64_t start, std::int64_t end) = 0;
  // The one whole-field write, for putting a snapshot back.
  virtual std::expected<void, DesktopFailure> setTextContents(const QString& text) = 0;

  virtual bool grabFocus() = 0;

  // Screen rectangles in X11 root pixels; nothing when the element cannot tell.
  virtual std::optional<DesktopRect> characterExtents(std::int64_t offset) = 0;
  virtual std::optional<DesktopRect> rangeExtents(std::int64_t start, std::int64_t end) = 0;
  // The element's own screen rectangle; nothing when it cannot tell.
  virtual std::optional<DesktopRect> extents() { return std::nullopt; }
};

class IFocusedText {
 public:
  virtual ~IFocusedText() = default;
  // The focused element of the active window's application; a failure (status) when there is none
  // or the bus cannot be asked. Our own process is never asked.
  virtual std::expected<std::shared_ptr<ITextElement>, DesktopFailure> focusedElement() = 0;
};

// Offset-unit helpers, shared by the implementations and the adapter.
// The length of a text in a unit.
std::int64_t unitLength(const QString& text, OffsetUnit unit);
// A UTF-16 position of `text` in the unit, and back (clamped to the text).
std::int64_t utf16ToUnit(const QString& text, std::int64_t utf16Offset, OffsetUnit unit);
std::int64_t unitToUtf16(const QString& text, std::int64_t unitOffset, OffsetUnit unit);
// The unit of an element from its reported character count: a count equal to only one of the two
// lengths decides; when both agree (nothing outside the Basic Multilingual Plane) the toolkit does
// (Qt counts UTF-16, the others code points).
OffsetUnit chooseOffsetUnit(std::int64_t characterCount, const QString& text, const std::string& toolkitName);

}  // namespace parly::platform
