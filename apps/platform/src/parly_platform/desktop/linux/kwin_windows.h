// The active window on KWin (KDE Plasma on Wayland), which offers clients no toplevel list: a
// small KWin script, loaded through KWin's own scripting interface on the session bus, reports each
// activated window (its internal id, process and resource class) back to this process over the
// session bus. The reports arrive on a thread of their own, so the caller may wait for the first one
// with a bound. A window off the accessibility bus is a window here too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QString>

#include "parly_platform/desktop/windows.h"

namespace parly::platform {

class KWinWindows {
 public:
  // Loads the script into the KWin on the session bus, if there is one, under the name `script`
  // (each watcher of its own name: loading a script under a name takes away the one before).
  explicit KWinWindows(const char* script = "parly-active-window");
  ~KWinWindows();
  KWinWindows(const KWinWindows&) = delete;
  KWinWindows& operator=(const KWinWindows&) = delete;

  // KWin took the script.
  bool available() const;
  // The last activated window; waits for the first report at most `bound`. The id is the same
  // while the window lives.
  std::optional<ActiveWindow> activeWindow(std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

  struct State;

 private:
  std::shared_ptr<State> state_;
  QString script_;
};

}  // namespace parly::platform
