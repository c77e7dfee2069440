// The onboarding's small look-ups: the application's icon (drawn here, also the windows' icon),
// the welcome page's named artwork, and bringing the onboarding window back to the front after a
// system dialog or the permission assistant took it.
#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <optional>

#include "parly_platform/clock.h"

namespace parly::ui {

// The application's icon at `size` x `size` pixels: a pink rounded square with a white speech
// bubble holding a sound wave.
QImage bundleAppIcon(int size = 256);

// Named artwork of the welcome page; a name nobody registered gives no image.
std::optional<QImage> welcomeAsset(const QString& name);
// Lets the artwork code offer an image under a name (a later registration replaces an earlier one).
void registerWelcomeAsset(const QString& name, std::function<QImage()> draw);

// A quarter of a second from now: raises and activates the first open onboarding window, if any.
inline constexpr std::chrono::milliseconds kFocusOnboardingWindowDelay{250};
void focusOnboardingWindow(platform::IScheduler& scheduler = platform::mainScheduler());

}  // namespace parly::ui
