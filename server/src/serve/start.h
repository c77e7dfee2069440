// `parly-serve start`: from parsed start options to a serving process. Resolves the model folder
// and bearer key, builds the speech backend, the shared state and the routes, takes the pid file,
// binds, announces the server once on standard output and serves until the process ends. A
// release-layout model folder without a converted copy is converted in the background once the
// server listens; health and status show the conversion meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "serve/artifacts.h"
#include "serve/backend.h"
#include "serve/cli.h"
#include "serve/error.h"
#include "serve/knobs.h"
#include "serve/lifecycle.h"
#include "serve/model/checks.h"
#include "serve/model_preparation.h"
#include "serve/pid_file.h"
#include "serve/state.h"

namespace boost::asio {
class io_context;
}

namespace serve {

namespace http {
class Listener;
}

inline constexpr const char* kApiKeyVariable = "PARLY_API_KEY";

// The bearer key in force: --api-key when given, else PARLY_API_KEY (so the key need not sit on a
// command line that every local user can read); neither means no key. A key that is empty or
// blank, or that no client could send (leading or trailing blanks, anything but visible ASCII), is
// refused rather than leaving the server open or unreachable. Never logged.
std::expected<std::optional<std::string>, Error> resolve_api_key(const std::optional<std::string>& cli_key);

// Uploads decoded at the same time; more wait their turn.
inline constexpr std::size_t kDecodeThreads = 2;

// Raises the soft limit of open descriptors to the hard one.
void raise_open_file_limit();

// What start-up knows before the backend is built.
struct StartPlan {
  Cli cli;
  ModelArtifacts artifacts;
  std::optional<std::string> api_key;
  // A release-layout folder with no converted copy in the cache yet: the server listens with it as
  // the model folder (not ready) and converts it in the background.
  std::optional<std::filesystem::path> release_to_convert;
};

std::expected<StartPlan, Error> prepare_start(Cli cli);

// What the program hands to start-up: the engine backend's factory (absent in programs built
// without the engine) and the stream for the announcement (standard output when null).
struct ServeHooks {
  VoxparlyFactory voxparly;
  std::ostream* out = nullptr;
  // The engine's aligned weights copy for `model download` (none prepared when absent).
  model::MmapWeightsPreparer prepare_mmap_weights;
  // Connection limits other than the defaults (tests use short timeouts).
  std::optional<ConnectionLimits> limits;
  // Called on the converting thread at every change of a model made ready after the start (tests
  // follow, and may hold, the conversion with it).
  std::function<void(const PreparationSnapshot&)> on_preparation;
};

// The values of the start-up record and the listening line.
struct StartupFacts {
  std::string bind_address;  // "host:port"
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> detected_model_dir;
  std::string model;
  std::string model_variant;
  std::string backend_name;
  std::string inference_readiness;
  ServeMode mode = ServeMode::live;
  RealtimeDecodeCadence cadence;
};

nlohmann::json startup_record(const StartupFacts& facts);
// The pretty record (two-space indent) and its newline, as printed with --json.
std::string startup_record_text(const StartupFacts& facts);
std::string listening_line(const StartupFacts& facts);

// The name the model variant is inferred from: the model folder's last component when it is a
// plain name, otherwise the --model value.
std::string model_variant_name(const ModelArtifacts& artifacts, const std::string& model);

// A started server: backend built, pid file taken, socket bound and announced.
class Server {
 public:
  static std::expected<std::unique_ptr<Server>, Error> start(Cli cli, const ServeHooks& hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the calling thread until stop(); returns the I/O error that ended serving, if any.
  std::expected<void, Error> run();
  // Safe from any thread.
  void stop();
  // The orderly stop of SIGTERM and SIGINT, safe from any thread: stop accepting, close idle
  // connections, let requests in progress finish within the grace period, close sessions with
  // 1001, then end run(). Work still running after the grace is cancelled at its next step; the
  // pid file is removed before run() returns. A conversion still running stops at once, its work
  // folder removed.
  void shutdown();

  std::uint16_t port() const { return port_; }
  const AppState& state() const { return state_; }
  boost::asio::io_context& io_context() { return *io_; }

 private:
  Server() = default;
  boost::asio::awaitable<void> drain();
  // The background conversion of a release folder, then the load of the converted model.
  void prepare_model(std::filesystem::path release, Cli options, VoxparlyFactory voxparly,
                     std::function<void(const PreparationSnapshot&)> observe);

  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::optional<ParlyServePidGuard> pid_guard_;
  AppState state_;
  std::uint16_t port_ = 0;
  std::optional<Error> serve_error_;
  std::atomic<bool> stop_preparation_{false};
  std::thread preparation_thread_;
};

// The start command: serves until the process ends, or returns the failure that stopped it.
std::expected<void, Error> run_serve(Cli cli, const ServeHooks& hooks = {});

}  // namespace serve
