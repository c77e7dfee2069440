// The live dictation's one-shot client commands (status probe, stop, pause, resume): the client
// `parly-cli` run with the application's client environment and a freshly written client
// configuration, under a time limit, with what happened written to "live-insert.log" without
// transcript text. The runner reports and never retries; its callers decide what a result means.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace parly::app {

class ConfigStore;
class FileLogWriter;
struct ParlyAppConfig;

struct LiveInsertCommandResult {
  // The exit status; -1 when the client never ran, -2 when it was stopped at its time limit.
  std::int32_t status = 0;
  // Everything written, as UTF-8 text (empty when it was not valid UTF-8).
  std::string stdout;
  // The same, or the runner's own message.
  std::string stderr;
  bool timedOut = false;

  friend bool operator==(const LiveInsertCommandResult&, const LiveInsertCommandResult&) = default;
};

// "transcribe pause ..." or "transcribe resume ...".
bool isTranscribePauseOrResumeCommand(const std::vector<std::string>& args);

// The log forms of a command's two outputs: their lengths ("<N bytes>"), and "command timed out"
// for the error text of a command stopped at its time limit.
std::pair<std::string, std::string> commandLogOutputs(const std::vector<std::string>& args, std::string_view stdout,
                                                      std::string_view stderr, bool timedOut,
                                                      std::int32_t terminationStatus);

// What the runner needs of the settings, read afresh for every command: from one reading of the
// current settings, add PARLY_LIVE_METRICS, PARLY_RELAXED_INITIAL_LIVE_PARTIAL and
// PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT ("1" or "0") to the environment, then write the client's TOML
// configuration and return its path.
struct LiveInsertClientSettings {
  std::function<std::expected<std::filesystem::path, common::Error>(std::map<std::string, std::string>& environment)>
      apply;

  // The settings as `loadConfig` reads them, and the client configuration writer.
  static LiveInsertClientSettings fromConfig(std::function<ParlyAppConfig()> loadConfig);
  // The same over the settings store (read under its lock).
  static LiveInsertClientSettings fromStore(ConfigStore& store);
};

class LiveInsertCommandRunner {
 public:
  using Log = std::function<void(std::string_view line)>;

  LiveInsertCommandRunner(Log log, LiveInsertClientSettings settings);

  // Lines into the dictation's log writer, led by "session=<id> " of the current session.
  static Log sessionLog(std::shared_ptr<FileLogWriter> writer, std::function<std::string()> sessionID);

  // Runs `parly-cli <args>` and hands the result to `done` once, on the main thread, never from
  // inside this call. The caller is never blocked by the child.
  void runParly(std::vector<std::string> args, double timeoutSeconds,
                std::function<void(LiveInsertCommandResult)> done);

  // The application's runtime folder, created when missing; nothing (and a log line) when it
  // cannot be.
  std::optional<std::filesystem::path> appRuntimeDirectory();

  // The client and server lookups: the -1 result with "missing bundled parly" or "missing bundled
  // parly-serve" when one is missing. Nothing is logged.
  std::expected<std::pair<std::filesystem::path, std::filesystem::path>, LiveInsertCommandResult> findPrograms();
  // The entries a client child gets on top of this process's own environment (the stream child
  // too), the configuration written just now. A failed write is logged and comes back as the -1
  // result.
  std::expected<std::map<std::string, std::string>, LiveInsertCommandResult> clientEnvironment(
      const std::filesystem::path& serve);

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  Log log_;
  LiveInsertClientSettings settings_;
};

}  // namespace parly::app
