// A private D-Bus session for one test, and the AT-SPI accessibility bus on it: the shared one, in
// the application tests' namespace.
#pragma once

#include "parly_testing/session_bus.h"
#include "parly_app_testing/xvfb.h"

namespace parly_app_testing {

using parly_testing::PrivateSessionBus;
using parly_testing::writeSessionBusConfig;

}  // namespace parly_app_testing
