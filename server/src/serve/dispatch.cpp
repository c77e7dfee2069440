// Command dispatch. Only the word right after the program path selects a command, compared
// byte for byte; anything else (including a misplaced "start") goes to the start command line,
// which refuses what it does not know.
#include "serve/dispatch.h"

#include <exception>
#include <fmt/format.h>
#include <iostream>
#include <ostream>

#include "common/exit_status.h"
#include "common/utf8.h"
#include "serve/calibration/command.h"
#include "serve/cli.h"
#include "serve/model/command.h"
#include "serve/model_dir.h"
#include "serve/start.h"

namespace serve {
namespace {

// The program path followed by everything after the command word.
std::vector<std::string> without_command_word(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.push_back(args.front());
  out.insert(out.end(), args.begin() + 2, args.end());
  return out;
}

// The model command does blocking file and network work on the calling thread; an escaped
// exception becomes an ordinary failure.
std::expected<void, Error> run_model_job(ModelCli cli, const ServeHooks& hooks) {
  model::ModelCommandContext context;
  context.out = hooks.out;
  context.prepare_mmap_weights = hooks.prepare_mmap_weights;
  try {
    return model::run_model_command(std::move(cli), context);
  } catch (const std::exception& e) {
    return std::unexpected(Error("model command task failed", e.what()));
  } catch (...) {
    return std::unexpected(Error("model command task failed", "unknown failure"));
  }
}

template <typename T>
std::expected<void, RunStop> as_run_result(std::expected<T, Error> result) {
  if (!result) return std::unexpected(RunStop(std::move(result.error())));
  return {};
}

}  // namespace

std::expected<void, RunStop> run(std::vector<std::string> args, const ServeHooks& hooks) {
  if (args.empty()) args.emplace_back("parly-serve");

  if (args.size() >= 2 && args[1] == "model") {
    auto cli = cli::parse_model_cli(without_command_word(args));
    if (!cli) return std::unexpected(RunStop(std::move(cli.error())));
    return as_run_result(run_model_job(std::move(*cli), hooks));
  }
  if (args.size() >= 2 && args[1] == "calibrate-live") {
    auto cli = cli::parse_calibrate_live_cli(without_command_word(args));
    if (!cli) return std::unexpected(RunStop(std::move(cli.error())));
    return as_run_result(
        calibration::run_calibrate_live(std::move(*cli), hooks.voxparly, hooks.out ? *hooks.out : std::cout));
  }

  if (args.size() >= 2 && args[1] == "start") args.erase(args.begin() + 1);
  auto cli = cli::parse_start_cli(args);
  if (!cli) return std::unexpected(RunStop(std::move(cli.error())));
  if (auto filled = complete_model_dir(cli->model_dir); !filled) {
    return std::unexpected(RunStop(std::move(filled.error()).as(parly::common::ErrorKind::model_unusable)));
  }
  return as_run_result(run_serve(std::move(*cli), hooks));
}

int main_entry(std::vector<std::string> args, std::ostream& out, std::ostream& err, ServeHooks hooks) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!parly::common::is_valid_utf8(args[i])) {
      err << fmt::format("error: argument {} is not valid UTF-8\n", i) << std::flush;
      return 2;
    }
  }
  if (!hooks.out) hooks.out = &out;
  auto result = run(std::move(args), hooks);
  if (result) return 0;
  if (auto* exit = std::get_if<cli::CliExit>(&result.error())) {
    out << exit->out << std::flush;
    err << exit->err << std::flush;
    return exit->status;
  }
  const Error& error = std::get<Error>(result.error());
  err << "error: " << error.chain() << '\n' << std::flush;
  return parly::common::exit_status_for(error.kind());
}

}  // namespace serve
