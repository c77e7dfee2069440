// The one server supervisor as the application delegate drives it, built from the address and key
// the settings held at first need.
#pragma once

#include <memory>

#include "parly_app/app/app_delegate.h"

namespace parly::app {

class Supervisor;
struct SupervisorDependencies;

// What the program's supervisor is built with: the endpoint's address and key, and the realtime
// engine prewarmer; everything else is the supervisor's default.
SupervisorDependencies sharedSupervisorDependencies(const SupervisorEndpoint& endpoint);

class SupervisorHandle : public IAppSupervisor {
 public:
  explicit SupervisorHandle(const SupervisorEndpoint& endpoint);
  ~SupervisorHandle() override;
  void start() override;
  void stop(bool wait) override;
  Supervisor& supervisor() { return *supervisor_; }

 private:
  std::unique_ptr<Supervisor> supervisor_;
};

}  // namespace parly::app
