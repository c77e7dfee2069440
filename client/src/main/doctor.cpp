// The doctor's checks. Each check is independent and only reports; a check runs without an
// earlier one only where it needs that one's result.
#include "main/doctor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "daemon/managed_serve.h"
#include "daemon/protocol.h"
#include "hooks/clipboard.h"
#include "config/config.h"
#include "main/input.h"
#include "main/json_out.h"
#include "server_client/server_client.h"

// Builds an ordered list of named pass or fail results and prints it as text or JSON. `run` picks
// the sound host, `run_checks` gathers the results, and one of the two report functions formats
// them. Configuration comes first because the server requests need a backend built from it, and
// the audio probe takes its device name from it or falls back to defaults. Interpretation is kept
// apart from input and output: functions such as `server_checks` and `audio_checks` only turn an
// outcome they are handed into results. During the probe, audio callbacks and the waiting thread
// share one mutex-guarded accumulator.
extern char** environ;

namespace doctor {
namespace {

using parly::recording::AudioHost;
using parly::recording::SampleFormat;

// Tests before adding, so the sum cannot wrap: with a at the maximum and b = 1, a is greater than
// maximum - 1 and the maximum is returned. A counter that fills up stays full instead of
// restarting near zero.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Converts an amplitude, where 1.0 is full scale, to decibels. The floor of 0.000001 keeps log10
// away from zero, so complete silence reads as -120.0 rather than minus infinity; 0.5 gives about
// -6.0.
double db(double value) {
  return 20.0 * std::log10(std::max(std::fabs(value), 0.000001));
}

// Reduces one buffer of raw samples to a count, a sum of squares and a peak, then merges them in a
// single call. The loop touches only locals, so the mutex is taken once per buffer and not once
// per sample. `level` must return a magnitude, since the peak is a plain maximum starting at 0.
template <typename T, typename Level>
void probe_buffer(AudioProbeAccumulator& acc, std::span<const std::byte> bytes, Level level) {
  // Integer division drops an incomplete sample at the end: 7 bytes of 16-bit data give 3 samples.
  // The count is of single values, not of frames across channels.
  const std::size_t n = bytes.size() / sizeof(T);
  double sum_sq = 0;
  float peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    T x;
    // Copying the bytes out avoids reading a T through a pointer that may not be aligned for it.
    std::memcpy(&x, bytes.data() + i * sizeof(T), sizeof(T));
    const float v = level(x);
    sum_sq += static_cast<double>(v) * static_cast<double>(v);
    peak = std::max(peak, v);
  }
  update_probe_accumulator(acc, n, sum_sq, peak, kSilenceThreshold);
}

// Runs `which` as a child process and takes its exit code as the answer. A failure to start or
// wait for the child also gives false, so the caller sees one plain yes or no.
bool tool_found(const std::string& tool) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams of the child go to /dev/null, so the path or message `which` prints does
  // not mix with the doctor's report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string which = "which";
  // argv needs writable, null-terminated strings, hence the local copies; they must live until the
  // spawn call returns.
  std::string name = tool;
  char* argv[] = {which.data(), name.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "which", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  // Waiting also reaps the child, so no zombie is left behind. A signal can interrupt the wait
  // with EINTR, in which case it is simply repeated; another error ends the check.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // The exit code means something only when the child exited normally; one killed by a signal
  // counts as not found.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lets a caller append "/models" or "/status" without doubling the slash: "base//" becomes "base".
// A string made only of slashes becomes empty.
std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Keeps the detail text short when a server lists many models. Seven ids a to g give "a, b, c, d,
// e, ... +2 more"; exactly five are listed with no suffix.
std::string summarize_model_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < 5; ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  if (ids.size() > 5) out += fmt::format(", ... +{} more", ids.size() - 5);
  return out;
}

// Merges one buffer's totals under the lock, because the audio callbacks and the thread that reads
// the result share the accumulator. The threshold is applied to the buffer's RMS level, not to its
// peak, so a quiet buffer with a single click can still count as silent.
void update_probe_accumulator(AudioProbeAccumulator& acc, std::uint64_t n, double sum_sq, float peak, float threshold) {
  std::lock_guard lock(acc.mutex);
  acc.callbacks = add_saturating(acc.callbacks, 1);
  acc.samples = add_saturating(acc.samples, n);
  acc.sum_squares += sum_sq;
  // A NaN peak is never stored, and a NaN already held is replaced by the first real number.
  // Without these tests a NaN would stick, as each comparison with it is false.
  if (!std::isnan(peak) && (std::isnan(acc.peak) || peak > acc.peak)) acc.peak = peak;
  // An empty buffer counts as a callback but not as a silent one, and skipping it avoids dividing
  // by zero. Worked case: n = 4 and sum_sq = 0.0001 give sqrt(0.000025) = 0.005, which is silent
  // at a threshold of 0.008.
  if (n > 0) {
    const auto level = static_cast<float>(std::sqrt(sum_sq / static_cast<double>(n)));
    if (level <= threshold) acc.silent_callbacks = add_saturating(acc.silent_callbacks, 1);
  }
}

// Starts from the defaults and overrides only what the configuration states usably. A missing key,
// a value that is not an integer or one out of range leaves the default in place without an error.
ProbeSettings probe_settings_from(const toml::table* config) {
  ProbeSettings s;
  if (!config) return s;
  s.device = parly::input::configured_device_name(*config);
  if (const auto* rate = config::get_value_by_key(*config, "audio.sample_rate"); rate && rate->is_integer()) {
    const auto v = rate->as_integer()->get();
    // The range test comes before the cast because TOML integers are signed 64-bit and a cast
    // would wrap. Zero is let through on purpose of the later test: `run_checks` reports it as a
    // failed check, whereas -1 just keeps the default.
    if (v >= 0 && v <= 4294967295LL) s.sample_rate = static_cast<std::uint32_t>(v);
  }
  if (const auto* ch = config::get_value_by_key(*config, "audio.channels"); ch && ch->is_integer()) {
    const auto v = ch->as_integer()->get();
    if (v >= 0 && v <= 65535) s.channels = static_cast<std::uint32_t>(v);
  }
  return s;
}

// Accepts three shapes of reply: an object with a "data" array, an object with a "models" array,
// or a bare array. The model passes only on an exact, case-sensitive match with one of the
// collected ids.
DoctorCheck configured_model_loaded(const std::string& model, const std::string& body) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return {"server.model.loaded", false, std::string("failed parsing /models response: ") + e.what()};
  }
  const nlohmann::json* entries = nullptr;
  // The first shape that fits wins. An empty "data" array is therefore final, and a "models" array
  // beside it is not consulted.
  if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) {
    entries = &reply["data"];
  } else if (reply.is_object() && reply.contains("models") && reply["models"].is_array()) {
    entries = &reply["models"];
  } else if (reply.is_array()) {
    entries = &reply;
  }
  std::vector<std::string> ids;
  if (entries) {
    for (const auto& entry : *entries) {
      // Entries without a string "id" are skipped, so one odd entry does not spoil the rest of the
      // list.
      if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) ids.push_back(entry["id"]);
    }
  }
  // Covers both an unknown shape and a list with no usable ids. It is reported apart from a model
  // that is not listed, since here nothing could be compared.
  if (ids.empty()) {
    return {"server.model.loaded", false, "failed parsing /models response: no model ids found in /models payload"};
  }
  const std::string summary = summarize_model_ids(ids);
  for (const auto& id : ids) {
    if (id == model)
      return {"server.model.loaded", true, "configured model " + model + " found in /models (" + summary + ")"};
  }
  return {"server.model.loaded", false, "configured model " + model + " not listed by /models (" + summary + ")"};
}

// Purely informative: it yields a passing result or nothing, never a failure. A failed request, a
// status other than 200 or a body without the string member all give nothing.
std::optional<DoctorCheck> cpu_target_check(const std::expected<parly::common::HttpResponse, Error>& status) {
  if (!status || status->status != 200) return std::nullopt;
  // With exceptions turned off, bad JSON parses to a discarded value, which is not an object and
  // so is caught by the next test. That test must also come before the indexing below, because
  // operator[] on a const object requires the key to exist.
  const auto body = nlohmann::json::parse(status->body, nullptr, false);
  if (!body.is_object() || !body.contains("cpuTarget") || !body["cpuTarget"].is_string()) return std::nullopt;
  // Looking the member up with a null default makes an absent key and a non-string value take the
  // same path, to "unknown".
  const auto set = body.value("kernelInstructionSet", nlohmann::json()).is_string()
                       ? body["kernelInstructionSet"].get<std::string>()
                       : std::string("unknown");
  return DoctorCheck{"server.cpuTarget", true,
                     body["cpuTarget"].get<std::string>() + " (kernels " + set + "; PARLY_CPU_TARGET sets it)"};
}

// Gives nothing unless the reply carries a boolean "modelLoaded", so a server that does not report
// it causes no failure. When it is false, the detail joins the state and the issues: state
// "converting" with issues "a" and "b" reads "converting; a; b".
std::optional<DoctorCheck> model_ready_check(const std::expected<parly::common::HttpResponse, Error>& status) {
  if (!status || status->status != 200) return std::nullopt;
  const auto body = nlohmann::json::parse(status->body, nullptr, false);
  if (!body.is_object() || !body.contains("modelLoaded") || !body["modelLoaded"].is_boolean()) return std::nullopt;
  if (body["modelLoaded"].get<bool>()) return DoctorCheck{"server.model.ready", true, "model loaded"};
  const std::string state =
      body.value("state", nlohmann::json()).is_string() ? body["state"].get<std::string>() : std::string("not ready");
  std::string detail = state;
  if (const auto issues = body.find("setupIssues"); issues != body.end() && issues->is_array()) {
    for (const auto& issue : *issues) {
      if (issue.is_string()) detail += "; " + issue.get<std::string>();
    }
  }
  return DoctorCheck{"server.model.ready", false, detail};
}

// Always returns reachability first and the model result second, even when the second could not be
// determined. That keeps both names in the report whatever happened to the request.
std::vector<DoctorCheck> server_checks(const std::string& url, const std::string& model,
                                       const std::expected<parly::common::HttpResponse, Error>& outcome) {
  if (!outcome) {
    const std::string text = outcome.error().message();
    return {{"server.reachability", false, url + " -> " + text},
            {"server.model.loaded", false, "cannot verify configured model " + model + ": " + text}};
  }
  const long status = outcome->status;
  const std::string status_text = parly::common::http_status_text(status);
  const bool success = status >= 200 && status <= 299;
  std::vector<DoctorCheck> checks{
      {"server.reachability", success || status == 401 || status == 403, url + " -> HTTP " + status_text}};
  if (!success) {
    checks.push_back({"server.model.loaded", false,
                      "cannot verify configured model " + model + " because /models returned HTTP " + status_text});
    return checks;
  }
  checks.push_back(configured_model_loaded(model, outcome->body));
  return checks;
}

// Opens the chosen device in its own default format, records for a fixed time and returns the raw
// totals. The configured sample rate and channel count are not used for the capture. It blocks the
// calling thread for the whole duration, and every failure before that returns an error saying
// which step broke.
std::expected<ProbeReading, Error> run_audio_probe(const ProbeSettings& settings, AudioHost& host) {
  std::optional<parly::recording::AudioDevice> device;
  if (settings.device) {
    auto devices = host.devices();
    if (!devices) return std::unexpected(Error("failed listing input audio devices", devices.error().message()));
    for (const auto& candidate : *devices) {
      // Devices that cannot record are passed over before names are compared, so an output with
      // the same name is not picked. Among equal names the first one wins.
      if (!host.supports_input(candidate)) continue;
      auto name = host.device_name(candidate);
      if (name && *name == *settings.device) {
        device = candidate;
        break;
      }
    }
    if (!device) {
      return std::unexpected(
          Error("requested input device not found: " + *settings.device +
                ". Run `parly-cli input list` then `parly-cli input set <id>` (or `parly-cli input set default`)"));
    }
  } else {
    device = host.default_input_device();
    if (!device) return std::unexpected(Error("no default input device available"));
  }
  ProbeReading reading;
  reading.device_name = host.device_name(*device).value_or("<unknown>");
  auto config = host.default_input_config(*device);
  if (!config) {
    return std::unexpected(Error("failed getting default input config for audio probe", config.error().message()));
  }
  reading.config = *config;

  // Declared outside the stream's block because the callbacks hold a reference to it; it has to
  // outlive the stream on the error returns as well.
  AudioProbeAccumulator acc;
  parly::recording::AudioDataCallback on_data;
  switch (config->format) {
    case SampleFormat::I16:
      on_data = [&acc](std::span<const std::byte> b) {
        probe_buffer<std::int16_t>(
            acc, b, [](std::int16_t x) { return std::min(std::fabs(static_cast<float>(x) / 32767.0f), 1.0f); });
      };
      break;
    case SampleFormat::U16:
      on_data = [&acc](std::span<const std::byte> b) {
        probe_buffer<std::uint16_t>(acc, b, [](std::uint16_t x) {
          // Unsigned samples rest at 32768, so that is subtracted first: 32768 maps to 0.0 and 0
          // maps to 1.0.
          return std::min(std::fabs((static_cast<float>(x) - 32768.0f) * (1.0f / 32768.0f)), 1.0f);
        });
      };
      break;
    case SampleFormat::F32:
      on_data = [&acc](std::span<const std::byte> b) {
        // Float samples may go beyond full scale, so they are clamped before the magnitude is
        // taken.
        probe_buffer<float>(acc, b, [](float x) { return std::fabs(std::clamp(x, -1.0f, 1.0f)); });
      };
      break;
    default:
      return std::unexpected(Error("unsupported input sample format for audio probe: " +
                                   std::string(parly::recording::sample_format_name(config->format))));
  }
  const std::string native = fmt::format("{} {} Hz {} ch", parly::recording::sample_format_name(config->format),
                                         config->sample_rate, config->channels);
  {
    parly::recording::StreamConfig stream_config;
    stream_config.channels = config->channels;
    stream_config.sample_rate = config->sample_rate;
    auto stream = host.build_input_stream(*device, stream_config, config->format, on_data, [](const std::string& text) {
      std::cerr << "parly doctor audio probe stream error: " << text << std::endl;
    });
    if (!stream) {
      return std::unexpected(Error("failed building audio probe input stream for device '" + reading.device_name +
                                   "' using native format " + native + ": " + stream.error().message()));
    }
    if (auto played = (*stream)->play(); !played) {
      return std::unexpected(Error("failed starting audio probe input stream for device '" + reading.device_name +
                                   "' using native format " + native + ": " + played.error().message()));
    }
    // The callbacks fill the accumulator while this thread sleeps; leaving the block then ends the
    // capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(kProbeDurationMs));
  }  // the stream is released here; no callback runs afterwards
  std::lock_guard lock(acc.mutex);
  reading.callbacks = acc.callbacks;
  reading.samples = acc.samples;
  reading.sum_squares = acc.sum_squares;
  reading.silent_callbacks = acc.silent_callbacks;
  reading.peak = acc.peak;
  return reading;
}

// Turns the probe's outcome into results without touching the sound system. A failed probe gives
// two results, and the level check is left out because there is nothing to measure; a successful
// one gives three.
std::vector<DoctorCheck> audio_checks(const ProbeSettings& settings,
                                      const std::expected<ProbeReading, Error>& reading) {
  const std::string requested = settings.device.value_or("default");
  if (!reading) {
    const std::string text = reading.error().message();
    return {{"audio.input_device", false, "requested=" + requested + " (" + text + ")"},
            {"audio.probe.capture", false, text}};
  }
  const auto& r = *reading;
  // RMS is taken over all samples, so long buffers weigh more than short ones, while the silence
  // share counts buffers. Two samples with a sum of squares of 0.5 give 0.5, and 3 silent of 4
  // callbacks give 75%. Both guards avoid a division by zero when nothing arrived.
  const double rms = r.samples == 0 ? 0.0 : std::sqrt(r.sum_squares / static_cast<double>(r.samples));
  const double silence_pct =
      r.callbacks == 0 ? 0.0 : static_cast<double>(r.silent_callbacks) * 100.0 / static_cast<double>(r.callbacks);
  std::string level = fmt::format(
      "rms={:.6f} ({:.1f} dBFS) peak={:.6f} ({:.1f} dBFS) silence={}/{} ({:.0f}%) threshold={:.3f} ({:.1f} dBFS)", rms,
      db(rms), r.peak, db(r.peak), r.silent_callbacks, r.callbacks, silence_pct, kSilenceThreshold,
      db(kSilenceThreshold));
  // One sample above the threshold is enough to pass, so the verdict can be good even when most
  // buffers were silent.
  const bool loud = r.peak > kSilenceThreshold;
  if (!loud) level += "; low input level detected (try speaking during doctor run)";
  return {
      {"audio.input_device", true,
       fmt::format("{} (sample_rate={} channels={})", r.device_name, r.config.sample_rate, r.config.channels)},
      {"audio.probe.capture", r.samples > 0,
       fmt::format("captured {} chunks / {} samples over {}ms", r.callbacks, r.samples, kProbeDurationMs)},
      {"audio.probe.level", loud, level},
  };
}

// A failed check normally just adds a line and the run goes on. The order of the pushes is the
// order of the report.
std::expected<std::vector<DoctorCheck>, Error> run_checks(AudioHost& host) {
  std::vector<DoctorCheck> checks;
  auto path = config::config_path();
  checks.push_back({"config.path", path.has_value(), path ? path->string() : path.error().message()});
  auto config = config::load_config();
  checks.push_back(
      {"config.parse", config.has_value(), config ? "loaded config successfully" : config.error().message()});
  // Stays empty when the configuration does not load or no backend can be built from it; the
  // server checks are then skipped altogether.
  std::optional<parly::server_client::OpenAiRealtimeBackend> backend;
  if (config) {
    auto built = parly::server_client::OpenAiRealtimeBackend::from_config(*config);
    checks.push_back({"server.llmApi", built.has_value(), built ? built->llm_api() : built.error().message()});
    if (built) backend = std::move(*built);
  }
  // The server program the daemon starts, and where it was found.
  const auto serve = parly::daemon::managed_parly_serve_program_choice();
  checks.push_back({"serve.program", serve.source != "not found",
                    serve.source == "not found"
                        ? "parly-serve not found beside parly-cli, in the installed folder, the build tree or PATH "
                          "(set PARLY_SERVE_BIN to its path)"
                        : fmt::format("{} ({})", serve.path.string(), serve.source)});
  const auto status = parly::daemon::status_response();
  checks.push_back({"daemon.status", status.running,
                    status.running
                        ? fmt::format("running pid={} recording={}", status.pid.value_or(0), status.recording)
                        : std::string("stopped")});
  if (backend) {
    auto client = parly::common::HttpClient::create();
    // The one early return: the results gathered so far are dropped with it.
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string url = trim_slashes(backend->base_url()) + "/models";
    parly::common::HttpRequest request;
    request.url = url;
    // Limits each request to three seconds, so an unresponsive server cannot hold up the remaining
    // checks for long.
    request.total_timeout_seconds = 3;
    if (!backend->api_key().empty()) request.headers.emplace_back("Authorization", "Bearer " + backend->api_key());
    auto outcome = client->perform(request);
    for (auto& check : server_checks(url, backend->model(), outcome)) checks.push_back(std::move(check));
    // The status request is made only after /models answered exactly 200. It reuses the same
    // request object, so the timeout and the authorization header carry over and only the URL
    // changes.
    if (outcome && outcome->status == 200) {
      request.url = trim_slashes(backend->base_url()) + "/status";
      const auto status = client->perform(request);
      if (auto check = model_ready_check(status)) checks.push_back(std::move(*check));
      if (auto check = cpu_target_check(status)) checks.push_back(std::move(*check));
    }
  }
  const ProbeSettings settings = probe_settings_from(config ? &*config : nullptr);
  // Zero rates or channels end the audio part here with one failed result, and no device is
  // opened. `audio_checks` therefore sees only settings that passed this test.
  if (settings.sample_rate == 0) {
    checks.push_back({"audio.probe.config", false, "audio.sample_rate must be > 0 for audio probe"});
  } else if (settings.channels == 0) {
    checks.push_back({"audio.probe.config", false, "audio.channels must be > 0 for audio probe"});
  } else {
    checks.push_back({"audio.probe.config", true,
                      fmt::format("device={} sample_rate={} channels={} duration_ms={} silence_threshold={:.3f}",
                                  settings.device.value_or("default"), settings.sample_rate, settings.channels,
                                  kProbeDurationMs, kSilenceThreshold)});
    for (auto& check : audio_checks(settings, run_audio_probe(settings, host))) checks.push_back(std::move(check));
  }
  // The clipboard tools the hook actions use on this session.
  const std::vector<std::string> tools =
      hooks::clipboard_tool_for(std::getenv("WAYLAND_DISPLAY")) == hooks::ClipboardTool::kWlClipboard
          ? std::vector<std::string>{"wl-copy", "wl-paste"}
          : std::vector<std::string>{"xclip"};
  for (const auto& tool : tools) {
    const bool found = tool_found(tool);
    checks.push_back({"tool." + tool, found, found ? "found" : "missing from PATH"});
  }
  return checks;
}

// The headline needs the combined verdict, so the list is walked once before the lines are
// written. An empty list counts as ok.
std::string text_report(const std::vector<DoctorCheck>& checks) {
  bool all_ok = true;
  for (const auto& c : checks) all_ok = all_ok && c.ok;
  std::string out = all_ok ? "doctor: ok\n" : "doctor: issues found\n";
  for (const auto& c : checks) out += std::string(c.ok ? "✓" : "✗") + " " + c.name + " — " + c.detail + "\n";
  return out;
}

// Uses ordered JSON so that members come out in the order written here. "ok" is true only if each
// check passed.
nlohmann::ordered_json json_report(const std::vector<DoctorCheck>& checks) {
  bool all_ok = true;
  auto list = nlohmann::ordered_json::array();
  for (const auto& c : checks) {
    all_ok = all_ok && c.ok;
    list.push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
  }
  return {{"ok", all_ok}, {"checks", list}};
}

// An error is returned only when `run_checks` itself could not finish; failed checks are printed
// and still count as success. The host is held in a local so that it lives through the probe.
std::expected<void, Error> run(bool json) {
  auto host = parly::recording::default_audio_host();
  auto checks = run_checks(*host);
  if (!checks) return std::unexpected(std::move(checks.error()));
  std::cout << (json ? output::pretty_json(json_report(*checks)) : text_report(*checks)) << std::flush;
  return {};
}

}  // namespace doctor
