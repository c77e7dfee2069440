// The supervisor's decisions, free of processes, files and timers: the server's command line and
// environment, the start log line, the exit status of a child, the restart back-off, the download
// retry delays, how status replies map to states, and the model-tier cooldown rules.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parly_app/models/model_tier.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/serve/serve_status.h"
#include "parly_app/settings/app_config.h"
#include "parly_app/settings/live_cadence_calibration.h"
#include "parly_app/supervisor/supervisor_state.h"

namespace parly::app {

inline constexpr std::string_view kMissingServeMessage = "missing parly-serve";
inline constexpr std::string_view kStoppedUnexpectedlyMessage = "Parly stopped unexpectedly";
inline constexpr std::string_view kSetupRequiredMessage = "Model setup required. Download a model, then retry.";
// The variable the server reads its bearer key from when no "--api-key" is given.
inline constexpr std::string_view kServeApiKeyVariable = "PARLY_API_KEY";

// The built-in paces: commit 240, 200, 160 ms; partial decode every 2, 1, 1 commits; minimum feed
// 3, 3, 2 tokens; delay 480 ms.
LiveCadenceValues builtInLiveCadence(TranscriptionPace pace);
// The stored calibration's values for the pace, else the built-in ones.
LiveCadenceValues liveCadenceFor(const ParlyAppConfig& config);

// "start --mode live --json --host H --port P --transcription-delay-ms D". The key never goes on
// the command line, where every local user could read it in the process list: it travels in the
// child's environment (`serveEnvironmentChanges`). `apiKey` is accepted so call sites read alike.
std::vector<std::string> liveServeArguments(const std::string& host, int port, const std::optional<std::string>& apiKey,
                                            const LiveCadenceValues& cadence);

// The variables set on top of the application's environment (a value) or removed from it (none):
// runtime folder, cadence, final recompute, the debug switches, and the key (removed without one,
// so an inherited key never reaches a server the settings give none).
std::map<std::string, std::optional<std::string>> serveEnvironmentChanges(const ParlyAppConfig& config,
                                                                          const std::string& runtimeDirectory,
                                                                          const LiveCadenceValues& cadence,
                                                                          const std::optional<std::string>& apiKey);

// "started parly-serve pid=... refine=<true|false>"; `inheritedAfterFirstDelta` is the inherited
// PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS, shown as "none" when absent.
std::string serveStartedLogLine(long long pid, const std::string& host, int port, TranscriptionPace pace,
                                const LiveCadenceValues& cadence,
                                const std::optional<std::string>& inheritedAfterFirstDelta, bool refine);

// A normal exit gives its code; a child ended by a signal gives the signal number, never 0, so that
// a crash always counts as one.
int childExitStatus(bool crashed, int exitCode);

// What a server that exited said of why, from its output: the first line that begins with
// "error: " (without it), else the last non-blank line; at most 300 bytes, cut at a character.
// Empty when it said nothing (or nothing readable).
std::string serveErrorLine(std::string_view output);

// The failed state's message once the restarts are spent: "Parly stopped unexpectedly", with the
// server's own error line after a colon when it gave one.
std::string serveGaveUpMessage(std::string_view errorLine);
// What of a failed state's message the server itself said: nothing for the bare "Parly stopped
// unexpectedly" (those are the application's words), else the whole message.
std::string_view serverWordsIn(std::string_view failedMessage);

// The wait before automatic restart number `attempt` (1-based): 1, 2, 4 s, at most 8 s.
std::chrono::milliseconds restartBackoffDelay(int attempt);
// More than three unexpected exits since the last start end supervision.
inline constexpr int kMaximumAutomaticRestarts = 3;

// The wait before download retry number `attempt` (1-based): 15, 30, 60, 120, 240, then 300 s.
std::chrono::seconds managedDownloadRetryDelay(int attempt);

// The state a status reply sets (after the loaded-model and stale-calibration checks); none when
// the state stays as it is.
std::optional<SupervisorState> stateForStatus(const ServeStatus& status, bool childRunning);
// The state a failed status fetch sets; none when it stays.
std::optional<SupervisorState> stateForStatusError(const SupervisorState& current, bool childRunning, bool supervising);

bool isCalibrationRunning(const ServeStatus& status);

// "memory_pressure_not_normal", "memory_pressure_unknown", "enhanced_blocked_by_pressure".
bool hasPressureReason(const std::vector<std::string>& reasons);
// An automatic upgrade to enhanced stays blocked for the cooldown after the last pressure block.
bool modelTierUpgradeBlockedByCooldown(const ManagedModelDownloadPlan& plan, ModelQualityPreference setting,
                                       std::optional<std::chrono::system_clock::time_point> lastPressureBlockAt,
                                       std::chrono::system_clock::time_point now, std::chrono::milliseconds cooldown);
// Whether a fresh plan asks for an activation evaluation; `blocked` is the cooldown rule's answer.
bool shouldScheduleModelActivationEvaluation(const ManagedModelDownloadPlan& plan, bool blocked, bool recording);

}  // namespace parly::app
