// The one server supervisor as the application delegate drives it, built from the address and key
// the settings held at first need.
#pragma once

#include <memory>

#include "parly_app/app/app_delegate.h"

namespace parly::app {

class Supervisor;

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
