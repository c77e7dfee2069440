// The placement words and log line.
#include "parly_app/live_insert/badge/badge_placement.h"

namespace parly::app {

// Turns a placement decision into log text and tells whether a badge already on screen has the
// wrong look. The log line builds on the mode words, and its details differ by mode. None of the
// functions keeps state. A mode value outside the enum reads as hidden.
std::string_view badgePlacementWord(BadgePlacement::Mode mode) {
  switch (mode) {
    case BadgePlacement::Mode::caret:
      return "caret";
    case BadgePlacement::Mode::anchored:
      return "anchored";
    case BadgePlacement::Mode::hidden:
      return "hidden";
  }
  return "hidden";
}

std::string badgePlacementLogLine(const std::string& sessionID, const BadgePlacement& placement,
                                  const std::optional<BadgeRect>& caretRect,
                                  const std::optional<std::string>& hiddenReason, bool includeRectSummary) {
  std::string line =
      "session=" + sessionID + " badge placement mode=" + std::string(badgePlacementWord(placement.mode));
  switch (placement.mode) {
    case BadgePlacement::Mode::caret:
      if (includeRectSummary) line += " caretRect=" + badgeRectSummary(placement.caretRect);
      break;
    // A hidden placement carries no rectangle, so the separate `caretRect` argument supplies the
    // one that is logged.
    case BadgePlacement::Mode::hidden:
      line += " reason=" + hiddenReason.value_or("unknown");
      if (includeRectSummary) line += " caretRect=" + badgeRectSummary(caretRect) + " anchorRect=nil";
      break;
    case BadgePlacement::Mode::anchored:
      // An anchored placement must carry its anchor, as the `anchored` factory ensures.
      line += " source=" + std::string(badgeAnchorSourceWord(placement.anchor->source));
      if (includeRectSummary) {
        line += " anchorRect=" + badgeRectSummary(placement.anchor->rect) +
                " caretRect=" + badgeRectSummary(caretRect) +
                " windowRect=" + badgeRectSummary(placement.anchor->windowRect);
      }
      break;
  }
  return line;
}

bool badgePlacementNoLongerFits(bool prefersAnchored, bool anchored, bool caretFound) {
  if (prefersAnchored) return !anchored;
  // Without that preference the caret decides: caret found but badge anchored, or no caret and
  // badge not anchored, gives true.
  return (caretFound && anchored) || (!caretFound && !anchored);
}

}  // namespace parly::app
