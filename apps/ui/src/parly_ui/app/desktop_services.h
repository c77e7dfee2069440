// The parts of the desktop the application delegate runs with in the program: the settings store,
// the start-up checks, the menu bar, the onboarding window, the sidecar clean-up, Ctrl+Q,
// the server supervisor, the updater's records and the changelog window.
#pragma once

#include "parly_app/app/app_delegate.h"

namespace parly::ui {

app::AppServices desktopAppServices();

// The application's icon, for every window that sets none of its own (the About tab shows it);
// set once at start-up.
void installApplicationIcon();

}  // namespace parly::ui
