// The onboarding's own pictures, drawn with QPainter at a fixed size the first time they are
// asked for: the two hands of the welcome page and the mascot's three poses. They are offered to
// the rest of the onboarding as named artwork; nothing is loaded from disk.
#pragma once

#include <QImage>
#include <QString>

namespace parly::ui {

inline constexpr int kHandArtworkSize = 512;
inline constexpr int kWinkArtworkSize = 512;

enum class WinkPose { lookAtYou, lookUp, wink };

QImage drawHand(bool left);
QImage drawWinkPose(WinkPose pose);

// Registers "onboarding-left-hand", "onboarding-right-hand", "look_at_you", "look_up" and
// "look_at_you_wink" with the welcome artwork; repeated calls change nothing. Each picture is
// drawn once and then handed out as the same image (any thread).
void registerOnboardingArtwork();
// The registered artwork of `name`, or a null image (for the dither warm-up).
QImage onboardingArtwork(const std::string& name);

}  // namespace parly::ui
