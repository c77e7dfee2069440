/*
 * Maps the state's kind to its status text; a failed state also carries its stored message.
 */
#include "parly_app/supervisor/supervisor_state.h"

namespace parly::app {

std::string SupervisorState::tooltip() const {
  switch (kind_) {
    case Kind::failed:
      return "Parly failed: " + message_;
    case Kind::off:
      return "Parly is off";
    case Kind::loading:
      return "Parly is loading";
    case Kind::calibrating:
      return "Parly is optimizing performance";
    case Kind::ready:
      return "Parly is ready";
  }
  // Reached only when kind_ holds no listed value.
  return "Parly is off";
}

}  // namespace parly::app
