// `parly-cli serve ...`: runs the server program with the given arguments, sharing the terminal,
// and ends with its exit status.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace serve_passthrough {

// The server's arguments: ARGS unchanged, plus "--json" at the end when the client's global flag
// was given and ARGS does not already hold it.
std::vector<std::string> server_args(std::vector<std::string> args, bool json);

// Which program to start: the PARLY_SERVE_BIN path (trimmed) when it names something, else the
// parly-serve beside the running executable when it exists; nothing means the bare name through
// the search path.
std::optional<std::filesystem::path> choose_program(const std::optional<std::string>& serve_bin,
                                                    const std::optional<std::filesystem::path>& own_executable);

// The error when no server program could be started for want of one.
parly::common::Error not_found();

// Starts the server and waits: its exit status (1 when a signal ended it), or the start failure.
std::expected<int, parly::common::Error> run(const std::vector<std::string>& args, bool json);

}  // namespace serve_passthrough
