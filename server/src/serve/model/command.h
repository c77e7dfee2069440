// `parly-serve model ...`: list, plan, ui-policy, download, set and clear over the model cache.
// Everything is printed on the context's output stream; failures come back as values for the
// dispatch to print.
#pragma once

#include <expected>

#include "serve/cli.h"
#include "serve/error.h"
#include "serve/model/context.h"

namespace serve::model {

std::expected<void, Error> run_model_command(ModelCli cli, const ModelCommandContext& context = {});

}  // namespace serve::model
