// The five `config` verbs: each loads the configuration afresh and returns the text it prints
// (the TOML or plain form, or pretty JSON with the global --json).
#pragma once

#include <expected>
#include <string>

#include "common/error.h"
#include "main/cli.h"

namespace config_verbs {

std::expected<std::string, parly::common::Error> run(const cli::ConfigCommand& command, bool json);

}  // namespace config_verbs
