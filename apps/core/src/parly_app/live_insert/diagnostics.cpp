// Summaries, log forms and redaction for the live-insert log.
#include "parly_app/live_insert/diagnostics.h"

#include <QChar>
#include <QList>
#include <QString>
#include <QTextBoundaryFinder>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/ascii.h"
#include "parly_app/shell/app_build_info.h"

namespace parly::app {
namespace {

// Counted in grapheme clusters, not in bytes or UTF-16 units, so a text at the limit can take far
// more than 300 bytes in the log.
constexpr qsizetype kLogTextLimit = 300;

// The size is passed along because a view need not end in a zero byte. Bytes that are not valid
// UTF-8 become replacement characters instead of an error, so the functions built on this accept
// any input.
QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Trims Unicode white space and line breaks from both ends.
QString trimmedText(std::string_view text) {
  return fromUtf8(text).trimmed();
}

// orNil keeps a missing value apart from a measured zero, while orZero prints 0 for both. Each
// also has an overload for a plain number, so the summaries below can spell the call the same way
// whether or not a record's member is optional.
template <class T>
std::string orNil(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("nil");
}
template <class T>
std::string orZero(const std::optional<T>& value) {
  return std::to_string(value.value_or(0));
}
// Members the record always carries.
std::string orNil(std::uint64_t value) {
  return std::to_string(value);
}
std::string orZero(std::uint64_t value) {
  return std::to_string(value);
}
// Needed beside orNil, which would accept an optional bool but print it as 1 or 0.
std::string boolOrNil(const std::optional<bool>& value) {
  return value ? (*value ? "true" : "false") : "nil";
}
// Three decimals, where std::to_string would give six: 0.98765 becomes "0.988". snprintf never
// writes past the buffer, so an extremely large value is cut short.
std::string ratioOrNil(const std::optional<double>& value) {
  if (!value) return "nil";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", *value);
  return buf;
}
std::string textOrNil(const std::optional<std::string>& value) {
  return value ? *value : std::string("nil");
}

// "key=value" pairs joined by single blanks.
class Pairs {
 public:
  // The blank goes in front of each pair but the first, so the line never ends in one. Pairs
  // appear in the order of the calls, and neither key nor value is escaped.
  Pairs& add(std::string_view key, const std::string& value) {
    if (!out_.empty()) out_.push_back(' ');
    out_.append(key);
    out_.push_back('=');
    out_.append(value);
    return *this;
  }
  std::string str() const { return out_; }

 private:
  std::string out_;
};

// Entries must be written as shouldRedactCommandOutputKey normalises keys, in lower case and
// without "_" or "-", or they can never match. The match is on the whole key: "text" does not
// cover "textLength". The array size has to equal the number of entries, since a spare slot would
// be an empty name that matches a key such as "" or "_".
constexpr std::array<std::string_view, 17> kTranscriptKeys{
    "delta",
    "lastdecodedtexttail",
    "lastnonemptyrawtranscript",
    "lastpreviouscandidate",
    "lastrawcandidate",
    "laststablesnapshot",
    "previouscandidate",
    "pid",
    "preview",
    "rawcandidate",
    "rawexcerpt",
    "rawtranscript",
    "stablesnapshot",
    "text",
    "textfragment",
    "transcript",
    "transcriptpreview",
};

}  // namespace

bool shouldLogVerboseLiveInsert() {
  if (AppBuildInfo::releaseChannel() == "production") return false;
  const char* value = std::getenv("PARLY_VERBOSE_LIVE_INSERT_LOG");
  // The null test must come first: building a string_view from a null pointer is undefined. The
  // comparison is exact, so "true" or "1 " leaves the switch off.
  return value != nullptr && std::string_view(value) == "1";
}

std::string trimmedForLog(std::string_view text) {
  const QString decoded = fromUtf8(text);
  QString joined;
  joined.reserve(decoded.size());
  // A blank is only remembered here and written once another visible character follows. That drops
  // trailing white space, and the isEmpty test drops leading white space: "  a \n b " becomes "a
  // b".
  bool pendingBlank = false;
  for (const QChar c : decoded) {
    if (c.isSpace()) {
      pendingBlank = !joined.isEmpty();
      continue;
    }
    if (pendingBlank) joined.push_back(QChar(' '));
    pendingBlank = false;
    joined.push_back(c);
  }
  // Cut at a user-perceived character boundary.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, joined);
  // Each step of the finder ends one character, so a letter with a combining accent counts once.
  // At the 300th, `end` moves to the position just behind it; a shorter text runs out of
  // boundaries first and keeps its full size. Counting comes after the joining, so a long run of
  // white space costs one character.
  qsizetype characters = 0;
  qsizetype end = joined.size();
  while (finder.toNextBoundary() >= 0) {
    if (++characters == kLogTextLimit) {
      end = finder.position();
      break;
    }
  }
  return joined.left(end).toStdString();
}

std::string logReasonToken(std::string_view reason) {
  const QString trimmed = trimmedText(reason);
  if (trimmed.isEmpty()) return "unknown";
  std::string out;
  // Going by code points gives an emoji one "_", where UTF-16 units would give it two.
  // Replacements are not merged: " time out: 5s " becomes "time_out__5s".
  for (const uint scalar : trimmed.toUcs4()) {
    const bool kept = (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z') ||
                      (scalar >= '0' && scalar <= '9') || scalar == '_' || scalar == '-';
    out.push_back(kept ? static_cast<char>(scalar) : '_');
  }
  return out;
}

// A missing or blank reason leaves the suffix out altogether, so "stopReason=unknown" is never
// produced here. The leading blank lets a caller append the result straight to a line.
std::string stopReasonSuffix(const std::optional<std::string>& reason) {
  if (!reason || trimmedText(*reason).isEmpty()) return "";
  return " stopReason=" + logReasonToken(*reason);
}

std::string finalDeltaSummary(const std::optional<DeltaApplicationStats>& stats) {
  // A different key from rewriteChanged, so having no figures cannot be mistaken for a rewrite
  // that changed nothing.
  if (!stats) return "rewrite=nil";
  return Pairs()
      .add("rewriteChanged", stats->changed ? "true" : "false")
      .add("previousLen", std::to_string(stats->previousLength))
      .add("newLen", std::to_string(stats->previewLength))
      .add("common", std::to_string(stats->commonPrefix))
      .add("backspaces", std::to_string(stats->backspaces))
      .add("insertedLen", std::to_string(stats->insertedLength))
      .str();
}

std::string debugSummary(const records::DaemonResponse& response) {
  if (!response.debug) return "debug=nil";
  const records::RealtimeDebugInfo& d = *response.debug;
  // The short keys "chunks", "commits" and "events" stand for chunks sent, commits sent and events
  // received; captured chunks have their own key.
  return Pairs()
      .add("chunksCaptured", orZero(d.chunks_captured))
      .add("chunks", orZero(d.chunks_sent))
      .add("commits", orZero(d.commits_sent))
      .add("pendingCommits", orNil(d.pending_commits))
      .add("events", orZero(d.events_received))
      .add("errors", orZero(d.errors_received))
      .add("lastEvent", textOrNil(d.last_event_type))
      .add("inputState", textOrNil(d.input_state))
      .add("captureElapsedMs", orNil(d.capture_elapsed_ms))
      .add("sentAudioMs", orZero(d.sent_audio_ms))
      .add("audioSampleRateHz", orNil(d.audio_sample_rate_hz))
      .add("captureAudioRealtimeRatio", ratioOrNil(d.capture_audio_realtime_ratio))
      .add("websocketSendMs", orNil(d.websocket_send_ms))
      .add("maxWebsocketSendMs", orZero(d.max_websocket_send_ms))
      .add("audioQueueDepth", orZero(d.audio_queue_depth))
      .add("maxAudioQueueDepth", orZero(d.max_audio_queue_depth))
      .add("daemonConfigLoadMs", orNil(d.daemon_config_load_ms))
      .add("wsRequestBuildMs", orNil(d.ws_request_build_ms))
      .add("wsConnectMs", orNil(d.ws_connect_ms))
      .add("wsSessionUpdateMs", orNil(d.ws_session_update_ms))
      .add("realtimeWorkerReadyMs", orNil(d.realtime_worker_ready_ms))
      .add("recorderStartMs", orNil(d.recorder_start_ms))
      .add("firstAudioCallbackMs", orNil(d.first_audio_callback_ms))
      .add("firstAudioSendMs", orNil(d.first_audio_send_ms))
      .add("firstNonSilentAudioMs", orNil(d.first_non_silent_audio_ms))
      .add("firstNonSilentAudioOffsetMs", orNil(d.first_non_silent_audio_offset_ms))
      .add("inputPauseAudioBarrierMs", orNil(d.input_pause_audio_barrier_ms))
      .add("inputPauseFlushAckMs", orNil(d.input_pause_flush_ack_ms))
      .add("inputPauseTotalMs", orNil(d.input_pause_total_ms))
      .add("inputPauseTailDrainedSamples", orNil(d.input_pause_tail_drained_samples))
      .add("inputPauseMirrorDiscardedSamples", orNil(d.input_pause_mirror_discarded_samples))
      .add("inputPauseBoundaryResetApplied", boolOrNil(d.input_pause_boundary_reset_applied))
      .add("inputPauseRightPadSamples", orNil(d.input_pause_right_pad_samples))
      .add("inputPauseBoundaryDroppedJobs", orNil(d.input_pause_boundary_dropped_jobs))
      .add("inputPauseBoundaryResetReason", textOrNil(d.input_pause_boundary_reset_reason))
      .str();
}

// Keys shared with debugSummary have the same spelling and treat a missing value alike, so the two
// lines can be compared, though their order differs. The pending commits come from the event
// itself, the rest from its metrics.
std::string clientMetricsSummary(const records::StreamEvent& e) {
  return Pairs()
      .add("captureElapsedMs", orNil(e.metrics.capture_elapsed_ms))
      .add("sentAudioMs", orZero(e.metrics.sent_audio_ms))
      .add("audioSampleRateHz", orNil(e.metrics.audio_sample_rate_hz))
      .add("captureAudioRealtimeRatio", ratioOrNil(e.metrics.capture_audio_realtime_ratio))
      .add("websocketSendMs", orNil(e.metrics.websocket_send_ms))
      .add("maxWebsocketSendMs", orZero(e.metrics.max_websocket_send_ms))
      .add("audioQueueDepth", orZero(e.metrics.audio_queue_depth))
      .add("maxAudioQueueDepth", orZero(e.metrics.max_audio_queue_depth))
      .add("daemonConfigLoadMs", orNil(e.metrics.daemon_config_load_ms))
      .add("wsRequestBuildMs", orNil(e.metrics.ws_request_build_ms))
      .add("wsConnectMs", orNil(e.metrics.ws_connect_ms))
      .add("wsSessionUpdateMs", orNil(e.metrics.ws_session_update_ms))
      .add("realtimeWorkerReadyMs", orNil(e.metrics.realtime_worker_ready_ms))
      .add("recorderStartMs", orNil(e.metrics.recorder_start_ms))
      .add("firstAudioCallbackMs", orNil(e.metrics.first_audio_callback_ms))
      .add("firstAudioSendMs", orNil(e.metrics.first_audio_send_ms))
      .add("firstNonSilentAudioMs", orNil(e.metrics.first_non_silent_audio_ms))
      .add("firstNonSilentAudioOffsetMs", orNil(e.metrics.first_non_silent_audio_offset_ms))
      .add("inputPauseBoundaryResetApplied", boolOrNil(e.metrics.input_pause_boundary_reset_applied))
      .add("inputPauseRightPadSamples", orNil(e.metrics.input_pause_right_pad_samples))
      .add("inputPauseBoundaryDroppedJobs", orNil(e.metrics.input_pause_boundary_dropped_jobs))
      .add("inputPauseBoundaryResetReason", textOrNil(e.metrics.input_pause_boundary_reset_reason))
      .add("chunksCaptured", orZero(e.metrics.chunks_captured))
      .add("chunks", orZero(e.metrics.chunks_sent))
      .add("commits", orZero(e.metrics.commits_sent))
      .add("pendingCommits", orNil(e.pending_commits))
      .add("events", orZero(e.metrics.events_received))
      .str();
}

// "raw_transcript", "rawTranscript" and "RAW-TRANSCRIPT" all come down to "rawtranscript", so one
// table entry covers each spelling.
bool shouldRedactCommandOutputKey(std::string_view key) {
  std::string normalised;
  normalised.reserve(key.size());
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    normalised.push_back(common::ascii_lower(c));
  }
  for (const auto k : kTranscriptKeys) {
    if (k == normalised) return true;
  }
  return false;
}

void redactTranscriptFields(nlohmann::json& object) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The key is tested before the value's type, so an object or array under a transcript key is
    // replaced whole rather than searched. Only values are assigned, no member is added or
    // removed, and the iterator stays valid.
    if (shouldRedactCommandOutputKey(it.key())) {
      *it = "<redacted>";
    } else if (it->is_object()) {
      redactTranscriptFields(*it);
    } else if (it->is_array()) {
      for (auto& element : *it) {
        if (element.is_object()) redactTranscriptFields(element);
      }
    }
  }
}

// Bytes of the encoded text, unlike the character counts in DeltaApplicationStats: "é" gives "<2
// bytes>".
std::string lengthForLog(std::string_view text) {
  return "<" + std::to_string(text.size()) + " bytes>";
}

std::string redactedCommandOutput(std::string_view output, bool suppressPlainFallback) {
  // Any JSON object is redacted, even one the strict reader would refuse (a key given twice):
  // only the redacted form is ever written.
  nlohmann::json parsed = nlohmann::json::parse(output.begin(), output.end(), nullptr, false);
  // The parser is told not to throw and marks failed input as discarded. Such input, and JSON
  // whose top level is an array or a plain value, goes on to the plain-text rule below.
  if (!parsed.is_discarded() && parsed.is_object()) {
    redactTranscriptFields(parsed);
    try {
      return parsed.dump();
    } catch (const nlohmann::json::exception&) {
      // dump() throws on a string that is not valid UTF-8. The fixed text is returned then, so a
      // failure here never falls back to the raw output.
      return "<redacted-json>";
    }
  }
  if (suppressPlainFallback) return "<suppressed-command-output>";
  return std::string(output);
}

std::string inputPauseEventLine(const InputPauseEventLine& l) {
  std::string out = "session=" + l.sessionID + " input pause event=" + l.event + " decision=" + l.decision +
                    " reason=" + l.reason + " eventSeq=" + orNil(l.eventSeq) + " eventInputState=" + l.eventInputState;
  // The trace fields arrive as ready-made text and are added only when there are some, which
  // avoids a double blank before incomingLen.
  if (!l.traceFields.empty()) out += " " + l.traceFields;
  // A missing length prints "nil" and an empty one 0, for example "incomingLen=5
  // previousStreamLen=nil segmentLen=0".
  out += " incomingLen=" + orNil(l.incomingLen) + " previousStreamLen=" + orNil(l.previousStreamLen) +
         " segmentLen=" + orNil(l.segmentLen);
  return out;
}

}  // namespace parly::app
