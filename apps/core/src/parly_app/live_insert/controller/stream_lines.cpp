// The reading side of the stream child: each event line checked against the session and the
// recording it is bound to, partial texts turned into the smallest tail edit of the field, pause and
// resume confirmations, microphone health, and the final text of a "stopped" line written at most
// once. Log lines carry lengths and times, never the words.
#include <QString>
#include <QTextBoundaryFinder>

#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/live_insert/diagnostics.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/shell/logging.h"

namespace parly::app {
namespace {

// The byte offsets where each user-perceived character of `text` begins, and the end.
std::vector<std::size_t> graphemeStarts(std::string_view text) {
  std::vector<std::size_t> out;
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, q);
  qsizetype previous = 0;
  std::size_t bytes = 0;
  out.push_back(0);
  while (finder.toNextBoundary() >= 0) {
    const qsizetype at = finder.position();
    if (at <= previous) continue;
    bytes += static_cast<std::size_t>(q.mid(previous, at - previous).toUtf8().size());
    out.push_back(bytes);
    previous = at;
  }
  return out;
}

bool requiresRecordingID(const std::string& type) {
  return type == "partial" || type == "input_paused" || type == "input_resumed" || type == "input_pause_flush_done" ||
         type == "stopped" || type == "mic_health";
}

}  // namespace

std::size_t liveInsertCharacterCount(std::string_view text) {
  if (text.empty()) return 0;
  return graphemeStarts(text).size() - 1;
}

std::string LiveInsertController::segmentOf(const std::string& text) const {
  if (!currentSegmentBaseline_.empty() && text.starts_with(currentSegmentBaseline_)) {
    // Only when the baseline ends on a character boundary of the text.
    const auto starts = graphemeStarts(text);
    if (std::find(starts.begin(), starts.end(), currentSegmentBaseline_.size()) != starts.end())
      return text.substr(currentSegmentBaseline_.size());
  }
  return text;
}

void LiveInsertController::updateMicGate(const std::optional<std::string>& segment) {
  if (!micHealthSessionGate_.hasTranscribedWord && MicHealthSessionGate::containsTranscribedWord(segment))
    micHealthSessionGate_.hasTranscribedWord = true;
}

std::optional<DeltaApplicationStats> LiveInsertController::applyDelta(const std::string& text) {
  if (!insertionAdapter_) return std::nullopt;
  const auto before = graphemeStarts(lastEmitted_);
  const auto after = graphemeStarts(text);
  std::size_t common = 0;
  while (common + 1 < before.size() && common + 1 < after.size() && before[common + 1] == after[common + 1] &&
         lastEmitted_.compare(before[common], before[common + 1] - before[common], text, after[common],
                              after[common + 1] - after[common]) == 0)
    ++common;
  DeltaApplicationStats stats;
  stats.previousLength = static_cast<int>(before.size() - 1);
  stats.previewLength = static_cast<int>(after.size() - 1);
  stats.commonPrefix = static_cast<int>(common);
  stats.backspaces = stats.previousLength - stats.commonPrefix;
  stats.insertedLength = stats.previewLength - stats.commonPrefix;
  stats.changed = stats.backspaces > 0 || stats.insertedLength > 0;
  if (stats.changed) {
    insertionAdapter_->replaceTail(stats.backspaces, std::string_view(text).substr(after[common]));
    ++deltaCount_;
    insertedCharacterCount_ += stats.insertedLength;
  }
  finalTextLength_ = stats.previewLength;
  lastEmitted_ = text;
  return stats;
}

void LiveInsertController::logInputPauseEvent(const std::string& event, const std::string& decision,
                                              const std::string& reason, std::optional<std::uint64_t> seq,
                                              InputPauseState noted, std::optional<std::size_t> incomingLen,
                                              std::optional<std::size_t> previousLen,
                                              std::optional<std::size_t> segmentLen) {
  if (!liveMetricsLoggingEnabled_) return;
  write(inputPauseEventLine({sessionID_, event, decision, reason, seq, std::string(rawValue(noted)),
                             inputPauseTraceFields(), incomingLen, previousLen, segmentLen}));
}

void LiveInsertController::logFirstServerDeltaIfNeeded(Time receivedAt, std::size_t previewLen) {
  if (!liveMetricsLoggingEnabled_ || firstServerDeltaAt_) return;
  firstServerDeltaAt_ = receivedAt;
  const auto ms = [](std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("nil"); };
  logLatencyBreakdown(
      "firstServerDeltaMs=" + ms(liveInsertMilliseconds(sessionStartedAt_, receivedAt)) +
      " hotkeyToFirstServerDeltaMs=" + ms(liveInsertMilliseconds(hotkeyTriggeredAt_, receivedAt)) +
      " streamStartedToFirstServerDeltaMs=" + ms(liveInsertMilliseconds(streamStartedEventAt_, receivedAt)) +
      " previewLen=" + std::to_string(previewLen));
}

void LiveInsertController::logFirstUIInsertionIfNeeded(Time insertedAt,
                                                       const std::optional<DeltaApplicationStats>& stats) {
  if (!liveMetricsLoggingEnabled_ || firstUIInsertionAt_ || !stats || !stats->changed) return;
  firstUIInsertionAt_ = insertedAt;
  const auto ms = [](std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("nil"); };
  logLatencyBreakdown(
      "firstUIInsertionMs=" + ms(liveInsertMilliseconds(sessionStartedAt_, insertedAt)) +
      " hotkeyToFirstUIInsertionMs=" + ms(liveInsertMilliseconds(hotkeyTriggeredAt_, insertedAt)) +
      " firstServerDeltaToUIInsertionMs=" + ms(liveInsertMilliseconds(firstServerDeltaAt_, insertedAt)) +
      " insertedLen=" + std::to_string(stats->insertedLength));
}

bool LiveInsertController::acceptStreamEventIdentity(const LiveInsertStreamEvent& event) {
  std::optional<std::string> reject;
  if (event.type == "started") {
    if (!expectedRecordingID_) {
      if (event.recordingId) expectedRecordingID_ = event.recordingId;
    } else if (!event.recordingId) {
      reject = "recording_id_missing";
    } else if (*event.recordingId != *expectedRecordingID_) {
      reject = "recording_id_mismatch";
    }
  } else if (requiresRecordingID(event.type)) {
    if (!expectedRecordingID_ || !event.recordingId)
      reject = "recording_id_missing";
    else if (*event.recordingId != *expectedRecordingID_)
      reject = "recording_id_mismatch";
  }
  if (!reject) return true;
  sessionLine("stream event ignored reason=" + *reject + " type=" + event.type);
  return false;
}

void LiveInsertController::handleStreamLine(const std::string& line, const std::string& streamSessionID) {
  if (line.empty()) return;
  if (streamSessionID != sessionID_ || !isActive_) {
    write("session=" + streamSessionID + " stale stream line ignored current=" + sessionID_);
    return;
  }
  const auto decoded = decodeStreamEvent(line);
  if (!decoded) {
    sessionLine("stream decode failed line=" + trimmedForLog(line));
    return;
  }
  const LiveInsertStreamEvent& event = *decoded;
  if (!acceptStreamEventIdentity(event)) return;
  const std::string& type = event.type;

  if (type == "started") {
    streamStartedEventAt_ = now();
    services_.micHealthStore->markStale();
    sessionLine("stream started message=" + trimmedForLog(event.message.value_or("")));
    const auto opt = [](std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("nil"); };
    logLatencyBreakdown(
        "streamStartedEventMs=" + opt(liveInsertMilliseconds(sessionStartedAt_, *streamStartedEventAt_)) +
        " streamRunToStartedEventMs=" + opt(liveInsertMilliseconds(streamProcessRunAt_, *streamStartedEventAt_)) +
        " cliStatusMs=" + opt(event.cliStatusMs) + " uiSocketConnectMs=" + opt(event.uiSocketConnectMs) +
        " startCommandRoundTripMs=" + opt(event.startCommandRoundTripMs));
    return;
  }
  if (type == "metric") {
    if (event.name == "time_to_first_partial_ms" && event.value) {
      firstPartialMs_ = event.value;
      sessionLine("metric timeToFirstPartialMs=" + std::to_string(*event.value));
      const auto at = now();
      const auto hk = liveInsertMilliseconds(hotkeyTriggeredAt_, at);
      logLatencyBreakdown("hotkeyToMetricMs=" + (hk ? std::to_string(*hk) : std::string("nil")) + " startToMetricMs=" +
                          std::to_string(liveInsertMilliseconds(sessionStartedAt_, at).value_or(0)));
    } else if (event.name == "client_live_metrics" && liveMetricsLoggingEnabled_) {
      sessionLine("client live metrics " + clientMetricsSummary(event));
    }
    return;
  }
  if (type == "partial") {
    if (!event.text) return;
    const InputPauseState noted = inputPauseState_;
    const std::size_t previousLen = liveInsertCharacterCount(lastStreamText_);
    lastStreamText_ = *event.text;
    const std::string segment = segmentOf(*event.text);
    if (noApplyCloseInProgress_ || (pausedInputDirty_ && noted != InputPauseState::active)) {
      closeWithoutWritingIfNeeded("partial_after_paused_user_input");
      logInputPauseEvent("partial", "suppress", "partial_after_paused_user_input", event.seq, noted,
                         liveInsertCharacterCount(*event.text), previousLen, liveInsertCharacterCount(segment));
      return;
    }
    updateMicGate(segment);
    logFirstServerDeltaIfNeeded(now(), liveInsertCharacterCount(segment));
    const auto stats = applyDelta(segment);
    logFirstUIInsertionIfNeeded(now(), stats);
    return;
  }
  if (type == "input_paused") {
    logInputPauseEvent("input_paused", "state_update", "daemon_event", event.seq, inputPauseState_, std::nullopt,
                       std::nullopt, std::nullopt);
    markInputPausedConfirmed(sessionID_);
    return;
  }
  if (type == "input_resumed") {
    const InputPauseState noted = inputPauseState_;
    if (closeWithoutWritingIfNeeded("resumed_after_paused_user_input")) {
      logInputPauseEvent("input_resumed", "suppress", "resumed_after_paused_user_input", event.seq, noted, std::nullopt,
                         std::nullopt, std::nullopt);
      return;
    }
    rebaseSegmentBaseline("input_resumed_event");
    lastEmitted_.clear();
    logInputPauseEvent("input_resumed", "state_update", "daemon_event", event.seq, noted, std::nullopt, std::nullopt,
                       std::nullopt);
    markInputResumedConfirmed(sessionID_);
    return;
  }
  if (type == "input_pause_flush_done") {
    if (inputPauseState_ == InputPauseState::pausing || inputPauseState_ == InputPauseState::paused) {
      rebaseSegmentBaseline("pause_flush_done");
    } else if (inputPauseState_ == InputPauseState::resuming) {
      rebaseSegmentBaseline("pause_flush_done_resuming");
    } else {
      logInputPauseEvent("input_pause_flush_done", "state_update", "late_flush_done_active", event.seq,
                         InputPauseState::active, std::nullopt, liveInsertCharacterCount(lastStreamText_),
                         std::nullopt);
    }
    return;
  }
  if (type == "mic_health") {
    applyMicHealth(event.micHealth);
    return;
  }
  if (type == "stopped") {
    streamStoppedReceived_ = true;
    const InputPauseState noted = inputPauseState_;
    const std::optional<std::size_t> incoming =
        event.text ? std::optional<std::size_t>(liveInsertCharacterCount(*event.text)) : std::nullopt;
    const std::size_t previousLen = liveInsertCharacterCount(lastStreamText_);
    if (closeWithoutWritingIfNeeded("stopped_after_paused_user_input")) {
      logInputPauseEvent("stopped", "suppress", "stopped_after_paused_user_input", event.seq, noted, incoming,
                         previousLen, std::nullopt);
      return;
    }
    std::optional<std::string> segment;
    if (event.text) {
      lastStreamText_ = *event.text;
      segment = segmentOf(*event.text);
    }
    updateMicGate(segment);
    applyMicHealth(event.micHealth);
    const std::string duration = std::to_string(event.durationMs.value_or(0));
    if (segment && !segment->empty()) {
      const std::string len = std::to_string(liveInsertCharacterCount(*segment));
      if (!finalApplied_) {
        const auto stats = applyDelta(*segment);
        finalApplied_ = true;
        sessionLine("stream final applied len=" + len + " durationMs=" + duration + stopReasonSuffix(event.stopReason) +
                    " " + finalDeltaSummary(stats));
        logInputPauseEvent("stopped", "applied", "final", event.seq, noted, incoming, previousLen,
                           liveInsertCharacterCount(*segment));
      } else {
        sessionLine("stream final ignored duplicate len=" + len + " durationMs=" + duration +
                    stopReasonSuffix(event.stopReason));
      }
    } else {
      sessionLine("stream stopped empty durationMs=" + duration + stopReasonSuffix(event.stopReason));
      logInputPauseEvent("stopped", "empty", "empty_final", event.seq, noted, incoming, previousLen,
                         segment ? std::optional<std::size_t>(0) : std::nullopt);
    }
    badgeOff();
    stopping_ = true;
    return;
  }
  if (type == "error") {
    write("session=" + streamSessionID + " stream error message=" + trimmedForLog(event.message.value_or("")));
    badgeOff();
    restoreSnapshotUnlessPausedInputDirty();
    terminateStreamProcess();
    finish(streamSessionID);
    return;
  }
  sessionLine("stream ignored type=" + type);
}

}  // namespace parly::app
