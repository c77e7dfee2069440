// The connection to the compositor both protocol clients open: WAYLAND_DISPLAY's socket, and a
// round trip with a bound, so a compositor that never answers cannot hold up its caller.
#pragma once

#include <chrono>

struct wl_display;

namespace parly::wayland {

// The default bound of one round trip.
inline constexpr std::chrono::milliseconds kRoundTripBound{5000};

// Sends what is queued and handles the compositor's events until it has answered all of it; false
// when the connection failed or the answer did not come within `bound`.
bool roundtrip_within(wl_display* display, std::chrono::milliseconds bound);

}  // namespace parly::wayland
