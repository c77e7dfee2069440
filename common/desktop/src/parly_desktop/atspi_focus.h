// The focused accessible object of an application, found over the AT-SPI bus by a bounded walk:
// the application's active windows first, then (when asked) the others, each searched depth first
// for the object in the FOCUSED state. The bounds keep a huge or cyclic tree from stalling the
// caller; libatspi's own timeout bounds each call. The caller serialises its calls into libatspi.
#pragma once

#include <atspi/atspi.h>

#include <functional>

namespace parly::desktop {

// How far one walk goes: nodes visited in one window, and depth below it.
inline constexpr int kMaxFocusWalkNodes = 4000;
inline constexpr int kMaxFocusWalkDepth = 40;

// Connects this process to the accessibility bus once and sets the call timeout (about a second);
// false when it cannot. Later calls return the first answer.
bool atspi_ready();

bool has_state(AtspiAccessible* accessible, AtspiStateType state);

// The focused object at or below `root` within the walk's bounds: a new reference, or nullptr.
AtspiAccessible* find_focused(AtspiAccessible* root);

// Which windows to search besides the active ones, and which windows count at all.
struct FocusSearch {
  bool active_only = false;
  std::function<bool(AtspiAccessible* window)> window_wanted;  // empty: every window
};

// The focused object in `application`'s windows, the active ones first: a new reference, or
// nullptr. With `window`, the window it was found in is given there too (a new reference).
AtspiAccessible* focused_in_application(AtspiAccessible* application, const FocusSearch& search = {},
                                        AtspiAccessible** window = nullptr);

}  // namespace parly::desktop
