// `parly-serve model ...`: the work behind the parsed model command line.
#pragma once

#include <expected>

#include "serve/cli.h"
#include "serve/error.h"

namespace serve::model {

std::expected<void, Error> run_model_command(ModelCli cli);

}  // namespace serve::model
