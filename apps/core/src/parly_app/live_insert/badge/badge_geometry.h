// Where the badge's window goes: below the caret, or over a window anchor, kept inside the screen
// with a 4-pixel margin. Pure over logical screen rectangles (y growing downwards).
#pragma once

#include <optional>
#include <vector>

#include "parly_app/insertion/badge_anchor.h"

namespace parly::app {

struct BadgeScreen {
  BadgeRect frame;         // the whole screen
  BadgeRect visibleFrame;  // without panels and docks (the available geometry)
};

struct BadgePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const BadgePoint&, const BadgePoint&) = default;
};

struct BadgeSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const BadgeSize&, const BadgeSize&) = default;
};

inline constexpr BadgeSize kCaretBadgeSize{22, 16};
inline constexpr double kBadgeScreenMargin = 4;

// The first screen whose frame meets the rectangle, else the first; nothing without screens.
std::optional<BadgeScreen> badgeScreenFor(const BadgeRect& rect, const std::vector<BadgeScreen>& screens);

// The top-left corner of the caret badge: centred under the caret, one caret height (at least 2)
// below its bottom edge, clamped to the visible frame (the right and top bounds win a conflict).
BadgePoint panelOrigin(const BadgeRect& caret, BadgeSize size, const std::vector<BadgeScreen>& screens);

// The anchored badge: the anchor grown by 4 in width and height, left edges together, centred
// vertically on the anchor, clamped to the screen's full frame.
BadgeRect anchoredFrame(const BadgeRect& anchor, const std::vector<BadgeScreen>& screens);

}  // namespace parly::app
