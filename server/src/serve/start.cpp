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
  // The publisher's release layout is converted once into the cache and the converted copy served:
  // one made before is used at once; otherwise the server listens first and converts it then.
  std::optional<std::filesystem::path> release;
  if (cli.model_dir && model::is_release_folder(*cli.model_dir)) {
    auto existing = model::existing_converted_release(*cli.model_dir);
    if (existing && *existing) {
      cli.model_dir = std::move(**existing);
    } else {
      // A lookup that fails fails the conversion too, which then says why.
      release = *cli.model_dir;
    }
  }
  auto artifacts = resolve_model_artifacts(cli);
  // A start that fails on the model itself (a folder that cannot be read, files that are not a
  // model) says so by its kind, and so by its exit status; so do the engine's load (backend.cpp)
  // and a search that finds none (dispatch.cpp).
  if (!artifacts) return std::unexpected(std::move(artifacts.error()).as(parly::common::ErrorKind::model_unusable));
  log_target("parly_serve::start")
      ->debug("model artifacts resolved readiness={} weights={} auth={}", artifacts->inference_readiness(),
              artifacts->weights_source(), *api_key ? "bearer" : "none");
  return StartPlan{.cli = std::move(cli),
                   .artifacts = std::move(*artifacts),
                   .api_key = std::move(*api_key),
                   .release_to_convert = std::move(release)};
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
  const BackendSettings backend_settings{.backend = options.backend,
                                         .transcription_delay_ms = options.transcription_delay_ms};

  // A release still to convert: a stand-in backend until the converted model is loaded.
  std::shared_ptr<ModelPreparation> preparation;
  std::optional<BuiltBackend> built;
  if (plan->release_to_convert) {
    PARLY_TRY(planned, planned_backend(backend_settings, plan->artifacts, hooks.voxparly));
    preparation = std::make_shared<ModelPreparation>(*plan->release_to_convert);
    auto why = [preparation] { return preparation->issue().value_or("the model is not ready yet"); };
    built = BuiltBackend{.backend = std::make_unique<PendingModelBackend>(planned->first, planned->second, why),
                         .transcription_delay_ms = planned->second};
  } else {
    PARLY_TRY(made, build_backend(backend_settings, plan->artifacts, hooks.voxparly));
    built = std::move(*made);
  }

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
  state.preparation = preparation;
  if (state.backend_facts.runs_model_folder) state.unrunnable_model = state.artifacts.unrunnable_issue();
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
  if (preparation) {
    log_target("parly_serve::start")
        ->info("converting the model release in {} in the background; health and status show its progress",
               path_text(*plan->release_to_convert));
    server->preparation_thread_ = std::thread(&Server::prepare_model, raw, *plan->release_to_convert, plan->cli,
                                              hooks.voxparly, hooks.on_preparation);
  }
  return server;
}

void Server::prepare_model(std::filesystem::path release, Cli options, VoxparlyFactory voxparly,
                           std::function<void(const PreparationSnapshot&)> observe) {
  ModelPreparation& preparation = *state_.preparation;
  const auto changed = [&] {
    if (observe) observe(preparation.snapshot());
  };
  const auto fail = [&](const Error& error) {
    if (stop_preparation_.load()) {
      log_target("parly_serve::start")->info("model conversion stopped: the server is stopping");
    } else {
      log_target("parly_serve::start")->error("model conversion failed: {}", error.chain());
    }
    preparation.fail(error.chain());
    changed();
  };
  changed();
  model::ReleaseConversionWatch watch;
  watch.cancelled = [this] { return stop_preparation_.load(); };
  watch.named = [&](const std::string& name) {
    preparation.set_target(name);
    changed();
  };
  watch.progress = [&](std::uint64_t done, std::uint64_t total) {
    preparation.set_progress(done, total);
    if (done == total) preparation.set_phase(PreparationPhase::installing);
    changed();
  };
  std::expected<std::filesystem::path, Error> converted = std::unexpected(Error("model conversion did not run"));
  try {
    converted = model::converted_release_in_cache(release, std::cerr, watch);
  } catch (const std::exception& e) {
    converted = std::unexpected(Error("model conversion failed", e.what()));
  }
  if (!converted) {
    return fail(std::move(converted.error())
                    .context(fmt::format("failed converting the model release in {}", path_text(release))));
  }
  preparation.set_phase(PreparationPhase::loading);
  changed();

  options.model_dir = *converted;
  auto artifacts = resolve_model_artifacts(options);
  if (!artifacts) return fail(artifacts.error());
  if (const auto issue = artifacts->runtime_readiness_issue()) {
    return fail(Error(fmt::format("the converted model in {} is not usable: {}", path_text(*converted), *issue)));
  }
  std::expected<BuiltBackend, Error> built = std::unexpected(Error("model load did not run"));
  try {
    built = build_backend(
        BackendSettings{.backend = options.backend, .transcription_delay_ms = options.transcription_delay_ms},
        *artifacts, voxparly);
  } catch (const std::exception& e) {
    built = std::unexpected(Error("model load failed", e.what()));
  }
  if (!built) {
    return fail(std::move(built.error())
                    .context(fmt::format("failed loading the converted model in {}", path_text(*converted))));
  }
  // The loaded model takes the stand-in's place between two engine calls; the requests accepted
  // from then on see its folder and facts, and the preparation ends last, so nothing is let through
  // before the model is there.
  const BackendFacts facts = backend_facts(*built->backend);
  const std::string name(built->backend->name());
  const std::uint32_t delay = built->transcription_delay_ms;
  state_.backend->replace(std::move(built->backend));
  boost::asio::post(*io_, [this, artifacts = std::move(*artifacts), facts, name, delay]() mutable {
    state_.artifacts = std::move(artifacts);
    state_.backend_facts = facts;
    state_.backend_name = name;
    state_.transcription_delay_ms = delay;
    if (listener_) listener_->replace_state(state_);
    state_.preparation->finish();
    log_target("parly_serve::start")
        ->info("model ready dir={} readiness={}",
               state_.artifacts.model_dir ? path_text(*state_.artifacts.model_dir) : "-",
               state_.artifacts.inference_readiness());
  });
}

void Server::shutdown() {
  stop_preparation_ = true;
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
  // A conversion still running stops (its work folder removed) before anything it hands over to
  // goes. Engine calls and decodes in flight hold the I/O context: the engine thread and the decode
  // pool go first, then the connections with the context, and the pid file last.
  stop_preparation_ = true;
  if (preparation_thread_.joinable()) preparation_thread_.join();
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
