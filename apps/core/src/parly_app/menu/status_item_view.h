// What the menu controller drives: the status item (its icon, tool tip and opacity) and the rows
// of its menu. The controller decides every row, text and action; a view only draws them: the tray
// icon and its menu in the program, a recording fake in tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "parly_app/mic_health/menubar_icon_state.h"

namespace parly::app {

// One row of the menu, as the controller decided it.
struct MenuRow {
  enum class Kind {
    header,            // "Parly", the engine text and the engine switch (`on`, `onToggle`)
    sectionHeader,     // `title`, below a line when `withSeparator`
    microphone,        // "Microphone" above `subtitle`; `active` while the engine is ready
    micHealthWarning,  // `title` above `subtitle`
    separator,         // `topInset`, `bottomInset`
    retry,             // "Restart" above `subtitle` (the failure message)
    back,              // leads back to the main page
    micInfo,           // the explanatory `title`
    micDevice,         // the device `title`, checked when `selected`
    footer,            // the version text `title` (`onClick`), `updateAvailable`, `onSettings`, `onQuit`
  };

  Kind kind = Kind::separator;
  std::string title;
  std::string subtitle;
  bool on = false;
  bool active = false;
  bool withSeparator = false;
  bool selected = false;
  bool updateAvailable = false;
  int topInset = 0;
  int bottomInset = 0;
  std::function<void()> onClick;
  std::function<void(bool)> onToggle;
  std::function<void()> onSettings;
  std::function<void()> onQuit;
};

class StatusItemView {
 public:
  virtual ~StatusItemView() = default;

  // Called just before the menu opens.
  virtual void setMenuWillOpen(std::function<void()> handler) = 0;

  // Drops every row and shows these instead.
  virtual void setRows(const std::vector<MenuRow>& rows) = 0;
  // The header row's switch (set without calling back) and its text; nothing without a header.
  virtual void setHeader(bool on, const std::string& statusText) = 0;
  // The microphone row of the main page; nothing when it is not showing.
  virtual void setMicrophone(const std::string& subtitle, bool active) = 0;
  // The check mark on the device row of that name, and on no other.
  virtual void setCheckedMicDevice(const std::string& name) = 0;

  virtual void setIcon(MenubarIconState state, bool updateAvailable) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  // The icon's opacity, 1 when not pulsing.
  virtual void setIconAlpha(double alpha) = 0;

  // Closes the menu when it is open.
  virtual void closeMenu() = 0;
  // Brings the application's own window forward, when it has one.
  virtual void activateApplication() = 0;
  // Takes the status item off the desktop for good.
  virtual void remove() = 0;
};

}  // namespace parly::app
