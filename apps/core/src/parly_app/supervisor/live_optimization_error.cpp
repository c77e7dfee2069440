/*
 * Pairs the making of the error with its recognition: both rest on the kind not_started, so
 * changing one side means changing the other.
 */
#include "parly_app/supervisor/live_optimization_error.h"

#include <string>

namespace parly::app {

std::string_view description(LiveOptimizationError error) {
  switch (error) {
    case LiveOptimizationError::startTimedOutWithoutRunningStatus:
      return "live optimization start timed out";
  }
  // Covers a value outside the enumerators.
  return "live optimization start timed out";
}

common::Error makeError(LiveOptimizationError error) {
  return common::Error(std::string(description(error)), common::ErrorKind::not_started);
}

bool isLiveOptimizationError(const common::Error& error) {
  return error.kind() == common::ErrorKind::not_started;
}

}  // namespace parly::app
