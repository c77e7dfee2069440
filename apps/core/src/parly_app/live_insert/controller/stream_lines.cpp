// The reading side of the stream child: each event line checked against the session and the
// recording it is bound to, partial texts turned into the smallest tail edit of the field, pause and
// resume confirmations, microphone health, and the final text of a "stopped" line written at most
// once. Log lines carry lengths and times, never the words.
#include <QString>

#include "common/exit_status.h"
#include "parly_app/live_insert/apply_delta.h"
#include "parly_app/insertion/text_characters.h"
#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/live_insert/diagnostics.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/shell/logging.h"

namespace parly::app {
namespace {

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string msOrNil(std::optional<std::uint64_t> v) {
  return v ? std::to_string(*v) : std::string("nil");
}

template <typename T>
std::string orNil(const std::optional<T>& v) {
  if (!v) return "nil";
  if constexpr (std::is_same_v<T, bool>)
    return *v ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::string>)
    return *v;
  else
    return std::to_string(*v);
}

// The reply record a stream event hands to the tail edit (read only for its verbose line).
records::DaemonResponse streamReply(const std::string& segment, std::optional<records::RealtimeDebugInfo> debug) {
  records::DaemonResponse reply;
  reply.ok = true;
  reply.recording = true;
  reply.transcript = segment;
  reply.transcript_preview = segment;
  reply.debug = std::move(debug);
  return reply;
}

}  // namespace

std::size_t liveInsertCharacterCount(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(characterCount(qtext(text)));
}

std::optional<std::uint64_t> LiveInsertController::milliseconds(std::optional<Time> from, Time to) {
  return liveInsertMilliseconds(from, to);
}

bool LiveInsertController::streamEventRequiresRecordingID(std::string_view type) {
  return type == "partial" || type == "input_paused" || type == "input_resumed" || type == "input_pause_flush_done" ||
         type == "stopped" || type == "mic_health";
}

LiveInsertController::StreamEventIdentityDecision LiveInsertController::streamEventIdentityDecision(
    std::string_view type, std::optional<std::uint64_t> expected, std::optional<std::uint64_t> event) {
  if (type == "started") {
    if (!expected) return event ? StreamEventIdentityDecision::acceptAndBind(*event) : StreamEventIdentityDecision{};
    if (!event) return StreamEventIdentityDecision::reject("recording_id_missing");
    if (*event != *expected) return StreamEventIdentityDecision::reject("recording_id_mismatch");
    return StreamEventIdentityDecision::accept();
  }
  if (!streamEventRequiresRecordingID(type)) return StreamEventIdentityDecision::accept();
  if (!expected || !event) return StreamEventIdentityDecision::reject("recording_id_missing");
  if (*event != *expected) return StreamEventIdentityDecision::reject("recording_id_mismatch");
  return StreamEventIdentityDecision::accept();
}

std::string LiveInsertController::segmentOf(const std::string& text) {
  if (currentSegmentBaseline_.empty()) return text;
  const QString baseline = qtext(currentSegmentBaseline_);
  const QString whole = qtext(text);
  const qsizetype n = characterCount(baseline);
  if (!text.starts_with(currentSegmentBaseline_)) {
    // Earlier words revised (a final pass, a dictation rule): the earlier segments stay where they
    // were typed; only what lies beyond the baseline's length belongs to this field.
    sessionLine("segment baseline mismatch baselineLen=" + std::to_string(n) +
                " textLen=" + std::to_string(characterCount(whole)));
  }
  const auto bounds = characterBoundaries(whole);
  if (static_cast<std::size_t>(n) + 1 > bounds.size()) return {};
  return whole.mid(bounds[static_cast<std::size_t>(n)]).toStdString();
}

void LiveInsertController::updateMicGate(const std::optional<std::string>& segment) {
  if (!micHealthSessionGate_.hasTranscribedWord && MicHealthSessionGate::containsTranscribedWord(segment))
    micHealthSessionGate_.hasTranscribedWord = true;
}

std::optional<DeltaApplicationStats> LiveInsertController::applyDelta(const std::string& text,
                                                                      const records::DaemonResponse& response) {
  if (!insertionAdapter_) return std::nullopt;
  DeltaCounters counters{static_cast<int>(deltaCount_), static_cast<qsizetype>(finalTextLength_),
                         static_cast<qsizetype>(insertedCharacterCount_), qtext(lastEmitted_)};
  DeltaLogContext context;
  context.log = services_.log.get();
  context.sessionID = sessionID_;
  context.clock = services_.clock;
  context.sessionStartedAt = sessionStartedAt_;
  context.verbose = shouldLogVerboseLiveInsert();
  context.metricsLogging = liveMetricsLoggingEnabled_;
  if (context.verbose && liveMetricsLoggingEnabled_) context.responseSummary = debugSummary(response);
  // The caret badge steps aside while the field is edited and comes back once typing stops.
  LiveInsertBadgeCoordinator& badge = *badgeCoordinator_;
  DeltaBadgeHooks hooks;
  hooks.anchored = badge.caretMicBadgeAnchored();
  hooks.hide = [&badge] {
    if (!badge.caretMicBadgeVisible()) return;
    badge.badge().hide();
    badge.setCaretMicBadgeVisible(false);
  };
  hooks.scheduleReappear = [&badge] {
    badge.scheduleCaretMicBadgeReappear(LiveInsertBadgeCoordinator::kReappearDelay);
  };
  hooks.cancelReappear = [&badge] { badge.cancelCaretMicBadgeReappear(); };
  const auto stats = parly::app::applyDelta(insertionAdapter_.get(), counters, qtext(text), hooks, context);
  // Once a session: the user is told in a window that nothing could be typed here.
  if (insertionAdapter_ && insertionAdapter_->typingImpossible() && !typingImpossibleShown_) {
    typingImpossibleShown_ = true;
    sessionLine("typing impossible: no window or keys to type with; the user is told");
    if (services_.showTypingUnavailableAlert) {
      services_.showTypingUnavailableAlert();
    } else if (services_.showAccessibilityAlert) {
      services_.showAccessibilityAlert();
    }
  }
  deltaCount_ = counters.deltaCount;
  finalTextLength_ = counters.finalTextLength;
  insertedCharacterCount_ = counters.insertedCharacterCount;
  lastEmitted_ = counters.lastEmitted.toStdString();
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

void LiveInsertController::logFirstAudioMetricIfNeeded(const records::StreamEvent& event) {
  if (firstAudioMetricLogged_) return;
  if (event.metrics.sent_audio_ms == 0 && event.metrics.chunks_sent == 0) return;
  firstAudioMetricLogged_ = true;
  const Time at = now();
  logLatencyBreakdown("firstAudioSentMetricMs=" + msOrNil(milliseconds(sessionStartedAt_, at)) +
                      " streamStartedToFirstAudioMetricMs=" + msOrNil(milliseconds(streamStartedEventAt_, at)) +
                      " captureElapsedMs=" + msOrNil(event.metrics.capture_elapsed_ms) +
                      " sentAudioMs=" + std::to_string(event.metrics.sent_audio_ms) +
                      " chunksSent=" + std::to_string(event.metrics.chunks_sent) +
                      " audioQueueDepth=" + std::to_string(event.metrics.audio_queue_depth));
}

void LiveInsertController::logFirstNonSilentAudioMetricIfNeeded(const records::StreamEvent& event) {
  if (firstNonSilentAudioMetricLogged_ || !event.metrics.first_non_silent_audio_ms ||
      !event.metrics.first_non_silent_audio_offset_ms)
    return;
  firstNonSilentAudioMetricLogged_ = true;
  logLatencyBreakdown(
      "firstNonSilentAudioMs=" + std::to_string(*event.metrics.first_non_silent_audio_ms) +
      " firstNonSilentAudioOffsetMs=" + std::to_string(*event.metrics.first_non_silent_audio_offset_ms));
}

void LiveInsertController::logInputPauseFlushDone(const records::StreamEvent& event) {
  if (!liveMetricsLoggingEnabled_) return;
  sessionLine("input pause flush done eventSeq=" + orNil(event.seq) + " commitIndex=" + orNil(event.commit_index) +
              " tailDrainedSamples=" + orNil(event.metrics.input_pause_tail_drained_samples) +
              " mirrorDiscardedSamples=" + orNil(event.metrics.input_pause_mirror_discarded_samples) +
              " boundaryResetApplied=" + orNil(event.metrics.input_pause_boundary_reset_applied) +
              " rightPadSamples=" + orNil(event.metrics.input_pause_right_pad_samples) +
              " boundaryDroppedJobs=" + orNil(event.metrics.input_pause_boundary_dropped_jobs) +
              " boundaryResetReason=" + orNil(event.metrics.input_pause_boundary_reset_reason) + " " +
              inputPauseTraceFields());
}

void LiveInsertController::logFirstServerDeltaIfNeeded(Time receivedAt, std::size_t previewLen) {
  if (!liveMetricsLoggingEnabled_ || firstServerDeltaAt_) return;
  firstServerDeltaAt_ = receivedAt;
  logLatencyBreakdown("firstServerDeltaMs=" + msOrNil(milliseconds(sessionStartedAt_, receivedAt)) +
                      " hotkeyToFirstServerDeltaMs=" + msOrNil(milliseconds(hotkeyTriggeredAt_, receivedAt)) +
                      " streamStartedToFirstServerDeltaMs=" + msOrNil(milliseconds(streamStartedEventAt_, receivedAt)) +
                      " previewLen=" + std::to_string(previewLen));
}

void LiveInsertController::logFirstUIInsertionIfNeeded(Time insertedAt,
                                                       const std::optional<DeltaApplicationStats>& stats) {
  if (!liveMetricsLoggingEnabled_ || firstUIInsertionAt_ || !stats || !stats->changed) return;
  firstUIInsertionAt_ = insertedAt;
  logLatencyBreakdown("firstUIInsertionMs=" + msOrNil(milliseconds(sessionStartedAt_, insertedAt)) +
                      " hotkeyToFirstUIInsertionMs=" + msOrNil(milliseconds(hotkeyTriggeredAt_, insertedAt)) +
                      " firstServerDeltaToUIInsertionMs=" + msOrNil(milliseconds(firstServerDeltaAt_, insertedAt)) +
                      " insertedLen=" + std::to_string(stats->insertedLength));
}

bool LiveInsertController::acceptStreamEventIdentity(const records::StreamEvent& event) {
  const auto decision = streamEventIdentityDecision(event.type, expectedRecordingID_, event.recording_id);
  switch (decision.kind) {
    case StreamEventIdentityDecision::Kind::accept:
      return true;
    case StreamEventIdentityDecision::Kind::acceptAndBind:
      expectedRecordingID_ = decision.recordingID;
      return true;
    case StreamEventIdentityDecision::Kind::reject:
      break;
  }
  sessionLine("stream event ignored reason=" + decision.reason + " type=" + event.type);
  return false;
}

void LiveInsertController::handleStreamLine(const std::string& line, const std::string& streamSessionID) {
  if (line.empty()) return;
  if (streamSessionID != sessionID_ || !isActive_) {
    write("session=" + streamSessionID + " stale stream line ignored current=" + sessionID_);
    return;
  }
  const auto decoded = records::decode_stream_event(line);
  if (!decoded) {
    // An event that does not decode usually still holds the transcript: only its length is written.
    sessionLine("stream decode failed len=" + std::to_string(liveInsertCharacterCount(line)));
    return;
  }
  const records::StreamEvent& event = *decoded;
  if (!acceptStreamEventIdentity(event)) return;
  const std::string& type = event.type;

  if (type == "started") {
    streamStartedEventAt_ = now();
    services_.micHealthStore->markStale();
    sessionLine("stream started message=" + trimmedForLog(event.message.value_or("")));
    // The recording has opened the microphone: from here every word is heard.
    setMicrophoneOpen(true);
    sessionLine("microphone open afterPressMs=" + msOrNil(milliseconds(hotkeyTriggeredAt_, *streamStartedEventAt_)) +
                " afterStartMs=" + msOrNil(milliseconds(sessionStartedAt_, *streamStartedEventAt_)));
    logLatencyBreakdown(
        "streamStartedEventMs=" + msOrNil(milliseconds(sessionStartedAt_, *streamStartedEventAt_)) +
        " streamRunToStartedEventMs=" + msOrNil(milliseconds(streamProcessRunAt_, *streamStartedEventAt_)) +
        " cliStatusMs=" + msOrNil(event.cli_status_ms) + " uiSocketConnectMs=" + msOrNil(event.ui_socket_connect_ms) +
        " startCommandRoundTripMs=" + msOrNil(event.start_command_round_trip_ms));
    return;
  }
  if (type == "metric") {
    if (event.name == "time_to_first_partial_ms" && event.value) {
      firstPartialMs_ = event.value;
      sessionLine("metric timeToFirstPartialMs=" + std::to_string(*event.value));
      const auto at = now();
      logLatencyBreakdown("hotkeyToMetricMs=" + msOrNil(milliseconds(hotkeyTriggeredAt_, at)) +
                          " startToMetricMs=" + msOrNil(milliseconds(sessionStartedAt_, at)));
    } else if (event.name == "client_live_metrics" && liveMetricsLoggingEnabled_) {
      logFirstAudioMetricIfNeeded(event);
      logFirstNonSilentAudioMetricIfNeeded(event);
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
    if (finalApplied_) {
      // Older than the final text already in the field: typing it would take words back out.
      sessionLine("partial ignored after final len=" + std::to_string(liveInsertCharacterCount(segment)));
      return;
    }
    updateMicGate(segment);
    logFirstServerDeltaIfNeeded(now(), liveInsertCharacterCount(segment));
    const auto stats = applyDelta(segment, streamReply(segment, std::nullopt));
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
    logInputPauseFlushDone(event);
    return;
  }
  if (type == "mic_health") {
    applyMicHealth(event.mic_health);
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
    applyMicHealth(event.mic_health);
    const std::string duration = std::to_string(event.duration_ms.value_or(0));
    if (segment && !segment->empty()) {
      const std::string len = std::to_string(liveInsertCharacterCount(*segment));
      if (!finalApplied_) {
        const records::DaemonResponse reply = streamReply(*segment, event.debug);
        const auto stats = applyDelta(*segment, reply);
        finalApplied_ = true;
        sessionLine("stream final applied len=" + len + " durationMs=" + duration +
                    stopReasonSuffix(event.stop_reason) + " " + finalDeltaSummary(stats) +
                    (liveMetricsLoggingEnabled_ ? " " + debugSummary(reply) : ""));
        logFinalKeptOffTheFieldIfNeeded(*segment);
        logInputPauseEvent("stopped", "applied", "final", event.seq, noted, incoming, previousLen,
                           liveInsertCharacterCount(*segment));
      } else {
        sessionLine("stream final ignored duplicate len=" + len + " durationMs=" + duration +
                    stopReasonSuffix(event.stop_reason));
      }
    } else {
      sessionLine("stream stopped empty durationMs=" + duration + stopReasonSuffix(event.stop_reason) +
                  (liveMetricsLoggingEnabled_ ? " " + clientMetricsSummary(event) : ""));
      logInputPauseEvent("stopped", "empty", "empty_final", event.seq, noted, incoming, previousLen,
                         segment ? std::optional<std::size_t>(0) : std::nullopt);
    }
    // The words are typed; then what ended the recording, when it was not the user (the
    // microphone went away) or it failed.
    if (event.error) {
      const std::string errorLine = firstErrorLine(*event.error);
      const common::ErrorKind kind = common::error_kind_named(event.error_kind.value_or(""));
      const DictationNotice notice = dictationFailureNotice(kind, errorLine, true);
      sessionLine("stream stopped error=" + errorTextForLog(notice, errorLine) + stopReasonSuffix(event.stop_reason));
      notify(notice);
    }
    badgeOff();
    stopping_ = true;
    return;
  }
  if (type == "error") {
    const std::string errorLine = firstErrorLine(event.message.value_or(""));
    const DictationNotice notice = dictationFailureNotice(common::ErrorKind::general, errorLine, microphoneOpen_);
    write("session=" + streamSessionID + " stream error message=" + errorTextForLog(notice, errorLine));
    notify(notice);
    badgeOff();
    restoreSnapshotUnlessPausedInputDirty();
    terminateStreamProcess();
    finish(streamSessionID);
    return;
  }
  sessionLine("stream ignored type=" + type);
}

}  // namespace parly::app
