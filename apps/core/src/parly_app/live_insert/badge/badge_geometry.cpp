// Badge frames and their clamping.
#include "parly_app/live_insert/badge/badge_geometry.h"

#include <algorithm>

namespace parly::app {
namespace {

// When the area is too small for the badge and its margins, the right edge and the top edge win.
BadgePoint clampInto(BadgePoint p, BadgeSize size, const BadgeRect& area) {
  // The later call wins on each axis. In an area 20 wide starting at 0, a badge 22 wide gets x = 4
  // and then 20 - 22 - 4 = -6.
  p.x = std::max(p.x, area.x + kBadgeScreenMargin);
  p.x = std::min(p.x, area.x + area.width - size.width - kBadgeScreenMargin);
  p.y = std::min(p.y, area.y + area.height - size.height - kBadgeScreenMargin);
  p.y = std::max(p.y, area.y + kBadgeScreenMargin);
  return p;
}

}  // namespace

std::optional<BadgeScreen> badgeScreenFor(const BadgeRect& rect, const std::vector<BadgeScreen>& screens) {
  for (const auto& s : screens) {
    if (rectsIntersect(s.frame, rect)) return s;
  }
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

BadgePoint panelOrigin(const BadgeRect& caret, BadgeSize size, const std::vector<BadgeScreen>& screens) {
  // A caret at (100, 200) sized 2 by 18 gives a gap of 18, so a 22 by 16 badge starts at (90, 236)
  // before clamping.
  const double gap = std::max(caret.height, 2.0);
  BadgePoint p{caret.x + caret.width / 2 - size.width / 2, caret.y + caret.height + gap};
  const auto screen = badgeScreenFor(caret, screens);
  if (!screen) return p;
  return clampInto(p, size, screen->visibleFrame);
}

BadgeRect anchoredFrame(const BadgeRect& anchor, const std::vector<BadgeScreen>& screens) {
  const BadgeSize size{anchor.width + 4, anchor.height + 4};
  // An anchor 20 high gives a frame 24 high that starts 2 above it, while x stays at the anchor's
  // left edge.
  BadgePoint p{anchor.x, anchor.y + anchor.height / 2 - size.height / 2};
  if (const auto screen = badgeScreenFor(anchor, screens)) p = clampInto(p, size, screen->frame);
  return BadgeRect{p.x, p.y, size.width, size.height};
}

}  // namespace parly::app
