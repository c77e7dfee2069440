// `parly-serve start`: from parsed start options to a serving process. Today it resolves the model
// artifacts and the bearer key and stops where the speech backend would be built.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "serve/artifacts.h"
#include "serve/cli.h"
#include "serve/error.h"

namespace serve {

inline constexpr const char* kApiKeyVariable = "PARLY_API_KEY";

// The bearer key in force: --api-key when given, else PARLY_API_KEY (so the key need not sit on a
// command line that every local user can read); empty or blank means no key. Never logged.
std::optional<std::string> resolve_api_key(const std::optional<std::string>& cli_key);

// What start-up knows before the backend is built.
struct StartPlan {
  Cli cli;
  ModelArtifacts artifacts;
  std::optional<std::string> api_key;
};

std::expected<StartPlan, Error> prepare_start(Cli cli);

// The start command: serves until the process ends, or returns the failure that stopped it.
std::expected<void, Error> run_serve(Cli cli);

}  // namespace serve
