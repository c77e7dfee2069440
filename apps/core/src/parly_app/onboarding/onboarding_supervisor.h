// What the onboarding asks of the application's supervisor: start the server, take a status the
// practice fetched, and hold back the background live optimisation while the window is shown.
#pragma once

#include "parly_app/serve/serve_status.h"

namespace parly::app {

class IOnboardingSupervisor {
 public:
  virtual ~IOnboardingSupervisor() = default;
  virtual void start() = 0;
  virtual void applyStatus(const ServeStatus& status) = 0;
  virtual void setBackgroundLiveOptimizationSuppressed(bool suppressed) = 0;
};

}  // namespace parly::app
