// Decoding the client's stream lines and replies: the strict reader (a key given twice fails),
// snake_case keys converted before they are matched, and a field reached by two keys of one object
// ("recording_id" and "recordingId") refused like a repeated key.
#include "parly_app/live_insert/stream_records.h"

#include <limits>
#include <map>
#include <set>

#include "common/ascii.h"
#include "common/strict_json.h"

namespace parly::app {
namespace {

using Json = nlohmann::json;

// One object's members under their converted names.
class ConvertedObject {
 public:
  explicit ConvertedObject(const Json& object) {
    for (const auto& [key, value] : object.items()) {
      auto name = convertFromSnakeCase(key);
      if (!members_.emplace(name, &value).second) collided_.insert(std::move(name));
    }
  }

  // The value of a field: nullptr when absent or null. `ok` turns false when two keys reach it.
  const Json* field(const std::string& name, bool& ok) const {
    if (collided_.contains(name)) {
      ok = false;
      return nullptr;
    }
    const auto it = members_.find(name);
    if (it == members_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }

  // The members as a plain object (only names reached by one key), for nested records decoded by
  // their own reader; `ok` turns false when two keys reach one of `names`.
  Json plain(std::initializer_list<const char*> names, bool& ok) const {
    for (const char* name : names) {
      if (collided_.contains(name)) ok = false;
    }
    Json out = Json::object();
    for (const auto& [name, value] : members_) {
      if (!collided_.contains(name)) out[name] = *value;
    }
    return out;
  }

 private:
  std::map<std::string, const Json*> members_;
  std::set<std::string> collided_;
};

// Reads fields into a record; the first mismatch clears `ok` and later reads change nothing that
// matters, since the record is then dropped.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}
  bool ok = true;

  void read(const char* name, std::optional<std::string>& out) {
    if (const Json* v = object_.field(name, ok)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        ok = false;
      }
    }
  }
  void read(const char* name, std::optional<bool>& out) {
    if (const Json* v = object_.field(name, ok)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        ok = false;
      }
    }
  }
  void read(const char* name, std::optional<std::uint64_t>& out) {
    if (const Json* v = object_.field(name, ok)) {
      if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
      } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v->get<std::int64_t>());
      } else {
        ok = false;
      }
    }
  }
  void read(const char* name, std::optional<std::int64_t>& out) {
    if (const Json* v = object_.field(name, ok)) {
      if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out = static_cast<std::int64_t>(u);
        } else {
          ok = false;
        }
      } else if (v->is_number_integer()) {
        out = v->get<std::int64_t>();
      } else {
        ok = false;
      }
    }
  }
  void read(const char* name, std::optional<double>& out) {
    if (const Json* v = object_.field(name, ok)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        ok = false;
      }
    }
  }
  void read(const char* name, std::optional<LiveInsertDebugInfo>& out);
  void read(const char* name, std::optional<MicHealthStatus>& out) {
    if (const Json* v = object_.field(name, ok)) {
      if (!v->is_object()) {
        ok = false;
        return;
      }
      const ConvertedObject nested(*v);
      const Json plain =
          nested.plain({"state", "durationMs", "activeRmsDbfs", "peakDbfs", "silenceRatio", "clippingRatio"}, ok);
      auto status = MicHealthStatus::fromJson(plain);
      if (status) {
        out = *status;
      } else {
        ok = false;
      }
    }
  }
  // Required: present, not null, of its type.
  template <class T>
  void require(const char* name, T& out) {
    std::optional<T> value;
    read(name, value);
    if (value) {
      out = *value;
    } else {
      ok = false;
    }
  }

 private:
  ConvertedObject object_;
};

std::optional<LiveInsertDebugInfo> decodeDebug(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  FieldReader r(object);
  LiveInsertDebugInfo d;
  r.read("chunksCaptured", d.chunksCaptured);
  r.read("chunksSent", d.chunksSent);
  r.read("commitsSent", d.commitsSent);
  r.read("pendingCommits", d.pendingCommits);
  r.read("eventsReceived", d.eventsReceived);
  r.read("errorsReceived", d.errorsReceived);
  r.read("lastEventType", d.lastEventType);
  r.read("captureElapsedMs", d.captureElapsedMs);
  r.read("sentAudioMs", d.sentAudioMs);
  r.read("audioSampleRateHz", d.audioSampleRateHz);
  r.read("captureAudioRealtimeRatio", d.captureAudioRealtimeRatio);
  r.read("websocketSendMs", d.websocketSendMs);
  r.read("maxWebsocketSendMs", d.maxWebsocketSendMs);
  r.read("audioQueueDepth", d.audioQueueDepth);
  r.read("maxAudioQueueDepth", d.maxAudioQueueDepth);
  r.read("daemonConfigLoadMs", d.daemonConfigLoadMs);
  r.read("wsRequestBuildMs", d.wsRequestBuildMs);
  r.read("wsConnectMs", d.wsConnectMs);
  r.read("wsSessionUpdateMs", d.wsSessionUpdateMs);
  r.read("realtimeWorkerReadyMs", d.realtimeWorkerReadyMs);
  r.read("recorderStartMs", d.recorderStartMs);
  r.read("firstAudioCallbackMs", d.firstAudioCallbackMs);
  r.read("firstAudioSendMs", d.firstAudioSendMs);
  r.read("firstNonSilentAudioMs", d.firstNonSilentAudioMs);
  r.read("firstNonSilentAudioOffsetMs", d.firstNonSilentAudioOffsetMs);
  r.read("inputPauseAudioBarrierMs", d.inputPauseAudioBarrierMs);
  r.read("inputPauseFlushAckMs", d.inputPauseFlushAckMs);
  r.read("inputPauseTotalMs", d.inputPauseTotalMs);
  r.read("inputPauseTailDrainedSamples", d.inputPauseTailDrainedSamples);
  r.read("inputPauseMirrorDiscardedSamples", d.inputPauseMirrorDiscardedSamples);
  r.read("inputPauseBoundaryResetApplied", d.inputPauseBoundaryResetApplied);
  r.read("inputPauseRightPadSamples", d.inputPauseRightPadSamples);
  r.read("inputPauseBoundaryDroppedJobs", d.inputPauseBoundaryDroppedJobs);
  r.read("inputPauseBoundaryResetReason", d.inputPauseBoundaryResetReason);
  r.read("inputState", d.inputState);
  if (!r.ok) return std::nullopt;
  return d;
}

void FieldReader::read(const char* name, std::optional<LiveInsertDebugInfo>& out) {
  if (const Json* v = object_.field(name, ok)) {
    out = decodeDebug(*v);
    if (!out) ok = false;
  }
}

// The top-level object of a text, or nothing.
std::optional<Json> parseObject(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = common::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string convertFromSnakeCase(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return std::string(key);
  std::string out;
  out.reserve(key.size());
  bool first = true;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('_', start), key.size());
    const std::string_view word = key.substr(start, end - start);
    if (!word.empty()) {
      if (first) {
        out.append(word);
        first = false;
      } else {
        out.push_back(asciiUpper(word.front()));
        out.append(common::ascii_lower(word.substr(1)));
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<LiveInsertStreamEvent> decodeStreamEvent(std::string_view line) {
  const auto object = parseObject(line);
  if (!object) return std::nullopt;
  FieldReader r(*object);
  LiveInsertStreamEvent e;
  r.require("type", e.type);
  r.read("seq", e.seq);
  r.read("atMs", e.atMs);
  r.read("recordingId", e.recordingId);
  r.read("pid", e.pid);
  r.read("message", e.message);
  r.read("name", e.name);
  r.read("value", e.value);
  r.read("text", e.text);
  r.read("delta", e.delta);
  r.read("elapsedMs", e.elapsedMs);
  r.read("durationMs", e.durationMs);
  r.read("stopReason", e.stopReason);
  r.read("error", e.error);
  r.read("debug", e.debug);
  r.read("cliStatusMs", e.cliStatusMs);
  r.read("uiSocketConnectMs", e.uiSocketConnectMs);
  r.read("startCommandRoundTripMs", e.startCommandRoundTripMs);
  r.read("captureElapsedMs", e.captureElapsedMs);
  r.read("sentAudioMs", e.sentAudioMs);
  r.read("audioSampleRateHz", e.audioSampleRateHz);
  r.read("captureAudioRealtimeRatio", e.captureAudioRealtimeRatio);
  r.read("websocketSendMs", e.websocketSendMs);
  r.read("maxWebsocketSendMs", e.maxWebsocketSendMs);
  r.read("audioQueueDepth", e.audioQueueDepth);
  r.read("maxAudioQueueDepth", e.maxAudioQueueDepth);
  r.read("daemonConfigLoadMs", e.daemonConfigLoadMs);
  r.read("wsRequestBuildMs", e.wsRequestBuildMs);
  r.read("wsConnectMs", e.wsConnectMs);
  r.read("wsSessionUpdateMs", e.wsSessionUpdateMs);
  r.read("realtimeWorkerReadyMs", e.realtimeWorkerReadyMs);
  r.read("recorderStartMs", e.recorderStartMs);
  r.read("firstAudioCallbackMs", e.firstAudioCallbackMs);
  r.read("firstAudioSendMs", e.firstAudioSendMs);
  r.read("firstNonSilentAudioMs", e.firstNonSilentAudioMs);
  r.read("firstNonSilentAudioOffsetMs", e.firstNonSilentAudioOffsetMs);
  r.read("inputPauseTailDrainedSamples", e.inputPauseTailDrainedSamples);
  r.read("inputPauseMirrorDiscardedSamples", e.inputPauseMirrorDiscardedSamples);
  r.read("inputPauseBoundaryResetApplied", e.inputPauseBoundaryResetApplied);
  r.read("inputPauseRightPadSamples", e.inputPauseRightPadSamples);
  r.read("inputPauseBoundaryDroppedJobs", e.inputPauseBoundaryDroppedJobs);
  r.read("inputPauseBoundaryResetReason", e.inputPauseBoundaryResetReason);
  r.read("commitIndex", e.commitIndex);
  r.read("pendingCommits", e.pendingCommits);
  r.read("chunksCaptured", e.chunksCaptured);
  r.read("chunksSent", e.chunksSent);
  r.read("commitsSent", e.commitsSent);
  r.read("eventsReceived", e.eventsReceived);
  r.read("micHealth", e.micHealth);
  if (!r.ok) return std::nullopt;
  return e;
}

std::optional<LiveInsertDaemonResponse> decodeDaemonResponse(std::string_view output) {
  const auto object = parseObject(output);
  if (!object) return std::nullopt;
  FieldReader r(*object);
  LiveInsertDaemonResponse reply;
  r.require("ok", reply.ok);
  r.require("recording", reply.recording);
  r.read("message", reply.message);
  r.read("transcript", reply.transcript);
  r.read("transcriptPreview", reply.transcriptPreview);
  r.read("transcriptUpdatedAtMs", reply.transcriptUpdatedAtMs);
  r.read("durationMs", reply.durationMs);
  r.read("debug", reply.debug);
  r.read("micHealth", reply.micHealth);
  r.read("error", reply.error);
  if (!r.ok) return std::nullopt;
  return reply;
}

}  // namespace parly::app
