// Handlers of the /v1 routes that answer from the server state alone. Every body is a generic
// JSON value (keys sorted at every level) written compactly.
#include "serve/routes.h"

#include <boost/asio/ip/address.hpp>
#include <cmath>

#include "common/ascii.h"
#include "common/utf8.h"
#include "serve/calibration/identity.h"
#include "serve/calibration/records.h"
#include "serve/calibration/status.h"
#include "serve/paths.h"

namespace serve::routes {
namespace {

using nlohmann::json;

using parly::common::ascii_iequals;

// Time depends on the key's length only, never on where the bytes differ.
bool constant_time_equal(std::string_view given, std::string_view key) {
  volatile unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(key[i])));
  }
  return diff == 0;
}

// Text that is not valid UTF-8 (a model name, say) is written with replacement characters rather
// than failing the reply.
Reply json_reply(unsigned status, const json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return reply;
}

template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json float_or_null(const std::optional<float>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return static_cast<double>(*value);
}

json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? json(path_text(*path)) : json(nullptr);
}

json config_summary_json(const ModelConfigSummary& s) {
  json o = json::object();
  o["decoderSlidingWindow"] = or_null(s.decoder_sliding_window);
  o["defaultDelayTokens"] = or_null(s.default_delay_tokens);
  o["dim"] = or_null(s.dim);
  o["downsampleFactor"] = or_null(s.downsample_factor);
  o["encoderRopeTheta"] = float_or_null(s.encoder_rope_theta);
  o["encoderSlidingWindow"] = or_null(s.encoder_sliding_window);
  o["headDim"] = or_null(s.head_dim);
  o["hiddenDim"] = or_null(s.hidden_dim);
  o["melBins"] = or_null(s.mel_bins);
  o["nHeads"] = or_null(s.n_heads);
  o["nKvHeads"] = or_null(s.n_kv_heads);
  o["nLayers"] = or_null(s.n_layers);
  o["quantizationBits"] = or_null(s.quantization_bits);
  o["quantizationGroupSize"] = or_null(s.quantization_group_size);
  o["quantizationMode"] = or_null(s.quantization_mode);
  o["ropeTheta"] = float_or_null(s.rope_theta);
  o["sourceFile"] = s.source_file;
  o["vocabSize"] = or_null(s.vocab_size);
  return o;
}

// The folder's issues, with a conversion under way (or failed) first, in place of the advice to
// convert the release.
std::vector<std::string> setup_issues_now(const ModelArtifacts& a, const std::optional<std::string>& preparing) {
  std::vector<std::string> issues = a.setup_issues();
  if (!preparing) return issues;
  std::erase(issues, std::string(kNeedsConversionIssue));
  issues.insert(issues.begin(), *preparing);
  return issues;
}

json artifacts_json(const ModelArtifacts& a, const std::optional<std::string>& preparing) {
  json o = json::object();
  o["configExists"] = a.config_exists;
  o["configSummary"] = a.config_summary ? config_summary_json(*a.config_summary) : json(nullptr);
  o["consolidatedFormatHint"] = hint_name(a.consolidated_format_hint);
  o["consolidatedSampleKeys"] = a.consolidated_sample_keys;
  o["consolidatedTensors"] = a.consolidated_tensors;
  o["consolidatedWeightsExists"] = a.consolidated_weights_exists;
  o["expectedWeightFormatHint"] = hint_name(a.expected_format_hint());
  o["hasMinimumInferenceArtifacts"] = a.minimum_artifacts_present();
  o["indexedFormatHint"] = hint_name(a.indexed_format_hint);
  o["indexedSampleKeys"] = a.indexed_sample_keys;
  o["indexedTensors"] = a.indexed_tensors;
  o["inferenceReadiness"] = a.inference_readiness();
  o["modelDir"] = path_or_null(a.model_dir);
  o["paramsExists"] = a.params_exists;
  o["preferredWeightFormatHint"] = hint_name(a.actual_format_hint());
  o["setupIssues"] = setup_issues_now(a, preparing);
  o["shardedIndexExists"] = a.sharded_index_exists;
  o["shardedWeightFilenames"] = a.sharded_weight_filenames;
  o["shardedWeightFiles"] = a.sharded_weight_files;
  o["tekkenPath"] = path_or_null(a.tekken_path);
  o["weightsSource"] = a.weights_source();
  return o;
}

}  // namespace

std::optional<std::string_view> RequestHeaders::first(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (ascii_iequals(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> RequestHeaders::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : fields) {
    if (ascii_iequals(field, name)) out.emplace_back(value);
  }
  return out;
}

bool is_authorized(const std::optional<std::string>& api_key, const RequestHeaders& headers) {
  if (!api_key) return true;
  const auto value = headers.first("authorization");
  if (!value || value->empty()) return false;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 9 && (byte < 32 || byte > 126)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!value->starts_with(kScheme)) return false;
  return constant_time_equal(value->substr(kScheme.size()), *api_key);
}

Reply error_response(unsigned status, std::string_view message, std::string_view type) {
  json body = {{"error", {{"message", message}, {"type", type}}}};
  return json_reply(status, body);
}

Reply unauthorized_response() {
  return error_response(401, "unauthorized", "auth_error");
}

bool is_loopback_origin(std::string_view origin) {
  // An origin is exactly scheme "://" host [":" port]; anything else (a path, user info, "null")
  // is not a loopback page. Parsed by hand: a general URL parser is more lenient than wanted here.
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  for (std::size_t i = 0; i < separator; ++i) {
    const char c = origin[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return false;
  }
  std::string_view authority = origin.substr(separator + 3);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (host.empty()) return false;
  boost::system::error_code ec;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec && v6.is_loopback();
  }
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return v4.is_loopback();
  return ascii_iequals(host, "localhost");
}

bool origin_allowed(const RequestHeaders& headers) {
  for (const std::string_view origin : headers.all("origin")) {
    if (!is_loopback_origin(origin)) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (ascii_iequals(name, "localhost") || name == "[::1]") return true;
  // Any IPv4 loopback literal (127.0.0.0/8), as a server started on 127.0.0.2 is named.
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec && v4.is_loopback();
}

bool host_allowed(const RequestHeaders& headers) {
  // Browsers always send Host; a request without one is no page's.
  for (const std::string_view host : headers.all("host")) {
    if (!is_loopback_host(host)) return false;
  }
  return true;
}

Reply forbidden_host_response() {
  return error_response(403, "requests must name a loopback host (localhost, 127.0.0.0/8 or [::1])", "forbidden");
}

Reply forbidden_origin_response() {
  return error_response(403, "cross-origin requests from non-loopback pages are not allowed", "forbidden");
}

std::optional<std::string> backend_broken(const AppState& state) {
  return state.backend ? state.backend->broken_reason() : std::nullopt;
}

std::optional<std::string> model_not_ready(const AppState& state) {
  if (state.preparation) {
    if (auto issue = state.preparation->issue()) return issue;
  }
  return state.unrunnable_model;
}

namespace {

// The preparation's progress while it is not over, for health and status.
std::optional<PreparationSnapshot> preparing(const AppState& state) {
  if (!state.preparation) return std::nullopt;
  auto snapshot = state.preparation->snapshot();
  if (snapshot.phase == PreparationPhase::ready) return std::nullopt;
  return snapshot;
}

}  // namespace

json health_body(const AppState& state) {
  json o = json::object();
  const auto broken = backend_broken(state);
  const auto preparation = preparing(state);
  const auto issue = preparation ? preparation_issue(*preparation) : std::nullopt;
  o["artifacts"] = artifacts_json(state.artifacts, issue);
  o["backend"] = state.backend_name;
  if (broken) o["backendError"] = *broken;
  o["model"] = state.model;
  if (preparation) o["modelPreparation"] = preparation_json(*preparation);
  o["ok"] = !broken;
  o["service"] = kServiceName;
  o["transcriptionDelayMs"] = state.transcription_delay_ms;
  return o;
}

json version_body() {
  return {{"builtAt", kBuiltAt}, {"parlyServeVersion", kServeVersion}, {"version", kServeVersion}};
}

json models_body(const AppState& state) {
  const ModelArtifacts& a = state.artifacts;
  json metadata = {
      {"artifactsReady", a.inference_readiness() == "artifacts_ready"},
      {"expectedWeightFormatHint", hint_name(a.expected_format_hint())},
      {"inferenceReadiness", a.inference_readiness()},
      {"weightFormatHint", hint_name(a.actual_format_hint())},
      {"weightsSource", a.weights_source()},
  };
  json model = {{"id", state.model}, {"metadata", metadata}, {"object", "model"}, {"owned_by", kServiceName}};
  return {{"data", json::array({model})}, {"object", "list"}};
}

json status_body(const AppState& state) {
  const std::string_view readiness = state.artifacts.inference_readiness();
  const auto broken = backend_broken(state);
  const auto preparation = preparing(state);
  const auto issue = preparation ? preparation_issue(*preparation) : std::nullopt;
  const bool loaded = readiness == "artifacts_ready" && !broken && !preparation;
  const bool converting = preparation && preparation->phase != PreparationPhase::failed;
  const auto identity =
      calibration::LiveCalibrationIdentity::for_artifacts(state.backend_name, state.model, state.artifacts);
  const calibration::LiveCalibrationStatus status =
      state.calibration ? state.calibration->status() : calibration::LiveCalibrationStatus{};
  json o = json::object();
  o["backend"] = state.backend_name;
  if (broken) o["backendError"] = *broken;
  o["builtAt"] = kBuiltAt;
  o["calibration"] = calibration::sorted_json(calibration::to_ordered_json(status));
  o["calibrationIdentity"] = calibration::current_identity_json(identity);
  o["cpuTarget"] = state.backend_facts.cpu_target ? json(*state.backend_facts.cpu_target) : json(nullptr);
  o["inferenceReadiness"] = readiness;
  o["kernelInstructionSet"] =
      state.backend_facts.kernel_instruction_set ? json(*state.backend_facts.kernel_instruction_set) : json(nullptr);
  o["mode"] = to_string(state.mode);
  o["model"] = state.model;
  o["modelLoaded"] = loaded;
  if (preparation) o["modelPreparation"] = preparation_json(*preparation);
  o["parlyServeVersion"] = kServeVersion;
  o["port"] = state.port;
  o["service"] = kServiceName;
  o["setupIssues"] = setup_issues_now(state.artifacts, issue);
  o["state"] = broken ? "backend_failed" : loaded ? "ready" : converting ? "converting_model" : "setup_required";
  o["transcriptionDelayMs"] = state.transcription_delay_ms;
  o["version"] = kServeVersion;
  return o;
}

Reply health_handler(const AppState& state, const RequestHeaders& headers) {
  if (!is_authorized(state, headers)) return json_reply(401, json{{"error", "unauthorized"}, {"ok", false}});
  return json_reply(200, health_body(state));
}

Reply status_handler(const AppState& state, const RequestHeaders& headers) {
  if (!is_authorized(state, headers)) return unauthorized_response();
  return json_reply(200, status_body(state));
}

Reply version_handler(const AppState& state, const RequestHeaders& headers) {
  if (!is_authorized(state, headers)) return unauthorized_response();
  return json_reply(200, version_body());
}

Reply models_handler(const AppState& state, const RequestHeaders& headers) {
  if (!is_authorized(state, headers)) return unauthorized_response();
  return json_reply(200, models_body(state));
}

Reply unavailable_handler(const AppState& state, const RequestHeaders& headers, std::string_view what) {
  if (!is_authorized(state, headers)) return unauthorized_response();
  return error_response(503, std::string(what) + " is not available in this build yet", "service_unavailable");
}

}  // namespace serve::routes
