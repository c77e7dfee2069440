// Start-up up to the speech backend: artifacts and bearer key. The backend, the routes, the pid
// file and the listener join at the marked seam.
#include "serve/start.h"

#include "common/utf8.h"
#include "serve/env.h"
#include "serve/logging.h"
#include "serve/model_dir.h"

namespace serve {

std::optional<std::string> resolve_api_key(const std::optional<std::string>& cli_key) {
  const std::optional<std::string> key = cli_key ? cli_key : env_text(kApiKeyVariable);
  if (!key || parly::common::trim_whitespace(*key).empty()) return std::nullopt;
  return key;  // stored as given, not trimmed: the client sends it verbatim
}

std::expected<StartPlan, Error> prepare_start(Cli cli) {
  auto artifacts = resolve_model_artifacts(cli);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  auto api_key = resolve_api_key(cli.api_key);
  log_target("parly_serve::start")
      ->debug("model artifacts resolved readiness={} weights={} auth={}", artifacts->inference_readiness(),
              artifacts->weights_source(), api_key ? "bearer" : "none");
  return StartPlan{.cli = std::move(cli), .artifacts = std::move(*artifacts), .api_key = std::move(api_key)};
}

std::expected<void, Error> run_serve(Cli cli) {
  auto plan = prepare_start(std::move(cli));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Seam: build the speech backend from plan->cli and plan->artifacts, then the shared state,
  // routes, pid file and listener.
  return std::unexpected(Error("parly-serve start is not built yet: the speech backend and HTTP server are pending"));
}

}  // namespace serve
