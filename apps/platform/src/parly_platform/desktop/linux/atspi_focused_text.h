// The focused text field over AT-SPI (libatspi): the application that owns the active X window is
// found among the accessibility bus's applications, and its focused object is looked up by a
// bounded walk of its active window. Calls time out after about a second, and our own process is
// never asked (a synchronous call into ourselves would hang). Extents are on the screen on X11; on
// Wayland, where a client does not know where its window is, they are the window's own (from the
// top left corner of its window), the only ones an application there can give.
#pragma once

#include "parly_platform/desktop/focused_text.h"
#include "parly_platform/desktop/windows.h"

namespace parly::platform {

class AtspiFocusedText final : public IFocusedText {
 public:
  // `windows` tells which application is in front; it outlives this object.
  explicit AtspiFocusedText(IWindows& windows);
  std::expected<std::shared_ptr<ITextElement>, DesktopFailure> focusedElement() override;

  // Whether the accessibility bus answered when this process first connected to it.
  static bool busAvailable();

 private:
  IWindows& windows_;
  bool windowCoordinates_;
};

}  // namespace parly::platform
