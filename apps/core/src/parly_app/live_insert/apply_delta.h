// Turning each new version of the dictated text into the smallest edit at the end of what was typed
// so far: delete what follows the longest common prefix, then type the rest. The controller keeps
// the counters and hands them in; the badge is reached through hooks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "parly_app/insertion/insertion_adapter.h"
#include "parly_app/live_insert/delta_application_stats.h"
#include "parly_app/live_insert/diagnostics.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/clock.h"

namespace parly::app {

// The controller's fields that a change updates.
struct DeltaCounters {
  int deltaCount = 0;
  qsizetype finalTextLength = 0;
  qsizetype insertedCharacterCount = 0;
  QString lastEmitted;
};

// What a change does to the badge while it is not anchored to the window.
struct DeltaBadgeHooks {
  bool anchored = false;
  std::function<void()> hide;
  std::function<void()> scheduleReappear;
  std::function<void()> cancelReappear;
};

struct DeltaLogContext {
  FileLogWriter* log = nullptr;
  std::string sessionID;
  const platform::IClock* clock = nullptr;
  std::chrono::steady_clock::time_point sessionStartedAt{};
  bool verbose = false;
  bool metricsLogging = false;
  // The reply record's debug summary, appended to the verbose line with metrics logging on.
  std::string responseSummary;
};

// The number of leading characters the texts share, canonically equivalent characters being equal.
qsizetype commonPrefixLength(const QString& a, const QString& b);

// Nothing without an adapter. An edit held back by the focus rule leaves `lastEmitted` at what the
// field really holds, so the next text types the difference.
std::optional<DeltaApplicationStats> applyDelta(InsertionAdapter* adapter, DeltaCounters& counters, const QString& text,
                                                const DeltaBadgeHooks& badge, const DeltaLogContext& context);

}  // namespace parly::app
