/*
 * Runs the bundled parly client as a child process for the onboarding practice and hands its
 * status and output to a completion. runParly gathers the program, environment, configuration file
 * and time limit in turn, and reports kNotStartedStatus through finishLater at the first one it
 * cannot get. Once the child has been requested, its outcome is turned into the same
 * PracticeRunResult, so the caller handles one kind of answer. Both paths use context_ as the
 * receiver.
 */
#include "parly_app/onboarding/practice_client_runner.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cmath>
#include <cstdio>

#include "parly_app/process/child_process.h"
#include "parly_app/settings/cli_config_writer.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/sidecars/sidecars.h"

namespace parly::app {

PracticeClientRunner::PracticeClientRunner(ConfigStore& store, std::function<void(const std::string&)> log)
    : store_(store), log_(std::move(log)) {}

PracticeClientRunner::~PracticeClientRunner() = default;

std::string PracticeClientRunner::formatTimeout(double seconds) {
  char text[32];
  // Whole numbers keep one decimal, since %g alone would print 12 rather than 12.0; others use %g,
  // so 1.2 stays 1.2.
  std::snprintf(text, sizeof text, std::floor(seconds) == seconds ? "%.1f" : "%g", seconds);
  return text;
}

void PracticeClientRunner::finishLater(std::function<void(PracticeRunResult)> completion, PracticeRunResult result) {
  // Never from inside the call: the caller's state is settled before its completion runs.
  QMetaObject::invokeMethod(
      &context_, [completion = std::move(completion), result = std::move(result)] { completion(result); },
      Qt::QueuedConnection);
}

void PracticeClientRunner::runParly(std::vector<std::string> args, double timeoutSeconds, std::string label,
                                    std::function<void(PracticeRunResult)> completion) {
  // Moves the completion out of the argument, so it may be used once at most; each use below
  // returns at once, before the completion is moved into the child's callback.
  const auto notStarted = [&](std::string reason) {
    finishLater(std::move(completion), PracticeRunResult{kNotStartedStatus, {}, std::move(reason)});
  };
  const auto client = Sidecars::executable("parly");
  if (!client) return notStarted("missing bundled parly");
  const auto serve = Sidecars::executable("parly-serve");
  if (!serve) return notStarted("missing bundled parly-serve");

  ChildProcessSpec spec;
  spec.program = *client;
  spec.arguments = std::move(args);
  for (auto& [name, value] : Sidecars::clientEnvironment(*serve)) spec.environment[name] = value;
  const ParlyAppConfig config = store_.load();
  std::map<std::string, std::string> debug;
  config.applyServeDebugEnvironment(debug);
  // Later writes win: a debug variable replaces a client one of the same name, and the runtime
  // directory and configuration file set below replace both.
  for (auto& [name, value] : debug) spec.environment[name] = value;
  const auto runtime = AppPaths::ensureRuntimeDirectory();
  if (!runtime) return notStarted(runtime.error().message());
  spec.environment["PARLY_RUNTIME_DIR"] = runtime->string();
  const auto practiceConfig = CLIConfigWriter::writeOnboardingPractice(config);
  if (!practiceConfig) return notStarted(practiceConfig.error().message());
  spec.environment["PARLY_CONFIG_FILE"] = practiceConfig->string();
  // 1.2 seconds becomes 1200 ms. Rounding keeps a product that falls just under a whole number
  // from losing a millisecond.
  spec.timeLimit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(timeoutSeconds * 1000)));
  spec.terminateGrace = std::chrono::milliseconds(500);

  startChildProcess(
      &context_, std::move(spec),
      [log = log_, label, timeoutSeconds,
       completion = std::move(completion)](std::expected<ChildProcessResult, common::Error> outcome) {
        if (!outcome) {
          completion(PracticeRunResult{kNotStartedStatus, {}, outcome.error().message()});
          return;
        }
        // A timed-out run can write two log lines, this one and the failure line below if its
        // status is not zero.
        if (outcome->timedOut && log) {
          log("onboarding command timeout label=" + label + " timeout=" + formatTimeout(timeoutSeconds) + "s");
        }
        int status = outcome->exitStatus;
        // Follows the shell's convention for a child ended by a signal, so 9 becomes 137. It also
        // keeps a crash from passing as status 0.
        if (outcome->crashed) status = 128 + outcome->exitStatus;
        if (status != 0 && log) log("onboarding command failed label=" + label + " status=" + std::to_string(status));
        completion(PracticeRunResult{status, std::move(outcome->standardOutput), std::move(outcome->standardError)});
      });
}

}  // namespace parly::app
