// JSON forms of the calibration records. Member order here is the wire order of the compact and
// pretty forms; the sorted form is derived from it, so both always carry the same members.
#include "serve/calibration/records.h"

#include <chrono>

namespace serve::calibration {
namespace {

using ojson = nlohmann::ordered_json;

// Writes each record as insertion-ordered JSON and, on request, rebuilds that tree with sorted
// keys. The larger records call the writers of the records they hold, so a nested budget or
// candidate looks the same wherever it appears. Three small helpers settle how absent values and
// lists are written: null for an empty optional, an array for a vector. Because keys are kept in
// the order they are first assigned, moving an assignment changes the output.
template <typename T>
ojson or_null(const std::optional<T>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// Needed beside or_null because a record has to go through its own to_ordered_json overload, which
// is picked by the type T.
template <typename T>
ojson record_or_null(const std::optional<T>& value) {
  return value ? to_ordered_json(*value) : ojson(nullptr);
}

template <typename T>
ojson array_of(const std::vector<T>& values) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null, which a
  // default-built value would give.
  ojson out = ojson::array();
  for (const auto& v : values) out.push_back(to_ordered_json(v));
  return out;
}

}  // namespace

// All sixteen keys are written on every call. The quantization bits, the group size and the result
// tier are the ones that can be null.
ojson to_ordered_json(const LiveCalibrationMetadata& v) {
  ojson o = ojson::object();
  o["schema"] = v.schema;
  o["engine"] = v.engine;
  o["engineBuildId"] = v.engine_build_id;
  o["modelHash"] = v.model_hash;
  o["modelTier"] = v.model_tier;
  o["quantizationMode"] = v.quantization_mode;
  o["quantizationBits"] = or_null(v.quantization_bits);
  o["quantizationGroupSize"] = or_null(v.quantization_group_size);
  o["hardwareKey"] = v.hardware_key;
  o["fixtureHash"] = v.fixture_hash;
  o["fastLiveRtf"] = v.fast_live_rtf;
  o["steadyLiveRtf"] = v.steady_live_rtf;
  o["stableLiveRtf"] = v.stable_live_rtf;
  o["safeLiveRtf"] = v.safe_live_rtf;
  o["resultTier"] = or_null(v.result_tier);
  o["lastValidatedAtUnixMs"] = v.last_validated_at_unix_ms;
  return o;
}

// The two expectations are independent optionals, so one can be null while the other has a value.
ojson to_ordered_json(const CalibrationFixtureSummary& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["sampleRateHz"] = v.sample_rate_hz;
  o["channels"] = v.channels;
  o["durationMs"] = v.duration_ms;
  o["audioSha256"] = v.audio_sha256;
  o["expectedFinalChars"] = or_null(v.expected_final_chars);
  o["expectedFinalSha256"] = or_null(v.expected_final_sha256);
  return o;
}

ojson to_ordered_json(const CalibrationBudget& v) {
  ojson o = ojson::object();
  o["label"] = v.label;
  o["liveRtf"] = v.live_rtf;
  return o;
}

ojson to_ordered_json(const CalibrationCandidate& v) {
  ojson o = ojson::object();
  o["commitMs"] = v.commit_ms;
  o["partialEveryNCommits"] = v.partial_every_n_commits;
  o["minFeedTokens"] = v.min_feed_tokens;
  o["transcriptionDelayMs"] = v.transcription_delay_ms;
  return o;
}

// The four cadence settings are written flat beside the pace's figures, while a measurement nests
// them under "candidate". A new cadence setting therefore has to be added both here and in the
// candidate writer.
ojson to_ordered_json(const CalibrationPace& v) {
  ojson o = ojson::object();
  o["commitMs"] = v.commit_ms;
  o["partialEveryNCommits"] = v.partial_every_n_commits;
  o["minFeedTokens"] = v.min_feed_tokens;
  o["transcriptionDelayMs"] = v.transcription_delay_ms;
  o["liveRtf"] = v.live_rtf;
  o["budgetLabel"] = v.budget_label;
  o["budgetLiveRtf"] = v.budget_live_rtf;
  return o;
}

// The three paces are plain members, so none can be null on its own; a result without paces writes
// null for the whole object.
ojson to_ordered_json(const CalibrationPaces& v) {
  ojson o = ojson::object();
  o["blitz"] = to_ordered_json(v.blitz);
  o["quick"] = to_ordered_json(v.quick);
  o["moderate"] = to_ordered_json(v.moderate);
  return o;
}

ojson to_ordered_json(const CalibrationMeasurement& v) {
  ojson o = ojson::object();
  o["candidate"] = to_ordered_json(v.candidate);
  o["budgetLabel"] = v.budget_label;
  o["budgetLiveRtf"] = v.budget_live_rtf;
  o["audioMs"] = v.audio_ms;
  o["deadlineMs"] = v.deadline_ms;
  o["wallMs"] = v.wall_ms;
  o["engineMs"] = or_null(v.engine_ms);
  o["liveRtf"] = or_null(v.live_rtf);
  o["transcriptChars"] = v.transcript_chars;
  o["transcriptSha256"] = v.transcript_sha256;
  // A reader must test for the key itself, not for null. When present it sits between
  // transcriptSha256 and qualityOk, since the key takes its place at this assignment.
  if (v.transcript_text) o["transcriptText"] = *v.transcript_text;
  o["qualityOk"] = v.quality_ok;
  o["timedOut"] = v.timed_out;
  o["error"] = or_null(v.error);
  return o;
}

ojson to_ordered_json(const LiveCalibrationResult& v) {
  ojson o = ojson::object();
  o["ok"] = v.ok;
  o["mode"] = v.mode;
  o["metadata"] = to_ordered_json(v.metadata);
  o["fixture"] = to_ordered_json(v.fixture);
  o["budgets"] = array_of(v.budgets);
  o["selectedBudget"] = record_or_null(v.selected_budget);
  o["paces"] = record_or_null(v.paces);
  o["measurements"] = array_of(v.measurements);
  o["durationMs"] = v.duration_ms;
  o["error"] = or_null(v.error);
  return o;
}

// The nested result carries its own "error", separate from the status-level one written last.
ojson to_ordered_json(const LiveCalibrationStatus& v) {
  ojson o = ojson::object();
  o["state"] = v.state;
  o["startedUnixMs"] = or_null(v.started_unix_ms);
  o["finishedUnixMs"] = or_null(v.finished_unix_ms);
  o["result"] = record_or_null(v.result);
  o["error"] = or_null(v.error);
  return o;
}

// nlohmann::json keeps object members in a sorted map, so inserting them is what sorts them.
// Arrays keep their element order while the objects inside are sorted: {"b":1,"a":[{"d":2,"c":3}]}
// becomes {"a":[{"c":3,"d":2}],"b":1}.
nlohmann::json sorted_json(const ojson& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = sorted_json(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(sorted_json(element));
    return out;
  }
  // Scalars keep their exact kind (unsigned, signed, float): the round trip goes through the
  // parser's own scalar types rather than through text.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    // Kept apart from the signed case so that values above the signed 64-bit maximum survive.
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    // Objects and arrays have returned above, so what is left is binary or discarded values, which
    // the writers here do not produce.
    default:
      return nlohmann::json::parse(value.dump());
  }
}

// Uses the system clock because the value is a calendar time. That clock can be set back, so
// differences between two readings are not a sound way to measure a duration.
std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace serve::calibration
