// The process entry of parly-serve: command dispatch between start (the default), model and
// calibrate-live, and the mapping of outcomes to output and exit status (0 success, help or
// version; 1 after "error: ..."; 2 for a refused command line).
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include "serve/arg_parser.h"
#include "serve/error.h"
#include "serve/start.h"

namespace serve {

// Why a run ended without success: the parser answered by itself, or a command failed.
using RunStop = std::variant<cli::CliExit, Error>;

// Dispatches the whole argument list (program path first). Under start it returns only when the
// server stops or fails to start. `hooks` carry what the program links in (the engine backend).
std::expected<void, RunStop> run(std::vector<std::string> args, const ServeHooks& hooks = {});

// run() plus printing: the parser's texts, or "error: " and the message chain; returns the status.
// Under start the announcement goes to `out` unless the hooks name another stream.
int main_entry(std::vector<std::string> args, std::ostream& out, std::ostream& err, ServeHooks hooks = {});

}  // namespace serve
