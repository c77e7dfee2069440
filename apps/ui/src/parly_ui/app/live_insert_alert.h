// The alert a live dictation shows when this desktop cannot let Parly type into other applications
// (no X11 session, no XTest or XInput 2, or no accessibility bus). There is no settings pane to send
// the user to, so it only explains; modal to the application but shown without a nested event loop,
// so the dictation's start returns at once, and one at a time however often the shortcut is pressed.
#pragma once

class QMessageBox;

namespace parly::ui {

inline constexpr const char* kLiveInsertAccessibilityAlertTitle = "Live Insert requires Accessibility access.";

// Shows the alert, or raises the one already open; gives it.
QMessageBox* showLiveInsertAccessibilityAlert();

}  // namespace parly::ui
