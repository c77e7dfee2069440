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

constexpr qsizetype kLogTextLimit = 300;

QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Trims Unicode white space and line breaks from both ends.
QString trimmedText(std::string_view text) {
  return fromUtf8(text).trimmed();
}

template <class T>
std::string orNil(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("nil");
}
template <class T>
std::string orZero(const std::optional<T>& value) {
  return std::to_string(value.value_or(0));
}
std::string boolOrNil(const std::optional<bool>& value) {
  return value ? (*value ? "true" : "false") : "nil";
}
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
  return value != nullptr && std::string_view(value) == "1";
}

std::string trimmedForLog(std::string_view text) {
  const QString decoded = fromUtf8(text);
  QString joined;
  joined.reserve(decoded.size());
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
  for (const uint scalar : trimmed.toUcs4()) {
    const bool kept = (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z') ||
                      (scalar >= '0' && scalar <= '9') || scalar == '_' || scalar == '-';
    out.push_back(kept ? static_cast<char>(scalar) : '_');
  }
  return out;
}

std::string stopReasonSuffix(const std::optional<std::string>& reason) {
  if (!reason || trimmedText(*reason).isEmpty()) return "";
  return " stopReason=" + logReasonToken(*reason);
}

std::string finalDeltaSummary(const std::optional<DeltaApplicationStats>& stats) {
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

std::string debugSummary(const LiveInsertDaemonResponse& response) {
  if (!response.debug) return "debug=nil";
  const LiveInsertDebugInfo& d = *response.debug;
  return Pairs()
      .add("chunksCaptured", orZero(d.chunksCaptured))
      .add("chunks", orZero(d.chunksSent))
      .add("commits", orZero(d.commitsSent))
      .add("pendingCommits", orNil(d.pendingCommits))
      .add("events", orZero(d.eventsReceived))
      .add("errors", orZero(d.errorsReceived))
      .add("lastEvent", textOrNil(d.lastEventType))
      .add("inputState", textOrNil(d.inputState))
      .add("captureElapsedMs", orNil(d.captureElapsedMs))
      .add("sentAudioMs", orZero(d.sentAudioMs))
      .add("audioSampleRateHz", orNil(d.audioSampleRateHz))
      .add("captureAudioRealtimeRatio", ratioOrNil(d.captureAudioRealtimeRatio))
      .add("websocketSendMs", orNil(d.websocketSendMs))
      .add("maxWebsocketSendMs", orZero(d.maxWebsocketSendMs))
      .add("audioQueueDepth", orZero(d.audioQueueDepth))
      .add("maxAudioQueueDepth", orZero(d.maxAudioQueueDepth))
      .add("daemonConfigLoadMs", orNil(d.daemonConfigLoadMs))
      .add("wsRequestBuildMs", orNil(d.wsRequestBuildMs))
      .add("wsConnectMs", orNil(d.wsConnectMs))
      .add("wsSessionUpdateMs", orNil(d.wsSessionUpdateMs))
      .add("realtimeWorkerReadyMs", orNil(d.realtimeWorkerReadyMs))
      .add("recorderStartMs", orNil(d.recorderStartMs))
      .add("firstAudioCallbackMs", orNil(d.firstAudioCallbackMs))
      .add("firstAudioSendMs", orNil(d.firstAudioSendMs))
      .add("firstNonSilentAudioMs", orNil(d.firstNonSilentAudioMs))
      .add("firstNonSilentAudioOffsetMs", orNil(d.firstNonSilentAudioOffsetMs))
      .add("inputPauseAudioBarrierMs", orNil(d.inputPauseAudioBarrierMs))
      .add("inputPauseFlushAckMs", orNil(d.inputPauseFlushAckMs))
      .add("inputPauseTotalMs", orNil(d.inputPauseTotalMs))
      .add("inputPauseTailDrainedSamples", orNil(d.inputPauseTailDrainedSamples))
      .add("inputPauseMirrorDiscardedSamples", orNil(d.inputPauseMirrorDiscardedSamples))
      .add("inputPauseBoundaryResetApplied", boolOrNil(d.inputPauseBoundaryResetApplied))
      .add("inputPauseRightPadSamples", orNil(d.inputPauseRightPadSamples))
      .add("inputPauseBoundaryDroppedJobs", orNil(d.inputPauseBoundaryDroppedJobs))
      .add("inputPauseBoundaryResetReason", textOrNil(d.inputPauseBoundaryResetReason))
      .str();
}

std::string clientMetricsSummary(const LiveInsertStreamEvent& e) {
  return Pairs()
      .add("captureElapsedMs", orNil(e.captureElapsedMs))
      .add("sentAudioMs", orZero(e.sentAudioMs))
      .add("audioSampleRateHz", orNil(e.audioSampleRateHz))
      .add("captureAudioRealtimeRatio", ratioOrNil(e.captureAudioRealtimeRatio))
      .add("websocketSendMs", orNil(e.websocketSendMs))
      .add("maxWebsocketSendMs", orZero(e.maxWebsocketSendMs))
      .add("audioQueueDepth", orZero(e.audioQueueDepth))
      .add("maxAudioQueueDepth", orZero(e.maxAudioQueueDepth))
      .add("daemonConfigLoadMs", orNil(e.daemonConfigLoadMs))
      .add("wsRequestBuildMs", orNil(e.wsRequestBuildMs))
      .add("wsConnectMs", orNil(e.wsConnectMs))
      .add("wsSessionUpdateMs", orNil(e.wsSessionUpdateMs))
      .add("realtimeWorkerReadyMs", orNil(e.realtimeWorkerReadyMs))
      .add("recorderStartMs", orNil(e.recorderStartMs))
      .add("firstAudioCallbackMs", orNil(e.firstAudioCallbackMs))
      .add("firstAudioSendMs", orNil(e.firstAudioSendMs))
      .add("firstNonSilentAudioMs", orNil(e.firstNonSilentAudioMs))
      .add("firstNonSilentAudioOffsetMs", orNil(e.firstNonSilentAudioOffsetMs))
      .add("inputPauseBoundaryResetApplied", boolOrNil(e.inputPauseBoundaryResetApplied))
      .add("inputPauseRightPadSamples", orNil(e.inputPauseRightPadSamples))
      .add("inputPauseBoundaryDroppedJobs", orNil(e.inputPauseBoundaryDroppedJobs))
      .add("inputPauseBoundaryResetReason", textOrNil(e.inputPauseBoundaryResetReason))
      .add("chunksCaptured", orZero(e.chunksCaptured))
      .add("chunks", orZero(e.chunksSent))
      .add("commits", orZero(e.commitsSent))
      .add("pendingCommits", orNil(e.pendingCommits))
      .add("events", orZero(e.eventsReceived))
      .str();
}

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

std::string lengthForLog(std::string_view text) {
  return "<" + std::to_string(text.size()) + " bytes>";
}

std::string redactedCommandOutput(std::string_view output, bool suppressPlainFallback) {
  // Any JSON object is redacted, even one the strict reader would refuse (a key given twice):
  // only the redacted form is ever written.
  nlohmann::json parsed = nlohmann::json::parse(output.begin(), output.end(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    redactTranscriptFields(parsed);
    try {
      return parsed.dump();
    } catch (const nlohmann::json::exception&) {
      return "<redacted-json>";
    }
  }
  if (suppressPlainFallback) return "<suppressed-command-output>";
  return std::string(output);
}

std::string inputPauseEventLine(const InputPauseEventLine& l) {
  std::string out = "session=" + l.sessionID + " input pause event=" + l.event + " decision=" + l.decision +
                    " reason=" + l.reason + " eventSeq=" + orNil(l.eventSeq) + " eventInputState=" + l.eventInputState;
  if (!l.traceFields.empty()) out += " " + l.traceFields;
  out += " incomingLen=" + orNil(l.incomingLen) + " previousStreamLen=" + orNil(l.previousStreamLen) +
         " segmentLen=" + orNil(l.segmentLen);
  return out;
}

}  // namespace parly::app
