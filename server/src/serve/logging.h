// Logging of parly-serve: the shared set-up with its filter in PARLY_LOG ("info",
// "warn,parly_serve::start=debug", ...; default "warn") and the default target "parly_serve".
#pragma once

#include "common/logging.h"

namespace serve {

inline constexpr const char* kLogFilterVariable = "PARLY_LOG";

using parly::common::log_colors_enabled;
using parly::common::log_target;
using parly::common::LogFilter;

// Sets up logging once per process; later calls do nothing.
inline void init_tracing() {
  parly::common::init_logging(kLogFilterVariable, "parly_serve");
}

}  // namespace serve
