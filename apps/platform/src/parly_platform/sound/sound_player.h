// Short feedback sounds. A running playback is stopped before a new one starts; a missing player or
// sound file plays nothing and reports nothing.
#pragma once

#include <filesystem>
#include <memory>

namespace parly::platform {

class ISoundPlayer {
 public:
  virtual ~ISoundPlayer() = default;
  virtual void play(const std::filesystem::path& file) = 0;
};

// The capture sound: the same file as the client's "sound" action.
std::filesystem::path captureSoundFile();

// Plays through `paplay` of the PulseAudio utilities.
std::unique_ptr<ISoundPlayer> makePaplaySoundPlayer();

}  // namespace parly::platform
