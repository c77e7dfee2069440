// sway's own interface (the i3 IPC protocol on the socket SWAYSOCK names): where the focused window
// lies on its output. A Wayland client is never told where its window is, and a field gives its
// place from its own window's corner; sway's layout tree says where that corner is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "parly_platform/desktop/desktop_types.h"

namespace parly::platform {

// The top left corner of the focused window's own surface (inside sway's border and title bar),
// from its output's top left corner, in the output's logical pixels; read from the reply to
// GET_TREE. Nothing when no window has the focus (an empty workspace) or the reply is not a tree.
std::optional<DesktopPoint> swayFocusedWindowOrigin(std::string_view tree);

// The reply to one request of `type` with an empty payload, from the socket at `socket`; nothing
// when sway does not answer within `bound`.
std::optional<std::string> swayRequest(const std::string& socket, unsigned type, std::chrono::milliseconds bound);

// The same corner now, asked of the sway SWAYSOCK names; nothing where there is none.
std::optional<DesktopPoint> swayFocusedWindowOriginNow();

}  // namespace parly::platform
