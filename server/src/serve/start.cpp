// Start-up in the order the supervisor relies on: artifacts, backend, shared state, routes, pid
// file, bind, then exactly one announcement, and only then serving.
#include "serve/start.h"

#include "serve/model/convert.h"

#include <fmt/format.h>
#include <iostream>
#include <ostream>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/try.h"
#include "common/utf8.h"
#include "serve/calibration/status.h"
#include "serve/engine_thread.h"
#include "common/api_key.h"
#include "serve/env.h"
#include "serve/http_server.h"
#include "serve/logging.h"
#include "serve/model/variant.h"
#include "serve/model_dir.h"
#include "serve/paths.h"
#include "serve/routes.h"

namespace serve {

std::expected<std::optional<std::string>, Error> resolve_api_key(const std::optional<std::string>& cli_key) {
  const std::optional<std::string> key = cli_key ? cli_key : env_text(kApiKeyVariable);
  if (!key) return std::optional<std::string>();
  // Given at all, it must be a key: an empty or blank one would leave the server open by mistake.
  auto parsed = parly::common::ApiKey::parse(*key);
  if (!parsed) {
    return std::unexpected(
        parsed.error().context("unusable --api-key or PARLY_API_KEY; set neither for a server without a key"));
  }
  return std::optional<std::string>(parsed->text());
}

std::expected<StartPlan, Error> prepare_start(Cli cli) {
  PARLY_TRY(api_key, resolve_api_key(cli.api_key));
  // The publisher's release layout is converted once into the cache; the converted copy is served.
  if (cli.model_dir && model::is_release_folder(*cli.model_dir)) {
    auto converted = model::converted_release_in_cache(*cli.model_dir, std::cerr);
    if (!converted) {
      return std::unexpected(
          std::move(converted.error())
              .context(fmt::format("failed converting the model release in {}", cli.model_dir->string())));
    }
    cli.model_dir = std::move(*converted);
  }
  PARLY_TRY(artifacts, resolve_model_artifacts(cli));
  log_target("parly_serve::start")
      ->debug("model artifacts resolved readiness={} weights={} auth={}", artifacts->inference_readiness(),
              artifacts->weights_source(), *api_key ? "bearer" : "none");
  return StartPlan{.cli = std::move(cli), .artifacts = std::move(*artifacts), .api_key = std::move(*api_key)};
}

nlohmann::json startup_record(const StartupFacts& facts) {
  const auto& cadence = facts.cadence;
  nlohmann::json cadence_json = {
      {"baseEveryNCommits", cadence.base_every_n_commits},
      {"configuredAfterFirstDeltaEveryNCommits", RealtimeDecodeCadence::effective_after_first_delta_log_value(
                                                     cadence.configured_after_first_delta_every_n_commits)},
      {"effectiveAfterFirstDeltaEveryNCommits", RealtimeDecodeCadence::effective_after_first_delta_log_value(
                                                    cadence.effective_after_first_delta_every_n_commits)},
      {"partialDecodeEnabled", cadence.partial_decode_enabled},
  };
  return {
      {"backend", facts.backend_name},
      {"bind", "http://" + facts.bind_address},
      {"detectedModelDir", facts.detected_model_dir ? nlohmann::json(*facts.detected_model_dir) : nlohmann::json()},
      {"host", facts.host},
      {"inferenceReadiness", facts.inference_readiness},
      {"mode", to_string(facts.mode)},
      {"model", facts.model},
      {"modelVariant", facts.model_variant},
      {"ok", true},
      {"port", facts.port},
      {"realtimeDecodeCadence", cadence_json},
      {"service", "parly-serve"},
  };
}

std::string startup_record_text(const StartupFacts& facts) {
  return startup_record(facts).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string listening_line(const StartupFacts& facts) {
  const auto& cadence = facts.cadence;
  return fmt::format(
      "parly-serve listening on http://{} (model={}, backend={}, mode={}, partialDecodeEnabled={}, "
      "partialDecodeEveryNCommits={}, configuredPartialDecodeAfterFirstDeltaEveryNCommits={}, "
      "effectivePartialDecodeAfterFirstDeltaEveryNCommits={})\n",
      facts.bind_address, facts.model, facts.backend_name, to_string(facts.mode), cadence.partial_decode_enabled,
      cadence.base_every_n_commits,
      RealtimeDecodeCadence::effective_after_first_delta_log_value(
          cadence.configured_after_first_delta_every_n_commits),
      RealtimeDecodeCadence::effective_after_first_delta_log_value(
          cadence.effective_after_first_delta_every_n_commits));
}

std::string model_variant_name(const ModelArtifacts& artifacts, const std::string& model) {
  if (artifacts.model_dir) {
    const std::filesystem::path last = artifacts.model_dir->filename();
    if (!last.empty() && last != "." && last != "..") return path_text(last);
  }
  return model;
}

std::expected<std::unique_ptr<Server>, Error> Server::start(Cli cli, const ServeHooks& hooks) {
  PARLY_TRY(plan, prepare_start(std::move(cli)));
  const Cli& options = plan->cli;

  PARLY_TRY(built, build_backend(BackendSettings{.backend = options.backend,
                                                 .transcription_delay_ms = options.transcription_delay_ms},
                                 plan->artifacts, hooks.voxparly));

  StartupFacts facts;
  if (plan->artifacts.model_dir) facts.detected_model_dir = path_text(*plan->artifacts.model_dir);
  facts.model_variant = model::infer_model_variant(model_variant_name(plan->artifacts, options.model), plan->artifacts);
  facts.inference_readiness = std::string(plan->artifacts.inference_readiness());

  std::unique_ptr<Server> server(new Server());
  server->io_ = std::make_unique<boost::asio::io_context>(1);

  AppState& state = server->state_;
  state.backend_name = std::string(built->backend->name());
  state.backend_facts = backend_facts(*built->backend);
  state.realtime_slots = std::make_shared<RealtimeStreamSlots>();
  state.model = options.model;
  state.api_key = std::move(plan->api_key);
  state.artifacts = std::move(plan->artifacts);
  state.transcription_delay_ms = built->transcription_delay_ms;
  state.mode = options.mode;
  state.backend = std::make_shared<BackendMutex>(std::move(built->backend));
  state.calibration = std::make_shared<calibration::LiveCalibrationState>();
  state.engine = std::make_shared<EngineThread>(state.backend);
  state.decode_pool = std::make_shared<boost::asio::thread_pool>(kDecodeThreads);
  state.lifecycle = std::make_shared<ServerLifecycle>(hooks.limits.value_or(ConnectionLimits{}));
  auto table = http::v1_routes();

  // A fixed port's pid file is taken before binding, so a second server names the first one
  // rather than failing on the address; with port 0 the name is only known after the bind.
  if (options.port != 0) {
    PARLY_TRY(guard, ParlyServePidGuard::acquire(options.port));
    server->pid_guard_.emplace(std::move(*guard));
  }

  PARLY_TRY(listener, http::Listener::bind(*server->io_, options.host, options.port));
  server->listener_ = std::move(*listener);
  // Port 0 asks the system for a free port; everything after the bind reports the one it gave.
  server->port_ = server->listener_->port();
  state.port = server->port_;
  if (!server->pid_guard_) {
    PARLY_TRY(guard, ParlyServePidGuard::acquire(server->port_));
    server->pid_guard_.emplace(std::move(*guard));
  }

  facts.host = options.host;
  facts.port = server->port_;
  facts.bind_address = fmt::format("{}:{}", options.host, server->port_);
  facts.model = state.model;
  facts.backend_name = state.backend_name;
  facts.mode = state.mode;
  facts.cadence = realtime_decode_cadence(state.mode, state.backend_name);

  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  out << (options.json ? startup_record_text(facts) : listening_line(facts)) << std::flush;
  log_target("parly_serve::start")
      ->info("serving bind={} backend={} readiness={} cpu_target={} kernels={}", facts.bind_address, facts.backend_name,
             facts.inference_readiness, state.backend_facts.cpu_target.value_or("-"),
             state.backend_facts.kernel_instruction_set.value_or("-"));

  Server* raw = server.get();
  server->listener_->serve(state, std::move(table), [raw](Error error) {
    raw->serve_error_ = std::move(error);
    raw->io_->stop();
  });
  // SIGTERM and SIGINT stop the server in order instead of ending the process mid-request.
  server->signals_ = std::make_unique<boost::asio::signal_set>(*server->io_, SIGTERM, SIGINT);
  server->signals_->async_wait([raw](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log_target("parly_serve::start")->info("stopping on signal {}", signal);
    raw->shutdown();
  });
  return server;
}

void Server::shutdown() {
  boost::asio::post(*io_, [this] {
    if (!state_.lifecycle || state_.lifecycle->stopping()) return;
    if (listener_) listener_->close();
    state_.lifecycle->stop();
    boost::asio::co_spawn(*io_, drain(), boost::asio::detached);
  });
}

boost::asio::awaitable<void> Server::drain() {
  // Uploads being answered and sessions finishing their last decode get the grace period; what
  // still runs then is cancelled at its next step and has a short while to send its 503. Then the
  // loop ends, whatever is left.
  ServerLifecycle& life = *state_.lifecycle;
  boost::asio::steady_timer tick(*io_);
  const auto settle = [&](std::chrono::milliseconds bound) -> boost::asio::awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (life.busy() > 0 || life.open() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      tick.expires_after(std::chrono::milliseconds(20));
      (void)co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return true;
  };
  if (!co_await settle(life.limits().shutdown_grace)) {
    log_target("parly_serve::start")
        ->info("stop grace passed; cancelling work in progress busy={} open={}", life.busy(), life.open());
    life.give_up();
    (void)co_await settle(life.limits().shutdown_cancel_wait);
  }
  // Nothing is served any more: the pid file goes now, so a new server may start while this one
  // still finishes an engine step on its way out.
  pid_guard_.reset();
  io_->stop();
}

void raise_open_file_limit() {
  // Each connection is a descriptor; the soft limit (often 1024) is raised to what the system allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log_target("parly_serve::start")->warn("could not raise the open file limit: {}", std::strerror(errno));
  }
}

Server::~Server() {
  // Engine calls and decodes in flight hold the I/O context: the engine thread and the decode pool
  // go first, then the connections with the context, and the pid file last.
  if (signals_) signals_.reset();
  if (state_.engine) state_.engine->stop();
  if (state_.decode_pool) state_.decode_pool->join();
  if (listener_) listener_->close();
  listener_.reset();
  if (state_.lifecycle) state_.lifecycle->forget_all();
  io_.reset();
}

std::expected<void, Error> Server::run() {
  io_->run();
  if (serve_error_) return std::unexpected(*serve_error_);
  return {};
}

void Server::stop() {
  io_->stop();
}

std::expected<void, Error> run_serve(Cli cli, const ServeHooks& hooks) {
  raise_open_file_limit();
  PARLY_TRY(server, Server::start(std::move(cli), hooks));
  return (*server)->run();
}

}  // namespace serve
