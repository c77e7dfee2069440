// Opens the desktop's sound-input settings from the microphone warnings. On Linux that is
// PulseAudio's volume control on its input devices page, when it is installed; without it the
// request is logged once and otherwise ignored, and the caller is never told.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parly::app {

// The desktop side of the request, injectable for tests.
struct SoundInputDesktop {
  // The program's path on PATH, or nothing.
  std::function<std::optional<std::string>(const std::string& program)> findProgram;
  // Starts the program detached (it outlives the application); false when it could not start.
  std::function<bool(const std::string& path, const std::vector<std::string>& arguments)> startDetached;
  std::function<void(std::string_view line)> log;

  // PATH lookup, a detached process and the application log.
  static SoundInputDesktop system();
};

class SoundInputSettingsOpener {
 public:
  explicit SoundInputSettingsOpener(SoundInputDesktop desktop) : desktop_(std::move(desktop)) {}
  void open();

 private:
  SoundInputDesktop desktop_;
  bool reportedUnavailable_ = false;
};

struct SoundInputSettings {
  // Through one application-wide opener on the system desktop.
  static void open();
};

}  // namespace parly::app
