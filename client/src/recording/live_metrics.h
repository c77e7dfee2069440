// The client's live metrics: the PARLY_LIVE_METRICS switch and the flat object, taken from a
// telemetry record, that goes out as realtime.client_metrics and in transcribe.stopped.
#pragma once

#include <nlohmann/json.hpp>

#include "common/records/realtime_debug.h"

namespace parly::recording {

// PARLY_LIVE_METRICS, trimmed and ASCII lower-cased, is "1", "on", "yes" or "true"; read anew on
// every call.
bool live_metrics_enabled();

// The 45 members in their fixed order; absent values and a non-finite ratio are null.
nlohmann::ordered_json client_live_metrics_payload(const records::RealtimeDebugInfo& record);

}  // namespace parly::recording
