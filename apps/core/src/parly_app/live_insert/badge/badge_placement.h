// One decision of where the badge goes, and the log line that records it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parly_app/insertion/badge_anchor.h"

namespace parly::app {

struct BadgePlacement {
  enum class Mode { caret, anchored, hidden };
  Mode mode = Mode::hidden;
  std::optional<BadgeRect> caretRect;  // caret
  std::optional<BadgeAnchor> anchor;   // anchored

  static BadgePlacement caret(const BadgeRect& rect) { return {Mode::caret, rect, std::nullopt}; }
  static BadgePlacement anchored(const BadgeAnchor& anchor) { return {Mode::anchored, std::nullopt, anchor}; }
  static BadgePlacement hidden() { return {}; }
};

std::string_view badgePlacementWord(BadgePlacement::Mode mode);

// "session=<id> badge placement mode=..." with the rectangles when `includeRectSummary`.
std::string badgePlacementLogLine(const std::string& sessionID, const BadgePlacement& placement,
                                  const std::optional<BadgeRect>& caretRect,
                                  const std::optional<std::string>& hiddenReason, bool includeRectSummary);

// Whether a visible badge's look no longer fits the newly focused element: the application wants
// the anchored badge and it is not anchored, or a caret appeared or vanished under the other look.
bool badgePlacementNoLongerFits(bool prefersAnchored, bool anchored, bool caretFound);

}  // namespace parly::app
