// The server's command trees use the shared table-driven parser under their own names.
#pragma once

#include "common/arg_parser.h"

namespace serve::cli {
using parly::common::cli::CliExit;
using parly::common::cli::CommandSpec;
using parly::common::cli::OptionSpec;
using parly::common::cli::parse_args;
using parly::common::cli::ParsedArgs;
using parly::common::cli::PositionalSpec;
using parly::common::cli::render_help;
using parly::common::cli::ValueCheck;
}  // namespace serve::cli
