// `parly-serve model ...` through the application's child-process primitive, with the
// application's environment unchanged.
#include "parly_app/models/model_commands.h"

#include "common/utf8.h"
#include "parly_app/process/child_process.h"
#include "parly_app/sidecars/sidecars.h"

namespace parly::app {
namespace {

using common::Error;

// Standard error as UTF-8 trimmed of blanks and line breaks; nothing when it is not UTF-8.
std::optional<std::string> trimmedMessage(const std::string& bytes) {
  if (!common::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(common::trim_whitespace(bytes));
}

}  // namespace

// Every command of this class goes through here. It blocks until the child ends and returns either
// its raw standard output or an error: the program was not found, the child could not be run, it
// timed out, or it ended without success. Callers decode the output themselves.
std::expected<std::string, Error> SidecarModelCommands::runModelCommand(const std::vector<std::string>& arguments,
                                                                        bool limited) const {
  const auto program = Sidecars::executable("parly-serve");
  if (!program) return std::unexpected(ModelTierActivationError::missingSidecar());
  ChildProcessSpec spec;
  spec.program = *program;
  // The subcommand must come first; the caller's list holds only what follows it, so {"--json",
  // "list"} runs as `model --json list`.
  spec.arguments.push_back("model");
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  // An unlimited call leaves the spec's default time limit untouched, while the grace period for
  // termination is set either way.
  if (limited) spec.timeLimit = queryTimeLimit_;
  spec.terminateGrace = terminateGrace_;
  auto result = runChildProcess(spec);
  // An error from running the child is passed on as it is; the cases below are about a child that
  // did run.
  if (!result) return std::unexpected(std::move(result.error()));
  // Tested before success and exit status, so a timeout is reported with its fixed status and text
  // instead of whatever the child wrote to standard error.
  if (result->timedOut) {
    return std::unexpected(
        ModelTierActivationError::commandFailed(ChildProcessResult::kTimedOutStatus, "command timed out"));
  }
  if (result->succeeded()) return std::move(result->standardOutput);
  return std::unexpected(
      ModelTierActivationError::commandFailed(result->exitStatus, trimmedMessage(result->standardError)));
}

std::vector<std::string> SidecarModelCommands::planArguments(ModelQualityPreference setting, bool recording) {
  // For a setting whose raw value is "auto", with recording, the list is --json plan --setting
  // auto --recording. The flag is left out entirely when not recording.
  std::vector<std::string> args{"--json", "plan", "--setting", std::string(rawValue(setting))};
  if (recording) args.push_back("--recording");
  return args;
}

std::vector<std::string> SidecarModelCommands::downloadArguments(ModelTierID tier) {
  // Only balanced selects --4bit; every other tier takes the --mxfp8 line, including one added to
  // the enum later. Both lists carry --no-activate, leaving the choice of active model to
  // activateModel.
  if (tier == ModelTierID::balanced) return {"--json", "download", "--no-activate", "--4bit"};
  return {"--json", "download", "--no-activate", "--mxfp8"};
}

std::expected<ModelCacheInventory, Error> SidecarModelCommands::loadInventory() const {
  // A failed command returns its error before any decoding, so decode sees only the output of a
  // successful run.
  auto out = runModelCommand({"--json", "list"}, true);
  if (!out) return std::unexpected(std::move(out.error()));
  return ModelCacheInventory::decode(*out);
}

std::expected<ManagedModelDownloadPlan, Error> SidecarModelCommands::planModelTiers(ModelQualityPreference setting,
                                                                                    bool recording) const {
  auto out = runModelCommand(planArguments(setting, recording), true);
  if (!out) return std::unexpected(std::move(out.error()));
  return ManagedModelDownloadPlan::decode(*out);
}

std::expected<ModelTierUIPolicy, Error> SidecarModelCommands::loadModelTierUIPolicy() const {
  auto out = runModelCommand({"--json", "ui-policy"}, true);
  if (!out) return std::unexpected(std::move(out.error()));
  return ModelTierUIPolicy::decode(*out);
}

std::expected<void, Error> SidecarModelCommands::downloadModel(ModelTierID tier) const {
  // Runs without the query limit because a download may rightly take longer than that, so the
  // calling thread is held until the child ends. The output is discarded; success rests on how the
  // child ended.
  auto out = runModelCommand(downloadArguments(tier), false);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

std::expected<void, Error> SidecarModelCommands::activateModel(const std::string& name) const {
  // The name travels as one element of the argument list and is not checked here, so an unsuitable
  // one shows up only as the command's failure.
  auto out = runModelCommand({"--json", "set", name}, true);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

}  // namespace parly::app
