// Feedback sounds through `paplay`, one playback at a time.
#include <QProcess>

#include <memory>
#include <utility>
#include <QStandardPaths>

#include "parly_platform/sound/sound_player.h"

#ifndef PARLY_CAPTURE_SOUND_FILE
#define PARLY_CAPTURE_SOUND_FILE "/usr/share/sounds/freedesktop/stereo/complete.oga"
#endif

namespace parly::platform {
namespace {

class PaplaySoundPlayer final : public ISoundPlayer {
 public:
  ~PaplaySoundPlayer() override { stopRunning(); }

  void play(const std::filesystem::path& file) override { play(file, {}); }

  void play(const std::filesystem::path& file, std::function<void()> finished) override {
    stopRunning();
    const auto done = std::make_shared<std::function<void()>>(std::move(finished));
    const auto finish = [done] {
      if (auto call = std::exchange(*done, nullptr)) call();
    };
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return finish();
    const QString player = QStandardPaths::findExecutable("paplay");
    if (player.isEmpty()) return finish();
    process_ = std::make_unique<QProcess>();
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process_.get(), &QProcess::finished, finish);
    QObject::connect(process_.get(), &QProcess::errorOccurred, [finish](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) finish();
    });
    process_->start(player, {QString::fromStdString(file.string())});
  }

 private:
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
