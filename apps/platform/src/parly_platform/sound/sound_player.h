// Short feedback sounds. A running playback is stopped before a new one starts; a missing player or
// sound file plays nothing and reports nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace parly::platform {

class ISoundPlayer {
 public:
  virtual ~ISoundPlayer() = default;
  virtual void play(const std::filesystem::path& file) = 0;
  // The same, calling `finished` once the playback has ended, was stopped or could not start (on
  // the thread that plays, possibly before this returns).
  virtual void play(const std::filesystem::path& file, std::function<void()> finished) {
    play(file);
    if (finished) finished();
  }
};

// The capture sound: the same file as the client's "sound" action.
std::filesystem::path captureSoundFile();

// Plays through `paplay` of the PulseAudio utilities.
std::unique_ptr<ISoundPlayer> makePaplaySoundPlayer();

}  // namespace parly::platform
