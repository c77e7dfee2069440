// The alert a live dictation shows when this desktop cannot let Parly type into other applications
// (on X11: no XTest or XInput 2, or no accessibility bus; on Wayland: no accessibility bus), saying
// what this session needs. There is no settings pane to send
// the user to, so it only explains; modal to the application but shown without a nested event loop,
// so the dictation's start returns at once, and one at a time however often the shortcut is pressed.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "parly_app/live_insert/dictation_notice.h"
#include "parly_platform/session/session_backends.h"

class QMessageBox;

namespace parly::ui {

inline constexpr const char* kLiveInsertAccessibilityAlertTitle = "Live Insert requires Accessibility access.";

// Shows the alert, or raises the one already open; gives it.
// `session`: this process's when unset.
QMessageBox* showLiveInsertAccessibilityAlert(std::optional<platform::SessionBackends> session = std::nullopt);

// Shows what a dictation could not do and what to do about it (no microphone, the rest of an edited
// dictation on the clipboard, ...): one window at a time, not modal, raised again with the newest
// notice; gives it.
// A notice whose action can be taken has a button for it beside OK, the default one: "Open Sound
// Settings", "Open Settings", "Set Up the Model".
QMessageBox* showDictationNotice(const app::DictationNotice& notice);

// The button's text for an action; empty for none.
QString dictationNoticeActionText(app::DictationNotice::Action action);

// What a notice's button does, set once by the program (it opens the Settings window or the model
// step). Without one only the sound settings are offered, which need no window of Parly's.
void setDictationNoticeActionHandler(std::function<void(app::DictationNotice::Action)> handler);

inline constexpr const char* kLiveInsertTypingAlertTitle = "Parly could not type into this window.";

// The same for a dictation that found no way to type into its window.
QMessageBox* showLiveInsertTypingAlert(std::optional<platform::SessionBackends> session = std::nullopt);

}  // namespace parly::ui
