// The small value types the desktop queries exchange: rectangles in X11 root pixels (origin at the
// top left, y growing downwards), text offsets in the target's own unit, and a failed request with
// the status code that the log lines print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parly::platform {

struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

struct DesktopPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

// A selection or caret: `start` and `length` in the element's offset unit; a caret has length 0.
struct TextSpan {
  std::int64_t start = 0;
  std::int64_t length = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// How a text element counts its offsets: Qt's bridge counts UTF-16 code units, GTK and most other
// toolkits count code points.
enum class OffsetUnit { utf16, codePoint };

// A request the desktop refused or could not answer. `status` is the D-Bus or X error code, 0 when
// the call returned false without one.
struct DesktopFailure {
  int status = 0;
  std::string message;
};

}  // namespace parly::platform
