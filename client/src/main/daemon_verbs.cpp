// The daemon's client verbs. Every exchange is one short connection through send_request; a daemon
// that does not answer is handled per verb (started, reported as stopped, or a made-up reply).
#include "main/daemon_verbs.h"

#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "daemon/daemon_state.h"
#include "ipc/runtime.h"
#include "common/exit_status.h"
#include "common/http_client.h"
#include "config/config.h"
#include "main/doctor.h"
#include "main/input.h"
#include "main/json_out.h"
#include "main/preview.h"

namespace parly::daemon {
namespace {

using Clock = std::chrono::steady_clock;
// The limit bounds both waits, for the daemon to come up and for it to go away. It is measured on
// the steady clock, so a change of the wall clock neither shortens nor stretches it.
constexpr auto kWaitLimit = std::chrono::seconds(2);
constexpr auto kPollPause = std::chrono::milliseconds(50);

void print_line(const std::string& text) {
  std::cout << text << '\n' << std::flush;
}
void print_reply(const DaemonResponse& reply) {
  std::cout << pretty_response(reply) << '\n' << std::flush;
}
// Unlike the two printers above, this adds no newline of its own: the text of pretty_json goes out
// exactly as returned.
void print_tree(const codec::Tree& tree) {
  std::cout << output::pretty_json(tree) << std::flush;
}

// Builds a request that carries a command word and leaves the other fields at their defaults. It
// serves ping, stop, pause and resume.
DaemonRequest plain(const char* cmd) {
  return DaemonRequest{.cmd = cmd};
}

// An unreadable configuration, a target that cannot be derived and a configuration that names no
// target all give none. The callers treat the managed server as optional, so they do not need to
// tell these apart. The double dereference unwraps the result first and the optional inside it
// second.
std::optional<ManagedParlyServeTarget> managed_target() {
  auto config = config::load_config();
  if (!config) return std::nullopt;
  auto target = managed_parly_serve_target_from_config(*config);
  if (!target || !*target) return std::nullopt;
  return std::move(**target);
}

// Needs both the runtime directory and a managed target. When either is lacking, `status` simply
// leaves out its parly-serve part instead of failing.
std::optional<ParlyServeStatusSnapshot> managed_snapshot() {
  auto paths = runtime_paths();
  if (!paths) return std::nullopt;
  auto target = managed_target();
  if (!target) return std::nullopt;
  return parly_serve_status_snapshot(*target, paths->runtime_dir);
}

// Why the healthy server's model cannot take dictations yet (a conversion under way with its
// progress, a failed one, missing files), from its status reply; none when it is ready or does not say.
std::optional<std::string> served_model_not_ready(const ParlyServeStatusSnapshot& snapshot) {
  // An unhealthy server is not asked at all. Its state is already shown by the health field of the
  // snapshot, and skipping the request saves waiting for a reply.
  if (!snapshot.healthy) return std::nullopt;
  const auto target = managed_target();
  auto client = parly::common::HttpClient::create();
  if (!target || !client) return std::nullopt;
  // The view points into the string held by target, which lives until the function returns.
  // Trailing slashes are stripped so that a base ending in one or more of them still gives a
  // single slash before status.
  std::string_view base = target->base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  parly::common::HttpRequest request;
  request.url = std::string(base) + "/status";
  // Bounds the request to one and a half seconds, so a slow server delays `status` but cannot hang
  // it.
  request.total_timeout_ms = 1500;
  // The header is added only when a key is configured; otherwise the request goes out without
  // authorization.
  if (!target->api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + target->api_key);
  // The outcome of the request is handed over whole, failed or not, and model_ready_check decides
  // what it means. No verdict and a good verdict both end as none, so only a definite "not ready"
  // yields a detail.
  const auto check = doctor::model_ready_check(client->perform(request));
  if (!check || check->ok) return std::nullopt;
  return check->detail;
}

// pause and resume differ only in their command word.
VerbStatus pause_or_resume(const char* cmd, const char* fallback, bool json) {
  // Neither verb starts a daemon: without one there is no recording to act on, so this is a
  // failure, whereas transcribe_stop and transcribe_status succeed in the same case.
  if (!ping_daemon()) return std::unexpected(Error("recording not active (daemon not running)"));
  auto reply = send_request(plain(cmd));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // With JSON the reply is printed before ok is examined, so a refused command still shows its
  // full reply and then also returns the failure. In text mode a refusal prints nothing here.
  if (json) print_reply(*reply);
  if (!reply->ok) return std::unexpected(reply_error(*reply, fallback));
  if (!json && reply->message) print_line(*reply->message);
  return {};
}

}  // namespace

// A failed exchange counts as "not up", whatever its cause. The reply is tested first, since ok
// and running can be read only when one arrived.
bool ping_daemon() {
  auto reply = send_request(plain("ping"));
  return reply && reply->ok && reply->running;
}

// The deadline is checked before each probe, so a probe begun just inside the limit may still
// finish and count after it. With quick replies, 2 s at 50 ms a pause allows about forty probes.
bool wait_for_running() {
  const auto deadline = Clock::now() + kWaitLimit;
  for (;;) {
    if (Clock::now() > deadline) return false;
    if (ping_daemon()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
}

// A failure to spawn is returned at once, without waiting. This function does not check for a
// running daemon itself; start and transcribe_start call it only after a ping has failed.
VerbStatus start_daemon_and_wait() {
  if (auto spawned = spawn_daemon_process(); !spawned) return std::unexpected(std::move(spawned.error()));
  if (!wait_for_running()) return std::unexpected(Error("daemon did not start within timeout"));
  return {};
}

std::expected<DaemonResponse, Error> send_start_command(const std::optional<std::string>& mode,
                                                        const std::optional<std::string>& hook_mode,
                                                        bool hooks_enabled) {
  return send_request(
      DaemonRequest{.cmd = "transcribe_start", .mode = mode, .hook_mode = hook_mode, .hooks_enabled = hooks_enabled});
}

// The caller passes in whether the daemon was up before the verb ran, because by now it is running
// either way. The JSON form carries that as alreadyRunning and the text form by its wording.
VerbStatus print_start_result(bool json, std::uint32_t pid, bool already_running) {
  if (json) {
    codec::Tree object = codec::Tree::object();
    object["ok"] = true;
    object["running"] = true;
    object["recording"] = false;
    object["pid"] = pid;
    object["alreadyRunning"] = already_running;
    print_tree(object);
  } else {
    print_line(already_running ? fmt::format("daemon already running (pid={})", pid)
                               : fmt::format("daemon started (pid={})", pid));
  }
  return {};
}

// Has ok set, so stopping when nothing runs counts as success. The transcript is present but empty
// here, while the status reply below leaves it unset. The message must stay set, because
// transcribe_stop dereferences it unchecked in text mode.
DaemonResponse local_transcribe_stop_reply() {
  DaemonResponse reply;
  reply.ok = true;
  reply.message = "recording not active (daemon not running)";
  reply.transcript = "";
  reply.duration_ms = 0;
  return reply;
}

DaemonResponse local_transcribe_status_reply() {
  DaemonResponse reply;
  reply.ok = true;
  reply.message = "daemon is not running";
  reply.duration_ms = 0;
  return reply;
}

// The first line describes the daemon, and a missing pid prints as 0. The branches run from least
// to most detail: with pid 42, recording for 1500 ms and no preview, it is "running (pid=42)
// recording=true duration_ms=1500". The parly-serve lines follow only when there is a snapshot.
std::vector<std::string> status_text_lines(const DaemonResponse& reply,
                                           const std::optional<ParlyServeStatusSnapshot>& snapshot) {
  std::vector<std::string> lines;
  const std::uint32_t pid = reply.pid.value_or(0);
  if (!reply.running) {
    lines.push_back("stopped");
  } else if (!reply.recording) {
    lines.push_back(fmt::format("running (pid={})", pid));
  } else if (!reply.transcript_preview) {
    lines.push_back(fmt::format("running (pid={}) recording=true duration_ms={}", pid, reply.duration_ms.value_or(0)));
  } else {
    lines.push_back(fmt::format("running (pid={}) recording=true duration_ms={} transcript_preview={}", pid,
                                reply.duration_ms.value_or(0), *reply.transcript_preview));
  }
  if (!snapshot) return lines;
  const auto& s = *snapshot;
  const char* health = s.healthy ? "healthy" : "unhealthy";
  // The server's pid is shown only while the daemon runs, with n/a when the snapshot has none. For
  // a stopped daemon the field is left out altogether.
  if (reply.running) {
    lines.push_back(fmt::format("parly-serve managed={} health={} supervision={} restarts={}/{} pid={} base_url={}",
                                s.managed, health, s.supervision_status, s.restart_attempts, s.max_restart_attempts,
                                s.pid ? std::to_string(*s.pid) : std::string("n/a"), s.base_url));
  } else {
    lines.push_back(fmt::format("parly-serve managed={} health={} supervision={} restarts={}/{} base_url={}", s.managed,
                                health, s.supervision_status, s.restart_attempts, s.max_restart_attempts, s.base_url));
  }
  if (!s.program.empty()) lines.push_back(fmt::format("parly-serve program={} ({})", s.program, s.program_source));
  // Zero failures give no line. Two failures against a threshold of three give "parly-serve
  // health_failures=2/3".
  if (s.consecutive_health_failures != 0) {
    lines.push_back(
        fmt::format("parly-serve health_failures={}/{}", s.consecutive_health_failures, s.health_failure_threshold));
  }
  if (reply.running && s.error && !s.error->empty()) lines.push_back("parly-serve detail=" + *s.error);
  return lines;
}

// The fallback is used only when the reply has no error field at all; an error that is present is
// kept as it stands.
Error reply_error(const DaemonResponse& reply, const char* fallback) {
  return Error(reply.error ? *reply.error : std::string(fallback),
               parly::common::error_kind_named(reply.error_kind.value_or("")));
}

VerbStatus start(bool json) {
  // Probed before anything is started, because the answer is also what the result reports. After
  // start_daemon_and_wait a probe could no longer tell a fresh daemon from an old one.
  const bool already_running = ping_daemon();
  if (!already_running) {
    if (auto started = start_daemon_and_wait(); !started) return started;
  }
  // Asked after the daemon is known to be up, to learn its pid; 0 is printed if the reply has
  // none.
  const DaemonResponse reply = status_response();
  return print_start_result(json, reply.pid.value_or(0), already_running);
}

VerbStatus stop(bool json) {
  // The paths are resolved before the daemon is touched, so a failure here leaves everything
  // running. They are needed at the end even when no daemon answers.
  auto paths = runtime_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::string message = "daemon already stopped";
  if (ping_daemon()) {
    (void)send_request(plain("stop"));
    // The reply to the stop request is ignored; the daemon counts as stopped once a ping fails. On
    // a timeout the verb returns here, so the UI client and the managed server are not stopped.
    const auto deadline = Clock::now() + kWaitLimit;
    for (;;) {
      if (Clock::now() > deadline) return std::unexpected(Error("daemon did not stop within timeout"));
      if (!ping_daemon()) break;
      std::this_thread::sleep_for(kPollPause);
    }
    message = "daemon stopped";
  }
  // These two run even when the daemon was already down, so helpers that outlived it are stopped
  // as well.
  stop_ui_client_for_runtime(paths->runtime_dir);
  stop_managed_parly_serve_for_runtime(paths->runtime_dir);
  if (json) {
    codec::Tree object = codec::Tree::object();
    object["ok"] = true;
    object["running"] = false;
    object["recording"] = false;
    object["message"] = message;
    print_tree(object);
  } else {
    print_line(message);
  }
  return {};
}

// Ends in success whether or not a daemon runs, so a script has to read the output to learn the
// state. The model is asked about only when there is a snapshot.
VerbStatus status(bool json) {
  const DaemonResponse reply = status_response();
  const auto snapshot = managed_snapshot();
  const auto not_ready = snapshot ? served_model_not_ready(*snapshot) : std::nullopt;
  if (json) {
    codec::Tree object = reply.serialize();
    if (snapshot) object["parlyServe"] = parly_serve_status_json(*snapshot);
    // A not-ready detail exists only together with a snapshot, so the parlyServe object has
    // already been filled by the line above and this adds one field to it.
    if (not_ready) object["parlyServe"]["modelNotReady"] = *not_ready;
    print_tree(object);
    return {};
  }
  for (const auto& line : status_text_lines(reply, snapshot)) print_line(line);
  if (not_ready) print_line("parly-serve model not ready: " + *not_ready);
  return {};
}

VerbStatus reload(bool json) {
  auto reloaded = input::reload_runtime_if_running();
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  // Three outcomes are told apart: an error, no daemon running, and a daemon's reply. Without a
  // daemon the configuration is still validated, so a bad one makes the verb fail, and no daemon
  // is started.
  if (!*reloaded) {
    if (auto valid = validate_runtime_config(); !valid) return valid;
    if (json) {
      codec::Tree object = codec::Tree::object();
      object["ok"] = true;
      object["running"] = false;
      object["recording"] = false;
      object["message"] = "runtime config validated (daemon not running)";
      print_tree(object);
    } else {
      print_line("runtime config validated (daemon not running)");
    }
    return {};
  }
  // The reply as the daemon sent it, decoded again so that it prints in the reply's own form.
  const nlohmann::json& raw = **reloaded;
  auto reply = decode_response(raw.dump());
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (json) {
    print_reply(*reply);
  } else {
    print_line(reply->message ? *reply->message : std::string("runtime config reloaded"));
  }
  return {};
}

VerbStatus transcribe_start(const std::optional<std::string>& mode, const std::optional<std::string>& hook_mode,
                            bool background, bool debug, bool debug_json, bool json) {
  // Checked before the ping, so a refused combination neither starts a daemon nor begins a
  // recording. Debug output belongs to the live preview, which --background and --json both skip.
  if ((debug || debug_json) && (background || json)) {
    return std::unexpected(Error("--debug/--debug-json require attached live mode (omit --background/--json)"));
  }
  // A missing daemon is started first; the start command is sent only once it answers pings.
  if (!ping_daemon()) {
    if (auto started = start_daemon_and_wait(); !started) return started;
  }
  auto reply = send_start_command(mode, hook_mode, true);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok) return std::unexpected(reply_error(*reply, "transcribe_start failed"));
  if (json) {
    print_reply(*reply);
    return {};
  }
  print_line(reply->message ? *reply->message : std::string("recording started"));
  if (background) return {};
  // In attached mode the verb goes on into the live preview, and the preview's result becomes the
  // verb's own.
  return stream_live_recording_preview(debug, debug_json);
}

VerbStatus transcribe_status(bool json, bool include_debug) {
  // Asking for the status does not start a daemon. The text line mirrors the one printed for an
  // idle daemon, so both cases read alike, and the JSON form uses the made-up reply.
  if (!ping_daemon()) {
    if (json) {
      print_reply(local_transcribe_status_reply());
    } else {
      print_line("recording=false duration_ms=0");
    }
    return {};
  }
  auto reply = send_request(DaemonRequest{.cmd = "transcribe_status", .include_debug = include_debug});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok) return std::unexpected(reply_error(*reply, "transcribe_status failed"));
  if (json) {
    print_reply(*reply);
  } else if (!reply->transcript_preview) {
    print_line(fmt::format("recording={} duration_ms={}", reply->recording, reply->duration_ms.value_or(0)));
  } else {
    print_line(fmt::format("recording={} duration_ms={} transcript_preview={}", reply->recording,
                           reply->duration_ms.value_or(0), *reply->transcript_preview));
  }
  return {};
}

VerbStatus transcribe_pause(bool json) {
  return pause_or_resume("transcribe_pause", "transcribe_pause failed", json);
}

VerbStatus transcribe_resume(bool json) {
  return pause_or_resume("transcribe_resume", "transcribe_resume failed", json);
}

VerbStatus transcribe_stop(const std::optional<std::string>& mode, bool json) {
  // With no daemon there is nothing to stop, so this prints the made-up reply and succeeds. The
  // optional mode is then not used.
  if (!ping_daemon()) {
    const DaemonResponse local = local_transcribe_stop_reply();
    if (json) {
      print_reply(local);
    } else {
      print_line(*local.message);
    }
    return {};
  }
  auto reply = send_request(DaemonRequest{.cmd = "transcribe_stop", .mode = mode});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A stop whose hook actions failed still carries its transcript: the words are printed first,
  // then the failure (the exit status of its kind).
  const bool has_words = reply->transcript.has_value();
  // Only a failure without a transcript returns before printing. For ok false with the transcript
  // "hello", the word is printed below and the failure is returned at the end.
  if (!reply->ok && !has_words) return std::unexpected(reply_error(*reply, "transcribe_stop failed"));
  if (json) {
    print_reply(*reply);
  } else {
    if (reply->message) print_line(*reply->message);
    if (reply->transcript && !reply->transcript->empty()) {
      // The transcript passes through terminal_safe_text only in this text branch; the JSON branch
      // prints the reply without that step. An empty transcript prints no blank line.
      print_line(server_client::terminal_safe_text(*reply->transcript));
    }
  }
  if (!reply->ok) return std::unexpected(reply_error(*reply, "transcribe_stop failed"));
  return {};
}

}  // namespace parly::daemon
