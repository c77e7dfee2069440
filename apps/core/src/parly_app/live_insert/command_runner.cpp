// The one-shot client command runner over the application's child-process primitive (a worker
// thread per child, the result back on the main thread), with its own results (-1 never ran, -2
// timed out) and log lines.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "parly_app/live_insert/command_runner.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cmath>
#include <memory>

#include "common/utf8.h"
#include "parly_app/live_insert/diagnostics.h"
#include "parly_app/process/child_process.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/settings/cli_config_writer.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app/sidecars/sidecars.h"

namespace parly::app {
namespace {

// The status probe runs before every dictation: it logs only when something went wrong.
bool isQuiet(const std::vector<std::string>& args) {
  // Runs the `parly` client once per call and reports the result through a callback. `runParly`
  // finds both programs, builds the environment, which also writes the settings file, and then
  // starts the child. Failures before the start go through `deliverLater`, so the caller's
  // callback does not run inside its own call. When the child ends, its outcome is reduced to a
  // status and checked text, logged where needed and handed over. The runner keeps only the log
  // callback and the settings; each command carries what it needs in its own callbacks.
  return args.size() >= 2 && args[1] == "status";
}

// One invalid byte discards the whole text, so the result is either the full valid UTF-8 or empty,
// never a repaired part.
std::string utf8OrEmpty(std::string bytes) {
  return common::is_valid_utf8(bytes) ? std::move(bytes) : std::string();
}

LiveInsertCommandResult neverRan(std::string why) {
  return LiveInsertCommandResult{.status = -1, .stdout = "", .stderr = std::move(why), .timedOut = false};
}

void deliverLater(std::function<void(LiveInsertCommandResult)> done, LiveInsertCommandResult result) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [done = std::move(done), result = std::move(result)]() mutable {
        if (done) done(std::move(result));
      },
      Qt::QueuedConnection);
}

}  // namespace

// Looks at the first two words only, so further arguments do not matter and a lone `transcribe`
// gives false.
bool isTranscribePauseOrResumeCommand(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == "transcribe" && (args[1] == "pause" || args[1] == "resume");
}

std::pair<std::string, std::string> commandLogOutputs(const std::vector<std::string>&, std::string_view stdout,
                                                      std::string_view stderr, bool timedOut, std::int32_t) {
  // Replies and error texts can quote the transcript (a partial stop reply, a failed stop's plain
  // text, fields of any name): only their lengths are written.
  return {lengthForLog(stdout), timedOut ? std::string("command timed out") : lengthForLog(stderr)};
}

LiveInsertClientSettings LiveInsertClientSettings::fromConfig(std::function<ParlyAppConfig()> loadConfig) {
  return LiveInsertClientSettings{
      .apply = [loadConfig = std::move(loadConfig)](std::map<std::string, std::string>& environment)
          -> std::expected<std::filesystem::path, common::Error> {
        // Loaded anew on each call, so a changed setting reaches the next command.
        const ParlyAppConfig config = loadConfig();
        config.applyServeDebugEnvironment(environment);
        // An atomic write: a client never reads half a file.
        return CLIConfigWriter::write(config);
      }};
}

// Keeps a reference, so the store must outlive these settings and their copies.
LiveInsertClientSettings LiveInsertClientSettings::fromStore(ConfigStore& store) {
  return fromConfig([&store] { return store.load(); });
}

LiveInsertCommandRunner::LiveInsertCommandRunner(Log log, LiveInsertClientSettings settings)
    : log_(std::move(log)), settings_(std::move(settings)) {}

LiveInsertCommandRunner::Log LiveInsertCommandRunner::sessionLog(std::shared_ptr<FileLogWriter> writer,
                                                                 std::function<std::string()> sessionID) {
  // The session id is asked for at each line, so one log callback follows a change of session.
  // Without a writer, lines are dropped.
  return [writer = std::move(writer), sessionID = std::move(sessionID)](std::string_view line) {
    if (!writer) return;
    writer->writeLine("session=" + (sessionID ? sessionID() : std::string()) + " " + std::string(line));
  };
}

std::optional<std::filesystem::path> LiveInsertCommandRunner::appRuntimeDirectory() {
  auto dir = AppPaths::ensureRuntimeDirectory();
  if (!dir) {
    log("failed to create runtime dir: " + dir.error().chain());
    return std::nullopt;
  }
  return *dir;
}

// Both programs must be present: the client is what runs, and the serve path goes into its
// environment.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, LiveInsertCommandResult>
LiveInsertCommandRunner::findPrograms() {
  const auto client = Sidecars::executable("parly");
  if (!client) return std::unexpected(neverRan("missing bundled parly"));
  const auto serve = Sidecars::executable("parly-serve");
  if (!serve) return std::unexpected(neverRan("missing bundled parly-serve"));
  return std::pair(*client, *serve);
}

std::expected<std::map<std::string, std::string>, LiveInsertCommandResult> LiveInsertCommandRunner::clientEnvironment(
    const std::filesystem::path& serve) {
  std::map<std::string, std::string> env = Sidecars::clientEnvironment(serve);
  // Replaces an existing value, so what is set here wins over the base environment.
  const auto set = [&env](const char* name, std::string value) { env.insert_or_assign(name, std::move(value)); };
  // A missing runtime directory is only logged and the command goes on without this variable being
  // set here; failing settings below stop it.
  if (const auto runtime = appRuntimeDirectory()) set("PARLY_RUNTIME_DIR", runtime->string());
  if (!settings_.apply) return std::unexpected(neverRan("no client settings"));
  // Written before every command, the status probe included, so the client always reads the
  // current settings.
  auto written = settings_.apply(env);
  if (!written) {
    const std::string description = written.error().chain();
    log("failed to write cli config: " + description);
    return std::unexpected(neverRan(description));
  }
  set("PARLY_CONFIG_FILE", written->string());
  return env;
}

void LiveInsertCommandRunner::runParly(std::vector<std::string> args, double timeoutSeconds,
                                       std::function<void(LiveInsertCommandResult)> done) {
  auto programs = findPrograms();
  if (!programs) {
    // No log line is written here; the reason reaches the caller only in `stderr`.
    deliverLater(std::move(done), std::move(programs.error()));
    return;
  }
  const bool quiet = isQuiet(args);
  const std::string commandText = "parly " + fmt::format("{}", fmt::join(args, " "));
  // Written before the settings are, so a failure there shows up in the log as a starting line
  // without a started one.
  if (!quiet) log("command starting: " + commandText);
  auto environment = clientEnvironment(programs->second);
  if (!environment) {
    deliverLater(std::move(done), std::move(environment.error()));
    return;
  }

  ChildProcessSpec spec;
  spec.program = programs->first;
  // Copied, since the completion callback takes `args` for `commandLogOutputs`.
  spec.arguments = args;
  for (auto& [name, value] : *environment) spec.environment.emplace(name, std::move(value));
  // Negative, infinite and NaN limits become 0; 2.5 seconds gives 2500 ms.
  const double limitMs = std::isfinite(timeoutSeconds) ? std::max(0.0, timeoutSeconds * 1000.0) : 0.0;
  spec.timeLimit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(limitMs)));
  spec.terminateGrace = std::chrono::milliseconds(700);

  // The log callback outlives the runner when a command is still running at its end. The lines of
  // the child's start and time-out are written as these happen.
  if (!quiet && log_) spec.started = [log = log_, commandText] { log("command started: " + commandText); };
  // Not silenced for the status probe, unlike the starting and started lines.
  if (log_) spec.timeLimitReached = [log = log_, commandText] { log("command timed out: " + commandText); };
  startChildProcess(std::move(spec), [log = log_, args = std::move(args), commandText, quiet, done = std::move(done)](
                                         std::expected<ChildProcessResult, common::Error> outcome) mutable {
    const auto write = [&log](const std::string& line) {
      if (log) log(line);
    };
    if (!outcome) {
      // There is no child output to pass on, so the error text takes the place of standard error,
      // with status -1.
      if (done) done(neverRan(outcome.error().chain()));
      return;
    }
    LiveInsertCommandResult result;
    result.timedOut = outcome->timedOut;
    result.stdout = utf8OrEmpty(std::move(outcome->standardOutput));
    result.stderr = utf8OrEmpty(std::move(outcome->standardError));
    // A time-out overrides the exit status, so -2 is reported even when the child ended with 0.
    result.status = result.timedOut ? -2 : outcome->exitStatus;
    // A quiet command that exits with 0 in time writes nothing; a probe that ends with status 1 is
    // logged like other commands.
    if (!(quiet && !result.timedOut && result.status == 0)) {
      const auto [out, err] = commandLogOutputs(args, result.stdout, result.stderr, result.timedOut, result.status);
      write("command finished status=" + std::to_string(result.status) + " timedOut=" +
            (result.timedOut ? "true" : "false") + " stdout=" + trimmedForLog(out) + " stderr=" + trimmedForLog(err));
    }
    // Replaced only after logging. The caller sees this fixed text, while valid standard output
    // collected up to the end is kept.
    if (result.timedOut) result.stderr = "command timed out";
    if (done) done(std::move(result));
  });
}

}  // namespace parly::app
