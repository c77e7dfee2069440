// The tray menu bar as the desktop tests make it: the menu fixture's services and manual clock in
// place of the program's, with or without a tray to sit in.
#pragma once

#include "parly_app_testing/menu_fakes.h"
#include "parly_ui/tray/tray_menu_bar.h"

namespace parly_ui_test {

// Build the bar from these, then run the fixture's clock once for the work it queues at start.
inline parly::ui::TrayMenuBar::Options trayMenuBarOptions(menu_testing::MenuFixture& fakes, bool trayAvailable) {
  parly::ui::TrayMenuBar::Options options;
  options.trayAvailable = trayAvailable;
  options.scheduler = &fakes.clock;
  options.adjustServices = [&fakes](parly::app::MenuControllerServices& services) { services = fakes.services(); };
  return options;
}

}  // namespace parly_ui_test
