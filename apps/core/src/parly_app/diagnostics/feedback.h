// A new feedback e-mail in the user's mail program, addressed to the product's feedback address
// and already holding the application's version and the operating system.
#pragma once

#include <string>

#include "parly_app/diagnostics/url_opener.h"

namespace parly::app {

struct Feedback {
  // The message's body template.
  static std::string body(const std::string& appVersion, const std::string& osVersion);
  // "mailto:<address>?subject=...&body=..." with both values percent-encoded; empty for an empty
  // address.
  static std::string mailtoURL(const std::string& address, const std::string& appVersion, const std::string& osVersion);
  // Opens the message for the build's feedback address; does nothing when the build has none.
  static void openMail(IUrlOpener& opener = desktopUrlOpener());
};

}  // namespace parly::app
