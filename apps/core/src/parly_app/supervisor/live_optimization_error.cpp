#include "parly_app/supervisor/live_optimization_error.h"

#include <algorithm>
#include <string>

namespace parly::app {

std::string_view description(LiveOptimizationError error) {
  switch (error) {
    case LiveOptimizationError::startTimedOutWithoutRunningStatus:
      return "live optimization start timed out";
  }
  return "live optimization start timed out";
}

common::Error makeError(LiveOptimizationError error) {
  return common::Error(std::string(description(error)));
}

bool isLiveOptimizationError(const common::Error& error) {
  const std::string_view text = description(LiveOptimizationError::startTimedOutWithoutRunningStatus);
  return error.message() == text ||
         std::ranges::any_of(error.causes(), [&](const std::string& cause) { return cause == text; });
}

}  // namespace parly::app
