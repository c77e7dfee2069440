// The named sounds' table and the silence of a name or a file that is not there.
#include "parly_platform/sound/named_sounds.h"

#include <gtest/gtest.h>

#include <vector>

namespace parly::platform {
namespace {

struct RecordingPlayer : ISoundPlayer {
  explicit RecordingPlayer(std::vector<std::filesystem::path>& played) : played(played) {}
  void play(const std::filesystem::path& file) override { played.push_back(file); }
  std::vector<std::filesystem::path>& played;
};

TEST(NamedSoundsTest, TableOfNames) {
  EXPECT_EQ(namedSoundFile("Submarine"), captureSoundFile());
  EXPECT_EQ(namedSoundFile("Glass"), std::filesystem::path("/usr/share/sounds/freedesktop/stereo/complete.oga"));
  EXPECT_EQ(namedSoundFile("Basso"), std::filesystem::path("/usr/share/sounds/freedesktop/stereo/dialog-warning.oga"));
  EXPECT_FALSE(namedSoundFile("Ping"));
  EXPECT_FALSE(namedSoundFile("glass"));
}

TEST(NamedSoundsTest, PlaysOnlyFilesThatAreThere) {
  std::vector<std::filesystem::path> played;
  NamedSoundPlayer player(std::make_unique<RecordingPlayer>(played));
  player.play("Ping");
  EXPECT_TRUE(played.empty());
  player.play("Glass");
  const bool themeInstalled = std::filesystem::is_regular_file(*namedSoundFile("Glass"));
  EXPECT_EQ(played.size(), themeInstalled ? 1u : 0u);
}

}  // namespace
}  // namespace parly::platform
