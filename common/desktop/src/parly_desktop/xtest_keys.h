// Synthetic key presses through XTest, as the user's keyboard would make them: the held keys go
// down in order, the key is pressed and released, the held keys come up in reverse order.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <span>

namespace parly::desktop {

// Whether the display offers the XTEST extension.
bool has_xtest(Display* display);

// Sees each event as it is sent: the keycode and whether it went down.
using KeyEventSeen = std::function<void(unsigned keycode, bool pressed)>;

// Queues the events of one chord; the caller flushes or syncs the connection.
void press_chord(Display* display, std::span<const unsigned> held, unsigned keycode, const KeyEventSeen& seen = {});

}  // namespace parly::desktop
