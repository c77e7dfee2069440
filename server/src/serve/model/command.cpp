// The model command's subcommands are not built yet; the command line itself is complete, so
// scripts get the parser's answers today and this one clear failure for the work.
#include "serve/model/command.h"

namespace serve::model {

std::expected<void, Error> run_model_command(ModelCli /*cli*/) {
  return std::unexpected(Error("model command is not built yet"));
}

}  // namespace serve::model
