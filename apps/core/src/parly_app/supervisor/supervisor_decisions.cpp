/*
 * Turns settings, status replies, exit codes and attempt numbers into plain values and keeps
 * nothing between calls, so the caller passes in the clock time, the attempt count and whether a
 * child runs. One cadence, picked by liveCadenceFor, feeds the command line, the environment and
 * the start log line; all three must get the same one or the log misreports what the server was
 * given. After an exit, serveErrorLine reduces the output to one line, serveGaveUpMessage puts it
 * in the failure text, and serverWordsIn tells the bare text from one with details.
 */
#include "parly_app/supervisor/supervisor_decisions.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"

namespace parly::app {

namespace {

std::string decimal(std::int64_t value) {
  return std::to_string(value);
}

}  // namespace

LiveCadenceValues builtInLiveCadence(TranscriptionPace pace) {
  switch (pace) {
    case TranscriptionPace::moderate:
      return {240, 2, 3, 480};
    case TranscriptionPace::quick:
      return {200, 1, 3, 480};
    case TranscriptionPace::blitz:
      return {160, 1, 2, 480};
  }
  // Reached only by a value outside the three enumerators; it gets the quick values.
  return {200, 1, 3, 480};
}

LiveCadenceValues liveCadenceFor(const ParlyAppConfig& config) {
  if (config.liveCadenceCalibration) return config.liveCadenceCalibration->values(config.transcriptionPace);
  return builtInLiveCadence(config.transcriptionPace);
}

std::vector<std::string> liveServeArguments(const std::string& host, int port,
                                            const std::optional<std::string>& /*apiKey*/,
                                            const LiveCadenceValues& cadence) {
  // Only the delay travels as an argument. The decode interval and the minimum feed go through
  // serveEnvironmentChanges, and commitMs is in neither, only in the log line.
  return {"start",
          "--mode",
          "live",
          "--json",
          "--host",
          host,
          "--port",
          std::to_string(port),
          "--transcription-delay-ms",
          decimal(cadence.transcriptionDelayMs)};
}

std::map<std::string, std::optional<std::string>> serveEnvironmentChanges(const ParlyAppConfig& config,
                                                                          const std::string& runtimeDirectory,
                                                                          const LiveCadenceValues& cadence,
                                                                          const std::optional<std::string>& apiKey) {
  std::map<std::string, std::optional<std::string>> changes;
  changes["PARLY_RUNTIME_DIR"] = runtimeDirectory;
  changes["PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS"] = decimal(cadence.partialDecodeEveryNCommits);
  changes["PARLY_MLX_STREAMING_MIN_FEED_TOKENS"] = decimal(cadence.streamingMinFeedTokens);
  changes["PARLY_MLX_LIVE_FINAL_RECOMPUTE"] = config.finalRecomputeEnabled ? "1" : "0";
  std::map<std::string, std::string> debug;
  config.applyServeDebugEnvironment(debug);
  // Written after the cadence and recompute entries, so a debug entry of the same name replaces
  // them. The key comes last, so no debug entry can replace it.
  for (auto& [name, value] : debug) changes[name] = value;
  changes[std::string(kServeApiKeyVariable)] = apiKey;  // already read by normalizedServeApiKey
  return changes;
}

std::string serveStartedLogLine(long long pid, const std::string& host, int port, TranscriptionPace pace,
                                const LiveCadenceValues& cadence,
                                const std::optional<std::string>& inheritedAfterFirstDelta, bool refine) {
  return fmt::format(
      "started parly-serve pid={} host={} port={} pace={} commitMs={} transcriptionDelayMs={} "
      "partialDecodeEveryNCommits={} partialDecodeAfterFirstDeltaEveryNCommits={} streamingMinFeedTokens={} "
      "refine={}",
      pid, host, port, rawValue(pace), cadence.commitMs, cadence.transcriptionDelayMs,
      cadence.partialDecodeEveryNCommits, inheritedAfterFirstDelta.value_or("none"), cadence.streamingMinFeedTokens,
      refine ? "true" : "false");
}

namespace {

// At most 300 bytes of a line, cut at a character boundary; empty when it is not UTF-8.
std::string shortErrorLine(std::string_view line) {
  // The cut below relies on valid UTF-8, where a continuation byte always has its lead byte
  // shortly before it.
  if (!common::is_valid_utf8(line)) return {};
  constexpr std::size_t kMax = 300;
  if (line.size() <= kMax) return std::string(line);
  // line[cut] is the first byte dropped. If a three-byte character fills bytes 299 to 301, byte
  // 300 is a continuation byte, so cut steps back to 299 and the whole character goes.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut));
}

}  // namespace

std::string serveErrorLine(std::string_view output) {
  std::string_view last;
  std::size_t from = 0;
  while (from < output.size()) {
    std::size_t end = output.find('\n', from);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = common::trim_whitespace(output.substr(from, end - from));
    from = end + 1;
    if (line.empty()) continue;
    // The first match ends the search, even when its text is not UTF-8 and the result is therefore
    // empty.
    if (line.starts_with("error: ")) return shortErrorLine(common::trim_whitespace(line.substr(7)));
    last = line;
  }
  return shortErrorLine(last);
}

std::string serveGaveUpMessage(std::string_view errorLine) {
  if (errorLine.empty()) return std::string(kStoppedUnexpectedlyMessage);
  return fmt::format("{}: {}", kStoppedUnexpectedlyMessage, errorLine);
}

// Only an exact match counts as bare; with a suffix the whole text comes back, prefix included.
// The result views the caller's string and must not outlive it.
std::string_view serverWordsIn(std::string_view failedMessage) {
  return failedMessage == kStoppedUnexpectedlyMessage ? std::string_view() : failedMessage;
}

int childExitStatus(bool crashed, int exitCode) {
  if (!crashed) return exitCode;
  // A crash reported with code 0 becomes 9, while one reported with 11 stays 11.
  return exitCode > 0 ? exitCode : 9;
}

std::chrono::milliseconds restartBackoffDelay(int attempt) {
  // The clamp keeps the shift between 0 and 3: attempt 3 gives 1000 << 2 = 4000 ms, attempt 4 and
  // later 8000 ms, and attempt 0 counts as the first.
  const int exponent = std::clamp(attempt - 1, 0, 3);
  return std::chrono::milliseconds(1000LL << exponent);
}

std::chrono::seconds managedDownloadRetryDelay(int attempt) {
  static constexpr std::array<int, 5> kDelays{15, 30, 60, 120, 240};
  // Keeps the index below from going negative. Attempt 5 reads index 4, 240 s; attempt 6 is past
  // the table.
  if (attempt < 1) attempt = 1;
  if (attempt > static_cast<int>(kDelays.size())) return std::chrono::seconds(300);
  return std::chrono::seconds(kDelays[static_cast<std::size_t>(attempt - 1)]);
}

bool isCalibrationRunning(const ServeStatus& status) {
  return status.calibration && status.calibration->state == "running";
}

std::optional<SupervisorState> stateForStatus(const ServeStatus& status, bool childRunning) {
  // The order sets the priority: a running calibration hides a loaded model, and a loaded model
  // outranks "setup_required".
  if (isCalibrationRunning(status)) return SupervisorState::calibrating();
  if (status.modelLoaded) return SupervisorState::ready();
  if (status.state == "setup_required") {
    return SupervisorState::failed(std::string(kSetupRequiredMessage), common::ErrorKind::model_unusable);
  }
  if (childRunning) return SupervisorState::loading();
  return std::nullopt;
}

std::optional<SupervisorState> stateForStatusError(const SupervisorState& current, bool childRunning,
                                                   bool supervising) {
  if (childRunning) {
    // A failed fetch does not demote a ready server while its child lives; any other state, failed
    // included, becomes loading. Without a child, a failure stays.
    if (current.kind() == SupervisorState::Kind::ready) return std::nullopt;
    return SupervisorState::loading();
  }
  if (!current.isFailed() && supervising) return SupervisorState::loading();
  return std::nullopt;
}

bool hasPressureReason(const std::vector<std::string>& reasons) {
  static constexpr std::array<std::string_view, 3> kPressure{"memory_pressure_not_normal", "memory_pressure_unknown",
                                                             "enhanced_blocked_by_pressure"};
  return std::ranges::any_of(reasons, [](const std::string& reason) {
    return std::ranges::find(kPressure, std::string_view(reason)) != kPressure.end();
  });
}

bool modelTierUpgradeBlockedByCooldown(const ManagedModelDownloadPlan& plan, ModelQualityPreference setting,
                                       std::optional<std::chrono::system_clock::time_point> lastPressureBlockAt,
                                       std::chrono::system_clock::time_point now, std::chrono::milliseconds cooldown) {
  // The end is exclusive: with a cooldown of 30 minutes, a block at 12:00 holds the upgrade until
  // just before 12:30. With no recorded block the test stops before the dereference.
  return setting == ModelQualityPreference::automatic && plan.targetActiveTier == ModelTierID::enhanced &&
         lastPressureBlockAt && now < *lastPressureBlockAt + cooldown;
}

bool shouldScheduleModelActivationEvaluation(const ManagedModelDownloadPlan& plan, bool blocked, bool recording) {
  // Past this line the plan is not allowed, not blocked, and a recording is running. Then only a
  // pressure-driven move to balanced asks for an evaluation; the same plan without a recording
  // gives false here.
  if (plan.activationAllowed || blocked || !recording) return plan.activationAllowed && !blocked;
  return plan.targetActiveTier == ModelTierID::balanced && hasPressureReason(plan.reasons);
}

}  // namespace parly::app
