// The managed server: a parly-serve the daemon starts on the loopback port of the configured
// address when no application keeps one alive, supervised from a background thread with health
// probes and a bounded number of restarts, its state mirrored in parly-serve-monitor.json, and
// stopped (with the overlay client) when the daemon or the `stop` verb ends things.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "common/error.h"
#include "ipc/runtime.h"

namespace parly::daemon {

// Built from the configuration; immutable.
struct ManagedParlyServeTarget {
  std::string host;      // always "127.0.0.1"
  std::string base_url;  // server.baseUrl exactly as written
  std::string model;
  std::string mode;     // "live" or "batch"
  std::string api_key;  // as written; empty means no key
  std::uint16_t port = 0;

  friend bool operator==(const ManagedParlyServeTarget&, const ManagedParlyServeTarget&) = default;
};

struct ParlyServeHealthProbe {
  std::optional<std::uint16_t> status_code;  // none when no reply arrived
  bool healthy = false;                      // a 2xx status
  std::optional<std::string> error;          // none when healthy
};

// The supervisor's state, mirrored into parly-serve-monitor.json.
struct ParlyServeMonitorState {
  bool supervised = true;
  std::string base_url;
  std::uint32_t restart_attempts = 0;
  std::uint32_t max_restart_attempts = 3;
  std::uint32_t consecutive_health_failures = 0;
  std::uint32_t health_failure_threshold = 3;
  bool restarting = false;
  bool degraded = false;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> last_restart_at_ms;

  friend bool operator==(const ParlyServeMonitorState&, const ParlyServeMonitorState&) = default;
};

// What `status` prints under "parlyServe".
struct ParlyServeStatusSnapshot {
  bool managed = true;
  std::string base_url;
  std::string health_url;
  std::optional<std::uint32_t> pid;
  bool pid_running = false;
  bool healthy = false;
  std::optional<std::uint16_t> health_status;
  std::optional<std::string> error;
  bool supervised = false;
  std::string supervision_status;  // "inactive", "restarting", "degraded" or "ok"
  std::uint32_t restart_attempts = 0;
  std::uint32_t max_restart_attempts = 3;
  std::uint32_t consecutive_health_failures = 0;
  std::uint32_t health_failure_threshold = 3;
  std::optional<std::uint64_t> last_restart_at_ms;
  // The server program the daemon runs (the running process's own file when one runs) and where
  // it was found; empty in snapshots made without looking.
  std::string program;
  std::string program_source;
};

// The supervisor's pace. `__daemon` always runs with the defaults; in-process tests shorten them.
struct ManagedServeTimings {
  std::chrono::milliseconds tick{1000};             // stop-channel wait between checks
  std::chrono::milliseconds probe_interval{5000};   // between health probes
  std::chrono::milliseconds health_deadline{4000};  // for a started server to become healthy
};

// Receives each notice line (without its line feed); the default writes it to standard error.
using NoticeSink = std::function<void(const std::string&)>;

struct ManagedServeOptions {
  ManagedServeTimings timings;
  NoticeSink notice;  // empty: standard error
};

// --- Switch, target, health -------------------------------------------------------------------

// PARLY_DISABLE_MANAGED_SERVE holds a true word ("1", "on", "yes", "true"; trimmed, any case).
bool managed_parly_serve_disabled();
// The same rule on a given value (none: unset). Pure.
bool managed_parly_serve_disabled_value(std::optional<std::string_view> value);

// The address the managed server listens on for a base URL's host (brackets removed): a loopback
// IPv4 (127.0.0.0/8) or IPv6 (::1) literal as written, "localhost" as 127.0.0.1; none for any other
// host, which is never started locally. Pure.
std::optional<std::string> managed_parly_serve_listen_host(std::string_view host);

// An error when the server settings cannot be read; nothing when the address is not http:// with a
// loopback host and a port.
std::expected<std::optional<ManagedParlyServeTarget>, Error> managed_parly_serve_target_from_config(
    const toml::table& config);

// The base URL without trailing "/" followed by "/health".
std::string parly_serve_health_url(std::string_view base_url);

// One GET with a 1.5 s bound for the whole exchange; never fails.
ParlyServeHealthProbe probe_parly_serve_health(const std::string& health_url, std::string_view api_key);

// --- Starting the server ------------------------------------------------------------------------

// The server program and where it was found: "PARLY_SERVE_BIN", "beside parly-cli", "installed
// folder" (<prefix>/lib/parly for a parly-cli in <prefix>/bin), "build tree" (server/ next to the
// build's client/), "PATH", or "not found" (the bare name, left to the spawn's own PATH search).
struct ParlyServeProgram {
  std::filesystem::path path;
  std::string source;
  friend bool operator==(const ParlyServeProgram&, const ParlyServeProgram&) = default;
};

// PARLY_SERVE_BIN (trimmed, when it names an existing path), else "parly-serve" beside `own_dir`,
// in the installed folder or the build tree, else the first on `path_env`. Pure but for the
// existence checks.
ParlyServeProgram find_parly_serve_program(std::optional<std::string_view> serve_bin_env,
                                           const std::filesystem::path& own_dir,
                                           std::optional<std::string_view> path_env);
// The chosen path alone, with no PATH search (the bare name stands for it).
std::filesystem::path choose_parly_serve_program(std::optional<std::string_view> serve_bin_env,
                                                 const std::filesystem::path& own_dir);
// The choice with the process's environment and the directory of its own executable.
ParlyServeProgram managed_parly_serve_program_choice();
std::filesystem::path managed_parly_serve_program();

// The server's arguments after the program name. The key never appears here: it travels in the
// child's environment, where other users cannot read it.
std::vector<std::string> managed_parly_serve_arguments(const ManagedParlyServeTarget& target);

// The child's environment: `parent` ("NAME=value" entries) with PARLY_API_KEY set to the key when
// one is configured, and removed otherwise, so an inherited key never locks out our own probes.
std::vector<std::string> managed_parly_serve_environment(const ManagedParlyServeTarget& target,
                                                         const std::vector<std::string>& parent);

enum class ManagedServeStart {
  kStarted,         // a server was started and answered its health probe
  kAlreadyHealthy,  // check-first found a healthy server at the address; nothing was started
};

// Check-first probe, stop of the recorded server, stale-listener pass, start, pid file, wait for
// health. Every child started here is reaped when it ends.
std::expected<ManagedServeStart, Error> spawn_managed_parly_serve_target(const std::filesystem::path& runtime_dir,
                                                                         const ManagedParlyServeTarget& target,
                                                                         bool check_first,
                                                                         const ManagedServeOptions& options = {});

// The pids of this user's parly-serve processes listening on `port`, ascending.
std::vector<std::uint32_t> stale_parly_serve_listeners(std::uint16_t port);

// Reaps every managed server this process started that has ended (the supervisor does it on each
// tick). Returns how many were reaped.
std::size_t reap_finished_managed_children();

// --- Monitor file -------------------------------------------------------------------------------

ParlyServeMonitorState initial_parly_serve_monitor_state(const ManagedParlyServeTarget& target);
nlohmann::ordered_json parly_serve_monitor_json(const ParlyServeMonitorState& state);
// Pretty-printed with two-space indentation and a final line feed: the file's whole content.
std::string parly_serve_monitor_text(const ParlyServeMonitorState& state);
// Nothing when a required key is missing, a key is repeated or a value has the wrong type.
std::optional<ParlyServeMonitorState> parse_parly_serve_monitor_state(std::string_view text);
std::optional<ParlyServeMonitorState> read_parly_serve_monitor_state(const std::filesystem::path& runtime_dir);
void write_parly_serve_monitor_state(const std::filesystem::path& runtime_dir, const ParlyServeMonitorState& state);
void clear_parly_serve_monitor_state(const std::filesystem::path& runtime_dir);

// --- Supervisor ---------------------------------------------------------------------------------

// The stop channel between the daemon and its supervisor thread; copies share one channel.
class SupervisorStopChannel {
 public:
  SupervisorStopChannel();
  // Waits up to `timeout` for a stop; true when one was sent.
  bool wait_for_stop(std::chrono::milliseconds timeout) const;
  void send_stop() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Held by the daemon while a supervisor runs. Stopping (also by dropping it) sends the stop
// message and returns once the thread has ended, so no restart can follow.
class ParlyServeSupervisorHandle {
 public:
  ParlyServeSupervisorHandle(SupervisorStopChannel channel, std::thread thread, ManagedParlyServeTarget target,
                             std::filesystem::path runtime_dir);
  ParlyServeSupervisorHandle(ParlyServeSupervisorHandle&&) noexcept = default;
  ParlyServeSupervisorHandle& operator=(ParlyServeSupervisorHandle&& other) noexcept;
  ~ParlyServeSupervisorHandle() { stop(); }

  void stop();
  bool running() const { return thread_.joinable(); }
  const ManagedParlyServeTarget& target() const { return target_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // What `status` would show now (pid file, a probe made now, the monitor file).
  ParlyServeStatusSnapshot status_snapshot() const;

 private:
  SupervisorStopChannel channel_;
  std::thread thread_;
  ManagedParlyServeTarget target_;
  std::filesystem::path runtime_dir_;
};

// Starts the supervisor thread over the loop below. `foreign_server` says that the start found a
// healthy server that parly-serve.pid does not name: then, until the supervisor restarts it, the
// missing pid is no reason to restart and the health probes alone decide.
ParlyServeSupervisorHandle start_parly_serve_supervisor(const std::filesystem::path& runtime_dir,
                                                        const ManagedParlyServeTarget& target,
                                                        const ManagedServeOptions& options = {},
                                                        bool foreign_server = false);

// The loop itself; returns once a stop is sent.
void run_parly_serve_supervisor_loop(const std::filesystem::path& runtime_dir, const ManagedParlyServeTarget& target,
                                     const SupervisorStopChannel& stop, const ManagedServeOptions& options,
                                     bool foreign_server);

void stop_parly_serve_supervisor(ParlyServeSupervisorHandle& handle);

// The daemon's start-up for the managed server, after its socket and pid file exist (call it
// only when managed_parly_serve_disabled() is false, with the freshly loaded configuration):
// derives the target; with one, runs the check-first start (a failure is the notice "parly daemon:
// managed parly-serve unavailable: {}" and start-up goes on), writes the initial monitor file and
// starts the supervisor. Without a target the monitor file is removed and nothing runs. An error
// reading the server settings is printed as that notice and returned: start-up ends with it.
std::expected<std::optional<ParlyServeSupervisorHandle>, Error> start_managed_parly_serve(
    const toml::table& config, const RuntimePaths& paths, const ManagedServeOptions& options = {});

// The notice of a managed server that cannot be had (the error's outermost message), for the
// daemon to print when the configuration itself cannot be loaded.
void report_managed_parly_serve_unavailable(const Error& error, const ManagedServeOptions& options = {});

// --- Stopping -----------------------------------------------------------------------------------

// Stops the server named by parly-serve.pid (TERM, up to 900 ms, then KILL, up to 250 ms) when it
// is this user's parly-serve, and removes the file. Never fails.
void stop_managed_parly_serve_for_runtime(const std::filesystem::path& runtime_dir);

// Stops the overlay client named by transcribe-ui.pid (TERM, up to 700 ms, then KILL, up to
// 250 ms) when it is this user's parly-transcribe-ui (or the program PARLY_TRANSCRIBE_UI_BIN
// names); an unrelated pid's file is removed without a signal. Never fails.
void stop_ui_client_for_runtime(const std::filesystem::path& runtime_dir);

// The daemon's shutdown steps for the server: the supervisor (when one runs), the overlay client,
// the recorded server, the monitor file, in this order.
void shutdown_managed_parly_serve(std::optional<ParlyServeSupervisorHandle>& supervisor,
                                  const std::filesystem::path& runtime_dir);

// --- Status -------------------------------------------------------------------------------------

// "inactive" without supervision, else "restarting", "degraded" or "ok".
std::string parly_serve_supervision_status(const ParlyServeMonitorState& state);

// Built for `status`: the pid file, a probe made now and the monitor file (or, without a usable
// one, an unsupervised state with the default counters).
ParlyServeStatusSnapshot parly_serve_status_snapshot(const ManagedParlyServeTarget& target,
                                                     const std::filesystem::path& runtime_dir);
// The snapshot's pure part, from the readings.
ParlyServeStatusSnapshot parly_serve_status_snapshot_from(const ManagedParlyServeTarget& target,
                                                          std::optional<std::uint32_t> pid, bool pid_running,
                                                          const ParlyServeHealthProbe& probe,
                                                          const std::optional<ParlyServeMonitorState>& monitor);
nlohmann::ordered_json parly_serve_status_json(const ParlyServeStatusSnapshot& snapshot);

}  // namespace parly::daemon
