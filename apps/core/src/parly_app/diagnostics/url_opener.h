// Handing an address to the desktop: a folder to the file browser, a mailto: address to the mail
// program. The program uses xdg-open; tests record the addresses instead.
#pragma once

#include <string>

namespace parly::app {

class IUrlOpener {
 public:
  virtual ~IUrlOpener() = default;
  // Whether the opener could be started; what the desktop does with the address is its own.
  virtual bool open(const std::string& url) = 0;
};

// `xdg-open <url>`, started detached.
IUrlOpener& desktopUrlOpener();

}  // namespace parly::app
