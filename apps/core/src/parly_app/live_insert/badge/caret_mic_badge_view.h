// The microphone badge window as the placement logic drives it: shown below the caret, anchored over
// a window's top-left corner, hidden at once or dismissed with its pop-out. The widget lives in the
// interface library; tests use a recording fake. Rectangles are in logical pixels, y downwards.
#pragma once

#include <optional>

#include "parly_app/insertion/badge_anchor.h"

namespace parly::app {

class CaretMicBadgeView {
 public:
  virtual ~CaretMicBadgeView() = default;
  // The caret badge below the caret rectangle; without one the badge is hidden.
  virtual void show(const std::optional<BadgeRect>& near) = 0;
  // The anchored badge over the anchor rectangle, popping in when `animate`.
  virtual void showAnchored(const BadgeRect& over, bool animate) = 0;
  virtual void hide() = 0;
  // Hides with the pop-out animation when visible.
  virtual void dismiss() = 0;
  // Whether the microphone hears yet: from the press until the recording has started the badge
  // says it is still opening.
  virtual void setMicrophoneOpen(bool open) { (void)open; }
};

}  // namespace parly::app
