// The stream verb: preparation (daemon, no active recording, bus connection, interrupt handler),
// the start without hooks, and the envelope loop. Lines go to standard output in one write each;
// a closed reader (EPIPE, SIGPIPE ignored) is noticed at the next line.
#include "main/stream_verb.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/exit_status.h"
#include "common/utf8.h"
#include "ipc/runtime.h"
#include "main/daemon_verbs.h"
#include "recording/live_metrics.h"

namespace parly::daemon {
namespace {

using Json = nlohmann::ordered_json;
using parly::common::Error;

std::optional<std::uint64_t> non_negative(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

Json or_null(std::optional<std::uint64_t> value) {
  return value ? Json(*value) : Json(nullptr);
}

Json as_came(const Json& payload, std::string_view key) {
  const auto it = payload.find(std::string(key));
  return it == payload.end() ? Json(nullptr) : *it;
}

std::string string_member(const Json& payload, std::string_view key) {
  const auto it = payload.find(std::string(key));
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json mic_health_of(const DaemonResponse& reply) {
  const auto tree = reply.serialize();
  return tree.contains("mic_health") ? tree["mic_health"] : Json(nullptr);
}

std::uint64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::atomic<bool> g_stop{false};
extern "C" void on_interrupt(int) {
  g_stop.store(true);
}

enum class Written { ok, reader_gone };

std::expected<Written, Error> write_stream_event(const StreamEvent& event) {
  std::string line;
  line.reserve(128);
  try {
    line = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(Error("failed writing stream event", e.what()));
  }
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return Written::reader_gone;
      return std::unexpected(
          Error("failed writing stream event", std::error_code(errno, std::generic_category()).message()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return Written::ok;
}

std::expected<Written, Error> write_all(const std::vector<StreamEvent>& events) {
  for (const auto& event : events) {
    auto written = write_stream_event(event);
    if (!written || *written == Written::reader_gone) return written;
  }
  return Written::ok;
}

std::expected<Written, Error> stop_stream_recording() {
  auto reply = send_request(DaemonRequest{.cmd = "transcribe_stop"});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return write_all(stream_events_from_stop_response(*reply));
}

std::expected<void, Error> finish_with_stop() {
  auto stopped = stop_stream_recording();
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return {};
}

// A bus not bound yet: no socket file, or nobody listening on it.
bool not_bound_yet(const Error& error) {
  return error.kind() == parly::common::ErrorKind::unreachable;
}

std::expected<parly::common::FileDescriptor, Error> connect_stream_socket(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    // The same owner check as the control socket: every transcript passes through this one.
    auto fd = connect_daemon_socket(path);
    if (fd) return fd;
    if (!not_bound_yet(fd.error()) || std::chrono::steady_clock::now() >= deadline) {
      const std::string cause = fd.error().causes().empty() ? fd.error().message() : fd.error().causes().front();
      return std::unexpected(Error("failed connecting stream socket " + path.string(), cause));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

StreamEvent transcribe_started_stream_event(std::optional<std::uint64_t> at_ms, const Json& payload,
                                            const std::optional<StartMetrics>& metrics) {
  return records::started_stream_event(at_ms, as_came(payload, "recording_id"), metrics);
}

StreamEvent transcript_partial_stream_event(std::uint64_t seq, std::uint64_t at_ms, const std::string& text,
                                            const std::string& delta, std::uint64_t elapsed_ms,
                                            std::optional<std::uint64_t> commit_index,
                                            std::optional<std::uint64_t> recording_id) {
  return records::partial_stream_event(seq, at_ms, text, delta, elapsed_ms, commit_index, recording_id);
}

StreamEvent input_state_stream_event(std::string_view type, std::optional<std::uint64_t> at_ms, const Json& payload,
                                     std::string_view default_state) {
  const auto it = payload.find("input_state");
  const Json state = it != payload.end() && it->is_string() ? *it : Json(std::string(default_state));
  return records::input_state_stream_event(type, at_ms, as_came(payload, "recording_id"), state);
}

StreamEvent input_pause_flush_done_stream_event(std::uint64_t seq, std::optional<std::uint64_t> at_ms,
                                                const Json& payload) {
  return records::input_pause_flush_done_stream_event(seq, at_ms, payload);
}

std::vector<StreamEvent> stream_events_from_start_failure_response(const DaemonResponse& reply,
                                                                   std::uint64_t reference_ms) {
  if (!reply.mic_health) return {};
  return {records::mic_health_stream_event(mic_health_of(reply), Json(reference_ms))};
}

std::vector<StreamEvent> stream_events_from_transcribe_stopped_payload(const Json& payload,
                                                                       std::optional<std::uint64_t> at_ms) {
  std::vector<StreamEvent> events;
  const Json mic = as_came(payload, "mic_health");
  const Json recording_id = as_came(payload, "recording_id");
  if (!mic.is_null()) events.push_back(records::mic_health_stream_event(mic, or_null(at_ms), recording_id));
  events.push_back(
      records::stopped_stream_event(string_member(payload, "transcript"), non_negative(payload, "duration_ms"),
                                    records::StoppedFromBus{.at_ms = at_ms,
                                                            .recording_id = recording_id,
                                                            .stop_reason = as_came(payload, "stop_reason"),
                                                            .debug = as_came(payload, "debug")},
                                    mic, string_member(payload, "error"), string_member(payload, "error_kind")));
  return events;
}

std::vector<StreamEvent> stream_events_from_stop_response(const DaemonResponse& reply) {
  std::vector<StreamEvent> events;
  const Json mic = mic_health_of(reply);
  if (!mic.is_null()) events.push_back(records::mic_health_stream_event(mic));
  const std::string error = !reply.ok && reply.error ? *reply.error : std::string();
  const std::string kind = !reply.ok && reply.error_kind ? *reply.error_kind : std::string();
  events.push_back(
      records::stopped_stream_event(reply.transcript.value_or(""), reply.duration_ms, std::nullopt, mic, error, kind));
  return events;
}

std::vector<StreamEvent> StreamEventTranslator::on_partial(std::uint64_t seq, std::optional<std::uint64_t> at_ms,
                                                           const Json& payload, std::uint64_t now_ms) {
  std::string raw;
  const auto delta_it = payload.find("delta");
  const auto offset = non_negative(payload, "delta_offset");
  if (payload.contains("preview")) {
    raw = payload["preview"].is_string() ? payload["preview"].get<std::string>() : std::string();
  } else if (offset && delta_it != payload.end() && delta_it->is_string()) {
    // A delta extends the first `delta_offset` bytes of the text shown last.
    raw =
        last_partial_.substr(0, std::min<std::uint64_t>(*offset, last_partial_.size())) + delta_it->get<std::string>();
  } else {
    raw = string_member(payload, "text");
  }
  const std::string text(parly::common::trim_whitespace(raw));
  if (text.empty() || text == last_partial_) return {};
  std::string delta;
  if (const auto it = payload.find("delta"); it != payload.end() && it->is_string()) {
    delta = it->get<std::string>();
  } else if (text.starts_with(last_partial_)) {
    delta = text.substr(last_partial_.size());
  } else {
    delta = text;
  }
  last_partial_ = text;
  const std::uint64_t partial_at = at_ms.value_or(now_ms);
  const std::uint64_t elapsed = partial_at > reference_ms_ ? partial_at - reference_ms_ : 0;
  std::vector<StreamEvent> events;
  if (!first_partial_written_) {
    events.push_back(records::first_partial_metric_event(elapsed, reference_ms_, partial_at));
  }
  events.push_back(transcript_partial_stream_event(seq, partial_at, text, delta, elapsed,
                                                   non_negative(payload, "commit_index"),
                                                   non_negative(payload, "recording_id")));
  first_partial_written_ = true;
  return events;
}

std::vector<StreamEvent> StreamEventTranslator::on_line(std::string_view line, std::uint64_t now_ms) {
  const Json envelope = Json::parse(parly::common::trim_whitespace(line), nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return {};
  const auto type_it = envelope.find("type");
  if (type_it == envelope.end() || !type_it->is_string()) return {};
  const std::string type = type_it->get<std::string>();
  const std::uint64_t seq = non_negative(envelope, "seq").value_or(0);
  const auto at_ms = non_negative(envelope, "at_ms");
  const auto payload_it = envelope.find("payload");
  const Json payload = payload_it != envelope.end() && payload_it->is_object() ? *payload_it : Json::object();

  if (type == "transcribe.started") {
    if (at_ms) reference_ms_ = *at_ms;
    return {transcribe_started_stream_event(at_ms, payload, metrics_)};
  }
  if (type == "transcript.delta" || type == "transcript.snapshot") return on_partial(seq, at_ms, payload, now_ms);
  if (type == "transcribe.input_paused") return {input_state_stream_event("input_paused", at_ms, payload, "paused")};
  if (type == "transcribe.input_resumed") {
    reference_ms_ = at_ms.value_or(now_ms);
    first_partial_written_ = false;
    return {input_state_stream_event("input_resumed", at_ms, payload, "active")};
  }
  if (type == "realtime.client_metrics") {
    return {records::client_metrics_stream_event(at_ms, payload)};
  }
  if (type == "transcribe.input_pause_flush_done") return {input_pause_flush_done_stream_event(seq, at_ms, payload)};
  if (type == "transcribe.stopped") {
    finished_ = true;
    if (auto error = string_member(payload, "error"); !error.empty()) {
      failure_ = Error(std::move(error), parly::common::error_kind_named(string_member(payload, "error_kind")));
    }
    return stream_events_from_transcribe_stopped_payload(payload, at_ms);
  }
  return {};
}

std::optional<std::string> StreamLineBuffer::next_line() {
  const auto end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

std::expected<void, Error> transcribe_stream(bool jsonl) {
  if (!jsonl) return std::unexpected(Error("transcribe stream currently requires --jsonl"));
  const bool metrics_on = recording::live_metrics_enabled();

  if (!ping_daemon()) {
    if (auto started = start_daemon_and_wait(); !started) return started;
  }
  const std::uint64_t status_begin = monotonic_ms();
  auto status = send_request(DaemonRequest{.cmd = "transcribe_status", .include_debug = false});
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->recording) return std::unexpected(Error("recording already active", parly::common::ErrorKind::busy));
  StartMetrics metrics{.cli_status_ms = monotonic_ms() - status_begin};

  auto paths = runtime_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  const std::uint64_t connect_begin = monotonic_ms();
  auto connected = connect_stream_socket(paths->ui_socket);
  if (!connected) return std::unexpected(std::move(connected.error()));
  const parly::common::FileDescriptor bus = std::move(*connected);
  metrics.ui_socket_connect_ms = monotonic_ms() - connect_begin;

  const timeval timeout{.tv_sec = 0, .tv_usec = 200000};
  if (::setsockopt(bus.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected(
        Error("failed setting stream event read timeout", std::error_code(errno, std::generic_category()).message()));
  }
  // No SA_RESTART: an interrupted read returns at once and counts as a time-out.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    return std::unexpected(
        Error("failed installing stream signal handler", std::error_code(errno, std::generic_category()).message()));
  }
  std::signal(SIGPIPE, SIG_IGN);

  const std::uint64_t reference_ms = now_ms();
  const std::uint64_t start_begin = monotonic_ms();
  auto reply = send_start_command(std::nullopt, std::nullopt, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  metrics.start_command_round_trip_ms = monotonic_ms() - start_begin;
  if (!reply->ok) {
    auto written = write_all(stream_events_from_start_failure_response(*reply, reference_ms));
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == Written::reader_gone) return {};
    return std::unexpected(reply_error(*reply, "transcribe_stream start failed"));
  }
  // Another start came first (between the status and this start): that recording is not this
  // stream's to print.
  if (reply->error_kind && parly::common::error_kind_named(*reply->error_kind) == parly::common::ErrorKind::busy) {
    return std::unexpected(Error(reply->message.value_or("recording already active"), parly::common::ErrorKind::busy));
  }
  if (g_stop.load()) return finish_with_stop();

  StreamEventTranslator translator(reference_ms, metrics_on ? std::optional(metrics) : std::nullopt);
  StreamLineBuffer lines;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(bus.get(), buffer, sizeof buffer);
    if (got == 0) return finish_with_stop();
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(
          Error("failed reading stream event", std::error_code(errno, std::generic_category()).message()));
    }
    if (got > 0) lines.append(std::string_view(buffer, static_cast<std::size_t>(got)));
    while (auto line = lines.next_line()) {
      auto written = write_all(translator.on_line(*line, now_ms()));
      if (!written) return std::unexpected(std::move(written.error()));
      if (*written == Written::reader_gone) {
        if (!translator.finished()) (void)stop_stream_recording();
        return {};
      }
      // The words are out; a recording that failed (a lost microphone) still fails the command.
      if (translator.finished()) {
        if (translator.failure()) return std::unexpected(*translator.failure());
        return {};
      }
      if (g_stop.load()) return finish_with_stop();
    }
    if (g_stop.load()) return finish_with_stop();
  }
}

}  // namespace parly::daemon
