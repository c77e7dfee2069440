// The application's named feedback sounds ("Submarine", "Glass", "Basso") and the files of this
// desktop's sound theme that stand for them. A name without a file, a missing file or a missing
// player plays nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "parly_platform/sound/sound_player.h"

namespace parly::platform {

// The freedesktop sound theme's folder of stereo sounds.
inline constexpr const char* kFreedesktopSoundDir = "/usr/share/sounds/freedesktop/stereo";

// "Submarine": the capture sound; "Glass": "complete.oga"; "Basso": "dialog-warning.oga" of the
// theme; nothing for any other name.
std::optional<std::filesystem::path> namedSoundFile(std::string_view name);

// Plays named sounds through one player (a new sound stops the one playing).
class NamedSoundPlayer {
 public:
  // `player`: none means `paplay`.
  explicit NamedSoundPlayer(std::unique_ptr<ISoundPlayer> player = nullptr);
  // Silent for an unknown name or a file that is not there.
  void play(std::string_view name);

  // The application's one player of named sounds (main thread).
  static NamedSoundPlayer& shared();

 private:
  std::unique_ptr<ISoundPlayer> player_;
};

}  // namespace parly::platform
