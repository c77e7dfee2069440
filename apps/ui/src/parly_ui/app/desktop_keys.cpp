#include "parly_ui/app/desktop_keys.h"

namespace parly::ui {

DesktopKeys& desktopKeys() {
  // Never destroyed: the shortcut dispatcher and the windows that use it may outlive static teardown.
  static auto* keys = new DesktopKeys;
  return *keys;
}

}  // namespace parly::ui
