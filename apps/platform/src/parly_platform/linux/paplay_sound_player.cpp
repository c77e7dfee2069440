// Feedback sounds through `paplay`, one playback at a time.
#include <QProcess>
#include <QStandardPaths>

#include "parly_platform/sound/sound_player.h"

#ifndef PARLY_CAPTURE_SOUND_FILE
// Used only when the build does not define a path of its own.
#define PARLY_CAPTURE_SOUND_FILE "/usr/share/sounds/freedesktop/stereo/complete.oga"
#endif

namespace parly::platform {
namespace {

class PaplaySoundPlayer final : public ISoundPlayer {
 public:
  ~PaplaySoundPlayer() override { stopRunning(); }

  // The running sound stops first, even when the new file turns out to be missing. A missing file
  // or player means silence, not an error.
  void play(const std::filesystem::path& file) override {
    stopRunning();
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return;
    const QString player = QStandardPaths::findExecutable("paplay");
    if (player.isEmpty()) return;
    process_ = std::make_unique<QProcess>();
    // Output goes to the null device, so QProcess does not buffer text nobody reads.
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    process_->start(player, {QString::fromStdString(file.string())});
  }

 private:
  // Kills rather than asks, and waits at most 200 ms, so a new sound is not held up for long by
  // the old one.
  void stopRunning() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
      process_->kill();
      process_->waitForFinished(200);
    }
    process_.reset();
  }

  std::unique_ptr<QProcess> process_;
};

}  // namespace

std::filesystem::path captureSoundFile() {
  return PARLY_CAPTURE_SOUND_FILE;
}

std::unique_ptr<ISoundPlayer> makePaplaySoundPlayer() {
  return std::make_unique<PaplaySoundPlayer>();
}

}  // namespace parly::platform
