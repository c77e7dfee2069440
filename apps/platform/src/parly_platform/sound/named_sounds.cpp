#include "parly_platform/sound/named_sounds.h"

#include <array>
#include <system_error>
#include <utility>

namespace parly::platform {

std::optional<std::filesystem::path> namedSoundFile(std::string_view name) {
  if (name == "Submarine") return captureSoundFile();
  struct Entry {
    std::string_view name;
    const char* file;
  };
  static constexpr std::array<Entry, 2> kThemeSounds{{{"Glass", "complete.oga"}, {"Basso", "dialog-warning.oga"}}};
  for (const auto& entry : kThemeSounds) {
    if (entry.name == name) return std::filesystem::path(kFreedesktopSoundDir) / entry.file;
  }
  return std::nullopt;
}

NamedSoundPlayer::NamedSoundPlayer(std::unique_ptr<ISoundPlayer> player)
    : player_(player ? std::move(player) : makePaplaySoundPlayer()) {}

void NamedSoundPlayer::play(std::string_view name) {
  const auto file = namedSoundFile(name);
  if (!file) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec)) return;
  player_->play(*file);
}

NamedSoundPlayer& NamedSoundPlayer::shared() {
  static auto* player = new NamedSoundPlayer;  // kept to the end: a playback may outlast any window
  return *player;
}

}  // namespace parly::platform
