// The capture start sound.
#include "parly_app/dispatch/capture_feedback.h"

#include "parly_app/settings/config_store.h"
#include "parly_platform/sound/sound_player.h"

namespace parly::app {

CaptureFeedback::CaptureFeedback(std::function<ParlyAppConfig()> configProvider, std::function<void()> playStartSound)
    : configProvider_(std::move(configProvider)), playStartSound_(std::move(playStartSound)) {
  if (!configProvider_) {
    configProvider_ = [] { return ConfigStore::shared().load(); };
  }
  // player_ is set only when no start sound was passed in. playStartIfEnabled(finished) relies on
  // this: a non-null player_ means the player itself takes `finished`.
  if (!playStartSound_) {
    player_ = platform::makePaplaySoundPlayer();
    playStartSound_ = [player = player_] { player->play(platform::captureSoundFile()); };
  }
}

CaptureFeedback::~CaptureFeedback() = default;

void CaptureFeedback::playStartIfEnabled() {
  if (configProvider_().playCaptureSounds) playStartSound_();
}

void CaptureFeedback::playStartIfEnabled(std::function<void()> finished) {
  if (!configProvider_().playCaptureSounds) {
    if (finished) finished();
    return;
  }
  if (player_) {
    player_->play(platform::captureSoundFile(), std::move(finished));
    return;
  }
  // A start sound passed in has no way to report its end, so `finished` runs as soon as the call
  // returns.
  playStartSound_();
  if (finished) finished();
}

}  // namespace parly::app
