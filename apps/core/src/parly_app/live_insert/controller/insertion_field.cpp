// The session's own desktop behind the capture seam.
#include "parly_app/live_insert/controller/insertion_field.h"

#include "parly_app/shell/logging.h"
#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_platform/session/session_desktop.h"

#include <unistd.h>

namespace parly::app {

// Opens the desktop's windows, focused text and key synthesis together on first use, then hands
// the same instances to the adapters and to the badge's placement.
struct DesktopFieldCapture::Desktop {
  std::unique_ptr<platform::IWindows> windows = platform::makeWindows();
  // Built from `*windows`, so it must stay declared after it: members are initialised in
  // declaration order and destroyed in reverse.
  platform::AtspiFocusedText focused{*windows};
  std::unique_ptr<platform::IKeySynth> keys =
      platform::makeKeySynth(platform::sessionBackends(), [](const std::string& line) { Logger::shared().info(line); });
};

DesktopFieldCapture::DesktopFieldCapture(std::shared_ptr<FileLogWriter> log) : log_(std::move(log)) {}

// Defined here because destroying the `unique_ptr` needs the complete `Desktop`, which the header
// only declares.
DesktopFieldCapture::~DesktopFieldCapture() = default;

void DesktopFieldCapture::open() {
  if (desktop_) return;
  desktop_ = std::make_unique<Desktop>();
  // An observer set before the first open had no key synthesiser to go to; it was kept and is
  // attached now.
  if (observer_) desktop_->keys->setKeyEventObserver(observer_);
}

BadgeDesktop DesktopFieldCapture::badgeDesktop(std::vector<ScreenInfo> screens) {
  open();
  return BadgeDesktop{desktop_->focused, *desktop_->windows, std::move(screens), static_cast<std::int32_t>(getpid())};
}

std::unique_ptr<InsertionAdapter> DesktopFieldCapture::capture(const std::string& sessionID) {
  open();
  return InsertionAdapter::capture(*log_, InsertionDesktop{desktop_->focused, *desktop_->keys, *desktop_->windows},
                                   sessionID);
}

void DesktopFieldCapture::setKeyEventObserver(platform::IKeySynth::KeyEventObserver observer) {
  observer_ = std::move(observer);
  if (desktop_) desktop_->keys->setKeyEventObserver(observer_);
}

}  // namespace parly::app
