// The sound-input settings action on Linux: pavucontrol's input tab, started detached.
#include "parly_app/mic_health/sound_input_settings.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <mutex>

#include "parly_app/shell/logging.h"

namespace parly::app {

// Opens the input page of pavucontrol through three replaceable functions: find the program, start
// it, log a line. SoundInputDesktop::system fills them with Qt's lookup, Qt's detached start and
// the application log. SoundInputSettingsOpener tries them in that order, and SoundInputSettings
// shares one opener across the process so that its report of failure is shared too.
SoundInputDesktop SoundInputDesktop::system() {
  SoundInputDesktop desktop;
  desktop.findProgram = [](const std::string& program) -> std::optional<std::string> {
    const QString found = QStandardPaths::findExecutable(QString::fromStdString(program));
    if (found.isEmpty()) return std::nullopt;
    return found.toStdString();
  };
  desktop.startDetached = [](const std::string& path, const std::vector<std::string>& arguments) {
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    return QProcess::startDetached(QString::fromStdString(path), args);
  };
  desktop.log = [](std::string_view line) { Logger::shared().info(std::string(line)); };
  return desktop;
}

void SoundInputSettingsOpener::open() {
  if (desktop_.findProgram) {
    // A program that is not found and one that fails to start both fall through to the same report
    // below.
    if (const auto path = desktop_.findProgram("pavucontrol")) {
      // Tab 4 is its input devices page.
      if (desktop_.startDetached && desktop_.startDetached(*path, {"--tab=4"})) return;
    }
  }
  // The flag silences only the log line and is never reset; each later call still searches and
  // tries to start the program, so installing it meanwhile takes effect.
  if (reportedUnavailable_) return;
  reportedUnavailable_ = true;
  if (desktop_.log) desktop_.log("sound input settings unavailable");
}

void SoundInputSettings::open() {
  static std::mutex mutex;
  static SoundInputSettingsOpener opener(SoundInputDesktop::system());
  // Creating the statics is already thread-safe, but the opener's flag is plain data, so calls
  // from several threads must take turns.
  const std::lock_guard lock(mutex);
  opener.open();
}

}  // namespace parly::app
