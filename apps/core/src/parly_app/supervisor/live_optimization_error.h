// The failure of a live optimisation whose start call ran out of time and whose job was never seen
// running afterwards. Callers tell it apart from transport failures: it earns one retry.
#pragma once

#include <string_view>

#include "common/error.h"

namespace parly::app {

enum class LiveOptimizationError { startTimedOutWithoutRunningStatus };

// "live optimization start timed out".
std::string_view description(LiveOptimizationError error);
common::Error makeError(LiveOptimizationError error);
// True for an error made by `makeError`, also below added context: told by its kind
// (`not_started`), so a transport error that quotes the same words is not one.
bool isLiveOptimizationError(const common::Error& error);

}  // namespace parly::app
