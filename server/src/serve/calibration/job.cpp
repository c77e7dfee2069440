// The calibration request body, the job's admission and its end.
#include "serve/calibration/job.h"

#include <array>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "serve/calibration/identity.h"

namespace serve::calibration {
namespace {

using nlohmann::json;

// Takes a calibration job from request body to recorded end. The body is read through one member
// table into a CalibrateLiveRequest, whose options() turns it into run options. try_mark_running
// claims the shared status, load_job_fixture and calibrate_on_backend do the work, and
// JobCompletion writes the end through record_job_outcome. The status object is the state shared
// between admission and completion, and both change it only inside its update() callback.
enum class MemberKind { rtf, duration, flag };

// Ties a position to the two accepted spellings and the kind of value. take() finds the request
// field partly by that position, so a row can't be moved on its own.
struct Member {
  const char* camel;
  const char* snake;
  MemberKind kind;
};

// Member order is also the order of the six-element array form.
constexpr std::array<Member, 6> kMembers = {{
    {"fastLiveRtf", "fast_live_rtf", MemberKind::rtf},
    {"steadyLiveRtf", "steady_live_rtf", MemberKind::rtf},
    {"stableLiveRtf", "stable_live_rtf", MemberKind::rtf},
    {"safeLiveRtf", "safe_live_rtf", MemberKind::rtf},
    {"maxDurationMs", "max_duration_ms", MemberKind::duration},
    {"redactText", "redact_text", MemberKind::flag},
}};

// Words for error messages. The JSON parser stores non-negative integers as unsigned, so in a
// parsed body the signed type appears only for values below zero.
const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a fraction";
    case json::value_t::number_integer:
      return "a negative integer";
    case json::value_t::number_unsigned:
      return "an integer";
    default:
      return "an unsupported value";
  }
}

// Stores one member's value (null leaves it absent); the error names what was wrong.
std::optional<std::string> take(CalibrateLiveRequest& request, std::size_t index, const json& value,
                                std::string_view name) {
  if (value.is_null()) return std::nullopt;
  switch (kMembers[index].kind) {
    case MemberKind::rtf: {
      // Integers pass too, so 1 is stored as 1.0.
      if (!value.is_number()) return fmt::format("`{}` must be a number, got {}", name, type_name(value));
      // Indexed by table position: the four rtf rows must stay first in kMembers and in this
      // order. Index 2, for example, is `stableLiveRtf` and lands in stable_live_rtf. An rtf row
      // at index 4 or beyond would read past the array.
      std::optional<double>* slots[] = {&request.fast_live_rtf, &request.steady_live_rtf, &request.stable_live_rtf,
                                        &request.safe_live_rtf};
      *slots[index] = value.get<double>();
      return std::nullopt;
    }
    case MemberKind::duration:
      // Accepts only numbers written as non-negative integers: 5000 passes, 5000.0 is refused as a
      // fraction and -5 as a negative integer.
      if (!value.is_number_unsigned()) {
        return fmt::format("`{}` must be a non-negative integer, got {}", name, type_name(value));
      }
      request.max_duration_ms = value.get<std::uint64_t>();
      return std::nullopt;
    case MemberKind::flag:
      if (!value.is_boolean()) return fmt::format("`{}` must be true or false, got {}", name, type_name(value));
      request.redact_text = value.get<bool>();
      return std::nullopt;
  }
  return std::nullopt;
}

std::string chain_text(const Error& error) {
  return error.chain();
}

}  // namespace

std::expected<LiveCalibrationOptions, Error> CalibrateLiveRequest::options() const {
  return LiveCalibrationOptions::from_values(fast_live_rtf, steady_live_rtf, stable_live_rtf, safe_live_rtf,
                                             max_duration_ms, redact_text);
}

namespace {

std::expected<CalibrateLiveRequest, std::string> read_calibrate_live_request(std::string_view body) {
  CalibrateLiveRequest request;
  // Only a body of zero bytes takes this shortcut; one holding just spaces goes to the parser.
  if (body.empty()) return request;
  auto parsed = parly::common::parse_json_strict(body);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  const json& doc = *parsed;

  if (doc.is_array()) {
    // The length must match exactly, so a value to be left out is sent as null, as in [null, null,
    // null, null, 60000, true].
    if (doc.size() != kMembers.size()) {
      return std::unexpected(fmt::format("expected an array of {} values, got {}", kMembers.size(), doc.size()));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (auto wrong = take(request, i, doc[i], kMembers[i].camel)) return std::unexpected(std::move(*wrong));
    }
    return request;
  }
  if (!doc.is_object()) {
    return std::unexpected(
        fmt::format("expected an object or an array of {} values, got {}", kMembers.size(), type_name(doc)));
  }
  // Walks the table, not the document, which is why unknown members go unnoticed.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const auto camel = doc.find(kMembers[i].camel);
    const auto snake = doc.find(kMembers[i].snake);
    // Presence counts, not value: both spellings together are refused even when one of them is
    // null.
    if (camel != doc.end() && snake != doc.end()) {
      return std::unexpected(fmt::format("duplicate field `{}`", kMembers[i].camel));
    }
    if (camel != doc.end()) {
      if (auto wrong = take(request, i, *camel, kMembers[i].camel)) return std::unexpected(std::move(*wrong));
    } else if (snake != doc.end()) {
      // Passes the spelling the client used, so the message names a member that is really in the
      // body.
      if (auto wrong = take(request, i, *snake, kMembers[i].snake)) return std::unexpected(std::move(*wrong));
    }
  }
  return request;
}

}  // namespace

std::expected<CalibrateLiveRequest, Error> parse_calibrate_live_request(std::string_view body) {
  auto request = read_calibrate_live_request(body);
  if (!request) return std::unexpected(Error(std::move(request.error()), parly::common::ErrorKind::invalid_input));
  return std::move(*request);
}

// The test and the change sit in one callback so that two requests arriving together can't both
// see an idle status and both be admitted.
bool try_mark_running(LiveCalibrationState& state, std::uint64_t now_unix_ms) {
  bool admitted = false;
  const bool usable = state.update([&](LiveCalibrationStatus& status) {
    if (status.state == "running") return;
    // Starting from a fresh status clears the previous job's result, error and finish time.
    status = LiveCalibrationStatus{};
    status.state = "running";
    status.started_unix_ms = now_unix_ms;
    admitted = true;
  });
  // Both are needed: `usable` is false when update() refused the record, `admitted` is false when
  // another job was running.
  return usable && admitted;
}

void record_job_outcome(LiveCalibrationState& state, const std::expected<LiveCalibrationResult, Error>& outcome,
                        std::uint64_t now_unix_ms) {
  // A poisoned record stays as it is: update() refuses it.
  (void)state.update([&](LiveCalibrationStatus& status) {
    status.finished_unix_ms = now_unix_ms;
    // A value here only means that the run returned a result. That result can still have `ok`
    // false, in which case it is kept beside its error; the other branch has no result to keep.
    if (outcome) {
      status.state = outcome->ok ? "succeeded" : "failed";
      status.result = *outcome;
      status.error = outcome->error;
    } else {
      status.state = "failed";
      status.result.reset();
      status.error = chain_text(outcome.error());
    }
  });
}

std::expected<CalibrationFixture, Error> load_job_fixture(
    const std::function<std::optional<std::filesystem::path>()>& locate) {
  // An empty `locate` counts as finding nothing; calling an empty std::function would throw.
  const auto path = locate ? locate() : std::nullopt;
  if (!path) return std::unexpected(Error(kMissingBundledFixture));
  return load_calibration_fixture(*path);
}

// The identity is taken before the run starts, so it describes the model files as they stood then.
LiveCalibrationResult calibrate_on_backend(RealtimeBackend& backend, const CalibrationFixture& fixture,
                                           const LiveCalibrationOptions& options, std::string_view model_id,
                                           const ModelArtifacts& artifacts, const RunEnvironment& env) {
  const LiveCalibrationIdentity identity = LiveCalibrationIdentity::for_artifacts(backend.name(), model_id, artifacts);
  return run_live_calibration_with_backend(backend, fixture, options, identity, env);
}

JobCompletion::~JobCompletion() {
  // Empty after finish() and in a moved-from object, so passing the completion along doesn't end
  // the job early.
  if (!state_) return;
  try {
    record_job_outcome(*state_, std::unexpected(Error(kJobDidNotRun)), unix_ms_now());
  } catch (...) {
    // A destructor has nowhere to send a failure; the record is poisoned by now anyway.
  }
}

void JobCompletion::finish(const std::expected<LiveCalibrationResult, Error>& outcome) {
  if (!state_) return;
  // Ownership leaves the member before anything is written, so a second finish() or the destructor
  // finds it empty, even if recording throws. The local pointer keeps the status alive during the
  // write.
  const auto state = std::move(state_);
  state_.reset();
  record_job_outcome(*state, outcome, unix_ms_now());
}

}  // namespace serve::calibration
