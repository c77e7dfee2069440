// The named sounds' table, the silence of a name or a file that is not there, and the player's
// report that a playback is over.
#include "parly_platform/sound/named_sounds.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <vector>

#include "parly_platform/sound/sound_player.h"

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

TEST(PaplaySoundPlayerTest, ReportsTheEndOfEveryPlayback) {
  auto player = makePaplaySoundPlayer();
  int finished = 0;
  player->play("/nonexistent/sound.oga", [&] { ++finished; });
  EXPECT_EQ(finished, 1);
  if (!std::filesystem::is_regular_file(captureSoundFile())) GTEST_SKIP() << "no sound theme installed";
  // Played to its end, or refused by a missing sound server: either way the end is told once.
  player->play(captureSoundFile(), [&] { ++finished; });
  QDeadlineTimer bound(30000);
  while (finished < 2 && !bound.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace parly::platform
