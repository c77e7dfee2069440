// The sound played when capture starts or resumes on its own, when the user wants capture sounds.
#pragma once

#include <functional>
#include <memory>

#include "parly_app/settings/app_config.h"

namespace parly::platform {
class ISoundPlayer;
}

namespace parly::app {

class CaptureFeedback {
 public:
  // Unset: the settings read from the shared store under its lock, and the capture sound played
  // through the platform's sound player (a running playback is stopped first).
  explicit CaptureFeedback(std::function<ParlyAppConfig()> configProvider = {},
                           std::function<void()> playStartSound = {});
  ~CaptureFeedback();

  void playStartIfEnabled();
  // The same, calling `finished` once the sound has finished playing (at once when none plays).
  void playStartIfEnabled(std::function<void()> finished);

 private:
  std::function<ParlyAppConfig()> configProvider_;
  std::function<void()> playStartSound_;
  std::shared_ptr<platform::ISoundPlayer> player_;
};

}  // namespace parly::app
