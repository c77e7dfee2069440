// The alert a dictation shows instead of starting when this desktop cannot type into other
// applications (no X11 session, no XTEST or no accessibility bus). There is no settings pane to
// send the user to, so it has one button.
#pragma once

#include <QMessageBox>
#include <memory>

namespace parly::ui {

inline constexpr const char* kAccessibilityAlertMessage = "Live Insert requires Accessibility access.";
inline constexpr const char* kAccessibilityAlertInformative =
    "Typing into other applications needs an X11 desktop with the accessibility bus running.";

std::unique_ptr<QMessageBox> makeAccessibilityAlert(QWidget* parent = nullptr);
// Shows the alert modally and returns when the user dismissed it.
void showAccessibilityAlert(QWidget* parent = nullptr);

}  // namespace parly::ui
