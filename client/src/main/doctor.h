// `parly-cli doctor`: one line per check of what a dictation depends on (configuration, server
// settings, daemon, server and model, microphone level, clipboard tools). It changes nothing and
// succeeds whether or not the checks pass.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "common/error.h"
#include "common/http_client.h"
#include "common/server_defaults.h"
#include "recording/audio_host.h"

namespace doctor {

using parly::common::Error;

struct DoctorCheck {
  std::string name;
  bool ok = false;
  std::string detail;
};

inline constexpr float kSilenceThreshold = 0.008f;
inline constexpr std::uint64_t kProbeDurationMs = 1500;

struct AudioProbeAccumulator {
  std::mutex mutex;
  std::uint64_t callbacks = 0;
  std::uint64_t samples = 0;
  double sum_squares = 0;
  std::uint64_t silent_callbacks = 0;
  float peak = 0;
};

struct ProbeSettings {
  std::optional<std::string> device;  // none: the default input device
  std::uint32_t sample_rate = parly::common::kSampleRateHz;
  std::uint32_t channels = 1;
};

// "none"; else the first five ids and "... +N more" when there are more, joined by ", ".
std::string summarize_model_ids(const std::vector<std::string>& ids);
void update_probe_accumulator(AudioProbeAccumulator& acc, std::uint64_t n, double sum_sq, float peak, float threshold);
// The settings a configuration gives (or the defaults without one).
ProbeSettings probe_settings_from(const toml::table* config);
// The server's instruction-set cap from its status reply; none when the reply does not say.
std::optional<DoctorCheck> cpu_target_check(const std::expected<parly::common::HttpResponse, Error>& status);
// Whether the server's model is ready, from its status reply: its setup issues when it is not (a
// conversion under way with its progress, a failed one with its error, missing files); none when
// the reply does not say.
std::optional<DoctorCheck> model_ready_check(const std::expected<parly::common::HttpResponse, Error>& status);
// The two server checks from the /models exchange's outcome.
std::vector<DoctorCheck> server_checks(const std::string& url, const std::string& model,
                                       const std::expected<parly::common::HttpResponse, Error>& outcome);
// The model check from a /models body of a 2xx reply.
DoctorCheck configured_model_loaded(const std::string& model, const std::string& body);

struct ProbeReading {
  std::string device_name;
  parly::recording::InputConfig config;
  std::uint64_t callbacks = 0;
  std::uint64_t samples = 0;
  double sum_squares = 0;
  std::uint64_t silent_callbacks = 0;
  float peak = 0;
};
std::expected<ProbeReading, Error> run_audio_probe(const ProbeSettings& settings, parly::recording::AudioHost& host);
// The audio checks (7 to 10) of a probe's outcome; settings already valid.
std::vector<DoctorCheck> audio_checks(const ProbeSettings& settings, const std::expected<ProbeReading, Error>& reading);

// Every check in order, on the given sound server; an error only when no HTTP client can be had.
std::expected<std::vector<DoctorCheck>, Error> run_checks(parly::recording::AudioHost& host);
// The text form ("doctor: ok" or "doctor: issues found", then one line per check) and the JSON form.
std::string text_report(const std::vector<DoctorCheck>& checks);
nlohmann::ordered_json json_report(const std::vector<DoctorCheck>& checks);

std::expected<void, Error> run(bool json);

}  // namespace doctor
