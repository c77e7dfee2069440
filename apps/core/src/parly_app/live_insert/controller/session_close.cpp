// Pausing, resuming and closing a live dictation: the shortcut's second press, the client's pause
// and resume confirmations, the pause time-out, the close that writes the final text (at most once
// per session) and the close that writes nothing, the end of a session, cancelling, and putting the
// field back after a failure.
#include <QString>

#include <algorithm>

#include "parly_app/live_insert/apply_delta.h"
#include "parly_app/insertion/text_characters.h"
#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/live_insert/diagnostics.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/shell/logging.h"

namespace parly::app {
namespace {
std::string boolText(bool v) {
  return v ? "true" : "false";
}
}  // namespace

// The three texts appear as character counts, so a trace shows how far baseline, stream text and
// typed text have drifted apart without putting dictated words in the log.
std::string LiveInsertController::inputPauseTraceFields() const {
  return "pauseSeq=" + std::to_string(inputPauseSequence_) + " inputState=" + std::string(rawValue(inputPauseState_)) +
         " baselineLen=" + std::to_string(liveInsertCharacterCount(currentSegmentBaseline_)) +
         " lastStreamTextLen=" + std::to_string(liveInsertCharacterCount(lastStreamText_)) +
         " emittedLen=" + std::to_string(liveInsertCharacterCount(lastEmitted_));
}

// Gives "nil" while no pause has been confirmed, because inputPausedStartedAt_ is set by
// markInputPausedConfirmed and not by the key press.
std::string LiveInsertController::inputPausedDurationMsText(Time at) const {
  const auto ms = liveInsertMilliseconds(inputPausedStartedAt_, at);
  return ms ? std::to_string(*ms) : std::string("nil");
}

// The pointer stays set here; the exit callback made in launchStream drops it once the child has
// really gone.
void LiveInsertController::terminateStreamProcess() {
  if (streamProcess_ && streamProcess_->isRunning()) streamProcess_->terminate();
}

// This task is cancelled by its scheduler id, unlike the stop and poll tasks, whose tokens are
// checked inside the closures. Calling it with nothing pending does nothing, so the closing paths
// need not ask first.
void LiveInsertController::cancelInputPauseCloseTask() {
  if (inputPauseCloseTask_) services_.scheduler->cancel(*inputPauseCloseTask_);
  inputPauseCloseTask_.reset();
}

void LiveInsertController::stop() {
  // A press during a close is dropped here, so one session does not start a second stop command
  // from the shortcut.
  if (!isActive_ || stopping_) return;
  // With pausing on, the press pauses instead of closing, and the dictation ends later through a
  // resume that fails, the time-out or another close.
  if (inputPauseEnabled_) {
    pauseInput();
    return;
  }
  sessionLine("stop requested");
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::closing);
  badgeOff();
  // Set before the task is queued: if the child exits in the meantime, handleStreamExit must take
  // it as part of this close and not report a failure.
  stopping_ = true;
  TaskToken task;
  stopTask_ = task;
  const std::string id = sessionID_;
  const Life weak = life();
  // The stop runs after this call has returned, so session, activity and token are checked again.
  // A finish or a hard close in between cancels the token held in stopTask_.
  services_.scheduler->schedule(std::chrono::milliseconds(0), [this, weak, task, id] {
    if (!weak || task.isCancelled()) return;
    if (!(sessionID_ == id && isActive_ && stopping_)) return;
    sessionLine("stop command scheduled");
    // The final text must be written first: finish drops the field adapter and clears the baseline
    // that the writing depends on.
    stopAndApplyFinal(id, [this, weak, task, id] {
      if (!weak || task.isCancelled()) return;
      if (!(sessionID_ == id && isActive_ && stopping_)) return;
      terminateStreamProcess();
      finish(id);
    });
  });
}

void LiveInsertController::pauseInput() {
  // A pause starts from the active state alone, so a press while pausing, paused or resuming
  // changes nothing.
  if (!isActive_ || inputPauseState_ != InputPauseState::active || stopping_) return;
  ++inputPauseSequence_;
  sessionLine("input pause requested " + inputPauseTraceFields());
  badgeOff();
  // Entered before the command is sent, so a second press during the wait finds no active state
  // and sends no second pause.
  inputPauseState_ = InputPauseState::pausing;
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::closing);
  const std::string id = sessionID_;
  const Life weak = life();
  runParly({"transcribe", "pause", "--json"}, 5, [this, weak, id](LiveInsertCommandResult result) {
    if (!weak || sessionID_ != id || !isActive_) return;
    const auto reply = records::decode_command_reply(result.stdout);
    // Exit status 0 is not enough: the reply must also say that the recording still runs and that
    // its input is paused. Anything less, a reply that cannot be decoded included, counts as a
    // failed pause.
    if (result.status == 0 && reply && reply->ok && reply->recording && reply->debug &&
        reply->debug->input_state == "paused") {
      if (liveMetricsLoggingEnabled_) sessionLine("input pause debug " + debugSummary(*reply));
      markInputPausedConfirmed(id);
      return;
    }
    sessionLine("input pause miss reason=pause_failed pausedDurationMs=" + inputPausedDurationMsText(now()) +
                " status=" + std::to_string(result.status));
    // With the microphone's state unknown, the session is closed rather than left half paused; the
    // words so far are still written unless the pause was marked dirty.
    hardCloseLiveStream(id, "pause_failed");
  });
}

void LiveInsertController::markInputPausedConfirmed(const std::string& expectedSessionID) {
  // A confirmation that arrives during a close must not take the listeners back from closing to
  // paused.
  if (sessionID_ != expectedSessionID || !isActive_ || stopping_) return;
  // The active state is accepted too, for a confirmation that comes without a pause request. Once
  // paused, a repeated confirmation is dropped, so it cannot restart the time-out.
  if (inputPauseState_ != InputPauseState::active && inputPauseState_ != InputPauseState::pausing) return;
  inputPauseState_ = InputPauseState::paused;
  if (!inputPausedStartedAt_) inputPausedStartedAt_ = now();
  badgeOff();
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::paused);
  // The time-out counts from the confirmation, not from the press, so a slow pause command does
  // not shorten it.
  scheduleInputPauseCloseTask(expectedSessionID);
  sessionLine("paused input confirmed " + inputPauseTraceFields());
}

void LiveInsertController::scheduleInputPauseCloseTask(const std::string& expectedSessionID) {
  // At most one close task is pending: without this, the older id would be overwritten and its
  // task could no longer be cancelled.
  cancelInputPauseCloseTask();
  const Life weak = life();
  const auto delay = std::chrono::seconds(clampedInputPauseTimeout(inputPauseTimeoutSeconds_));
  inputPauseCloseTask_ = services_.scheduler->schedule(
      std::chrono::duration_cast<std::chrono::milliseconds>(delay), [this, weak, expectedSessionID] {
        if (!weak) return;
        // The task is running, so its id is spent; it is dropped before hardCloseLiveStream, which
        // would otherwise try to cancel it.
        inputPauseCloseTask_.reset();
        // A resume already under way has left the paused state, and a late time-out must not close
        // it.
        if (sessionID_ != expectedSessionID || !isActive_ || inputPauseState_ != InputPauseState::paused || stopping_)
          return;
        sessionLine("input pause close reason=input_pause_timeout pausedDurationMs=" +
                    inputPausedDurationMsText(now()));
        hardCloseLiveStream(expectedSessionID, "input_pause_timeout");
      });
}

void LiveInsertController::resumePausedInput(std::optional<Time> triggeredAt) {
  if (!isActive_ || inputPauseState_ != InputPauseState::paused || stopping_) return;
  // A dirty pause cannot be continued at the old place, so the session ends without its final text
  // being written to the field.
  if (pausedInputDirty_) {
    sessionLine("paused resume miss reason=paused_input_dirty pausedDurationMs=" + inputPausedDurationMsText(now()));
    hardCloseLiveStreamWithoutApplyingFinal(sessionID_, "paused_input_dirty");
    return;
  }
  // The baseline first, on the field of the pause: what was typed there stays there.
  rebaseSegmentBaseline("resume_request");
  // The clock starts after the rebase, so resumeRecaptureMs covers the capture alone. The capture
  // replaces the adapter that the rebase has just used, which is why these two steps cannot be
  // swapped.
  const Time captureStart = now();
  insertionAdapter_ = services_.fieldCapture->capture(sessionID_);
  const auto recaptureMs = liveInsertMilliseconds(captureStart, now()).value_or(0);
  hotkeyTriggeredAt_ = triggeredAt;
  // Whatever the rebase left here was typed through the old adapter. The new one has typed
  // nothing, so the next delta must start from an empty text.
  lastEmitted_.clear();
  // The first-time marks are cleared so that latencies after the resume are measured from this
  // press and not from the start of the session.
  firstServerDeltaAt_.reset();
  firstUIInsertionAt_.reset();
  firstPartialMs_.reset();
  firstPreviewLogged_ = false;
  // The state changes and the time-out is cancelled before the command goes out, so the pause
  // cannot time out while the resume is on its way.
  inputPauseState_ = InputPauseState::resuming;
  cancelInputPauseCloseTask();
  showBadge();
  sessionLine("paused input resume requested resumeRecaptureMs=" + std::to_string(recaptureMs) +
              " pausedDurationMs=" + inputPausedDurationMsText(now()) + " " + inputPauseTraceFields());
  const std::string id = sessionID_;
  // The microphone takes input again at once; the sound plays beside it.
  playStartSound();
  sendResume(id);
}

void LiveInsertController::sendResume(const std::string& id) {
  const Life weak = life();
  runParly({"transcribe", "resume", "--json"}, 5, [this, weak, id](LiveInsertCommandResult result) {
    // A reply for a session that has ended or been replaced must not touch the present one.
    if (!weak || sessionID_ != id || !isActive_) return;
    const auto reply = records::decode_command_reply(result.stdout);
    // As with the pause, the input state in the reply decides: a recording that runs but is still
    // paused counts as a failed resume.
    if (result.status == 0 && reply && reply->ok && reply->recording && reply->debug &&
        reply->debug->input_state == "active") {
      markInputResumedConfirmed(id);
      return;
    }
    // A refused resume can carry a verdict on the microphone, which is passed on before the
    // session closes. A reply without one changes nothing.
    applyMicHealth(reply ? reply->mic_health : std::nullopt);
    sessionLine("paused resume miss reason=resume_failed pausedDurationMs=" + inputPausedDurationMsText(now()) +
                " status=" + std::to_string(result.status));
    hardCloseLiveStream(id, "resume_failed");
  });
}

void LiveInsertController::markInputResumedConfirmed(const std::string& expectedSessionID) {
  if (sessionID_ != expectedSessionID || !isActive_) return;
  // Both paused and resuming are accepted, so a confirmation also counts when it was not asked for
  // here. A second one finds the state active and is dropped, and the listeners are told once per
  // resume.
  if (inputPauseState_ != InputPauseState::paused && inputPauseState_ != InputPauseState::resuming) return;
  // Read on entry, so the time the callbacks below take is not added to the pause.
  const std::string duration = inputPausedDurationMsText(now());
  inputPauseState_ = InputPauseState::active;
  pausedInputDirty_ = false;
  cancelInputPauseCloseTask();
  showBadge();
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::transcribing);
  if (onInputCaptureResumed) onInputCaptureResumed();
  sessionLine("paused resume hit pausedDurationMs=" + duration + " " + inputPauseTraceFields());
  inputPausedStartedAt_.reset();
}

void LiveInsertController::rebaseSegmentBaseline(const std::string& reason) {
  // Only what reached the field joins the baseline: text the focus rule held back stays in the
  // segment, so it is typed once it can be, or with the final text.
  const QString whole = QString::fromStdString(lastStreamText_);
  // Example: the stream text is "Hello world again", the segment "world again" and the typed text
  // "world". Then typed is 5, first is 17 − 11 = 6 and end is 11, so the baseline becomes "Hello
  // world", lastEmitted_ becomes empty and 6 characters, " again", are held back.
  const QString segment = QString::fromStdString(segmentOf(lastStreamText_));
  const QString emitted = QString::fromStdString(lastEmitted_);
  // Only typed text that agrees with the segment counts. With "worms" typed and "world" in the
  // segment, 3 characters join the baseline and "ms" stays in lastEmitted_.
  const qsizetype typed = commonPrefixLength(emitted, segment);
  const auto wholeBounds = characterBoundaries(whole);
  const auto segmentBounds = characterBoundaries(segment);
  // The segment is the whole text after its first (count − segment count) characters.
  const auto first = static_cast<qsizetype>(wholeBounds.size() - segmentBounds.size());
  // The limits keep the index inside the boundary list: the last entry is the end of the text, and
  // a segment longer than the whole would make first negative.
  const auto end = std::min<qsizetype>(first + typed, static_cast<qsizetype>(wholeBounds.size()) - 1);
  // QString::left counts UTF-16 units, not characters, so the cut goes through the boundary table;
  // a plain count could split an emoji or a combined letter.
  currentSegmentBaseline_ =
      whole.left(wholeBounds[static_cast<std::size_t>(std::max<qsizetype>(end, 0))]).toStdString();
  const auto emittedBounds = characterBoundaries(emitted);
  lastEmitted_ = emitted.mid(emittedBounds[static_cast<std::size_t>(typed)]).toStdString();
  // The adapter is told the same count that was just cut from lastEmitted_, so the two keep
  // agreeing on what is still open to change.
  if (insertionAdapter_) insertionAdapter_->commitTypedPrefix(typed);
  // The boundary list has one entry more than there are characters, hence the 1 taken off before
  // the typed part.
  const qsizetype heldBack = static_cast<qsizetype>(segmentBounds.size()) - 1 - typed;
  if (heldBack > 0) sessionLine("segment held back kept len=" + std::to_string(heldBack) + " reason=" + reason);
  if (!liveMetricsLoggingEnabled_) return;
  sessionLine("input pause event=baseline decision=rebased reason=" + reason + " eventSeq=nil eventInputState=" +
              std::string(rawValue(inputPauseState_)) + " " + inputPauseTraceFields() +
              " incomingLen=nil previousStreamLen=" + std::to_string(liveInsertCharacterCount(lastStreamText_)) +
              " segmentLen=nil");
}

// True tells the caller to write nothing. It may also start the close itself, so a caller must not
// go on with the session's text after that.
bool LiveInsertController::closeWithoutWritingIfNeeded(const std::string& reason) {
  if (noApplyCloseInProgress_) {
    sessionLine("stream write suppressed reason=" + reason);
    return true;
  }
  // The dirty mark matters while input is not active; a confirmed resume clears it.
  if (pausedInputDirty_ && inputPauseState_ != InputPauseState::active) {
    sessionLine("paused input dirty close reason=" + reason);
    hardCloseLiveStreamWithoutApplyingFinal(sessionID_, reason);
    return true;
  }
  return false;
}

void LiveInsertController::hardCloseLiveStream(const std::string& expectedSessionID, const std::string& reason) {
  if (sessionID_ != expectedSessionID || !isActive_) return;
  // The choice between the two closes is made here, so callers need not check the dirty mark
  // before asking for a close.
  if (pausedInputDirty_) {
    hardCloseLiveStreamWithoutApplyingFinal(expectedSessionID, reason);
    return;
  }
  stopping_ = true;
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::closing);
  cancelInputPauseCloseTask();
  // An earlier stop loses its right to finish the session, but its command may already be running
  // and its reply can still write the text. finalApplied_ then makes the second reply a logged
  // duplicate.
  if (stopTask_) stopTask_->cancel();
  TaskToken task;
  stopTask_ = task;
  const Life weak = life();
  services_.scheduler->schedule(std::chrono::milliseconds(0), [this, weak, task, expectedSessionID, reason] {
    if (!weak || task.isCancelled()) return;
    if (sessionID_ != expectedSessionID || !isActive_) return;
    sessionLine("hard close starting reason=" + reason);
    stopAndApplyFinal(expectedSessionID, [this, weak, task, expectedSessionID] {
      if (!weak || task.isCancelled()) return;
      if (sessionID_ != expectedSessionID || !isActive_) return;
      terminateStreamProcess();
      finish(expectedSessionID);
    });
  });
}

void LiveInsertController::hardCloseLiveStreamWithoutApplyingFinal(const std::string& expectedSessionID,
                                                                   const std::string& reason) {
  // The flag makes this close start once per session, although the input monitor, the resume and
  // the stream can all ask for it.
  if (sessionID_ != expectedSessionID || !isActive_ || noApplyCloseInProgress_) return;
  stopping_ = true;
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::closing);
  badgeOff();
  // Raised before the task is queued, so stream text that arrives from now on is already
  // suppressed by closeWithoutWritingIfNeeded.
  noApplyCloseInProgress_ = true;
  cancelInputPauseCloseTask();
  if (stopTask_) stopTask_->cancel();
  TaskToken task;
  stopTask_ = task;
  const Life weak = life();
  const std::string token = logReasonToken(reason);
  services_.scheduler->schedule(std::chrono::milliseconds(0), [this, weak, task, expectedSessionID, token] {
    if (!weak || task.isCancelled()) return;
    if (sessionID_ != expectedSessionID || !isActive_) return;
    sessionLine("no-apply stop starting reason=" + token);
    const Time started = now();
    // The same stop command as for a normal close, but its output is not decoded: the transcript
    // is dropped and just the status and the time-out are looked at.
    runParly({"transcribe", "stop", "live_insert", "--json"}, 10,
             [this, weak, task, expectedSessionID, token, started](LiveInsertCommandResult result) {
               if (!weak || task.isCancelled()) return;
               if (sessionID_ != expectedSessionID || !isActive_) return;
               sessionLine("no-apply stop finished noApplyStopMs=" +
                           std::to_string(liveInsertMilliseconds(started, now()).value_or(0)) +
                           " status=" + std::to_string(result.status) + " timedOut=" + boolText(result.timedOut) +
                           " reason=" + token);
               // A server that did not answer the stop in time may still hold the recording, so it
               // is killed before the session ends.
               if (result.timedOut) killDaemonProcess();
               terminateStreamProcess();
               finish(expectedSessionID);
             });
  });
}

// Without an expected id the reply is taken for whichever session is current. The function given
// as then runs after success and failure alike, but not when the session has changed or the
// controller is gone.
void LiveInsertController::stopAndApplyFinal(std::optional<std::string> expectedSessionID, std::function<void()> then) {
  const std::string id = expectedSessionID.value_or(sessionID_);
  write("session=" + id + " stop command starting");
  const Life weak = life();
  runParly({"transcribe", "stop", "live_insert", "--json"}, 10,
           [this, weak, id, expectedSessionID, then = std::move(then)](LiveInsertCommandResult result) {
             if (!weak) return;
             const auto reply = records::decode_command_reply(result.stdout);
             if (reply && liveMetricsLoggingEnabled_) write("session=" + id + " stop debug " + debugSummary(*reply));
             // The reply belongs to an older session: applying it would type old words into the
             // field of the new one.
             if (expectedSessionID && sessionID_ != *expectedSessionID) {
               write("session=" + id + " stop response ignored current=" + sessionID_);
               return;
             }
             std::optional<std::string> text = reply ? reply->transcript : std::nullopt;
             // Text before the last pause is already in the baseline, so it is cut off here;
             // otherwise it would be typed a second time.
             if (text) *text = segmentOf(*text);
             updateMicGate(text);
             applyMicHealth(reply ? reply->mic_health : std::nullopt);
             const std::string recording = reply ? boolText(reply->recording) : std::string("false");
             // Text wins over the exit status: a stop that reports an error but still delivers a
             // transcript has it written.
             if (reply && text && !text->empty()) {
               const std::string len = std::to_string(liveInsertCharacterCount(*text));
               if (finalApplied_) {
                 write("session=" + id + " final ignored duplicate len=" + len +
                       " stopStatus=" + std::to_string(result.status) + " timedOut=" + boolText(result.timedOut) +
                       " recording=" + recording);
               } else {
                 const auto stats = applyDelta(*text, *reply);
                 // Set even if the adapter could not type the text; that case is handled by the
                 // clipboard just below.
                 finalApplied_ = true;
                 write("session=" + id + " final applied len=" + len + " stopStatus=" + std::to_string(result.status) +
                       " timedOut=" + boolText(result.timedOut) + " recording=" + recording + " " +
                       finalDeltaSummary(stats));
                 logFinalKeptOffTheFieldIfNeeded(*text);
               }
             } else if (result.status != 0) {
               write("session=" + id + " stop failed status=" + std::to_string(result.status) +
                     " stderr=" + stderrDigest(result.stderr));
               if (result.timedOut) killDaemonProcess();
             } else if (!reply) {
               write("session=" + id + " stop completed but response decode failed stdout=<suppressed>");
             } else {
               write("session=" + id + " stop completed empty recording=" + recording);
             }
             // Reached after an empty, failed or unreadable reply too, so the session still ends
             // and does not hang in closing.
             if (then) then();
           });
}

void LiveInsertController::logFinalKeptOffTheFieldIfNeeded(const std::string& finalSegment) {
  if (!insertionAdapter_ || !insertionAdapter_->spanLost()) return;
  // The field was edited inside the dictation where it can no longer be told where the dictated
  // words end: nothing more is written there. The final text goes to the clipboard instead.
  sessionLine("final not typed reason=dictated_span_lost len=" +
              std::to_string(liveInsertCharacterCount(finalSegment)));
  keepRestOnClipboard(finalSegment);
}

void LiveInsertController::keepRestOnClipboard(const std::string& finalSegment) {
  // Done once per session, until start clears the flag. It is set before the copying, so a failed
  // copy is neither repeated nor announced twice.
  if (restOnClipboard_ || finalSegment.empty()) return;
  restOnClipboard_ = true;
  // Without a clipboard service this is false, and the notice then says that the rest could not be
  // kept.
  const bool copied = services_.copyToClipboard && services_.copyToClipboard(finalSegment);
  sessionLine(std::string("final kept on the clipboard copied=") + (copied ? "true" : "false"));
  DictationNotice notice = editedSpanNotice();
  if (!copied) notice.text = "Dictation stopped: you edited the text. The rest could not be put on the clipboard.";
  notify(notice);
}

void LiveInsertController::finish(std::optional<std::string> expectedSessionID) {
  // A late close of an earlier session must not tear down the current one. Passing no id ends
  // whatever session is current, as cancel does.
  if (expectedSessionID && *expectedSessionID != sessionID_) {
    write("session=" + *expectedSessionID + " finish ignored current=" + sessionID_);
    return;
  }
  if (pollTask_) pollTask_->cancel();
  pollTask_.reset();
  if (stopTask_) stopTask_->cancel();
  stopTask_.reset();
  cancelInputPauseCloseTask();
  badgeCoordinator_->stopInputMonitor();
  badgeCoordinator_->stopReanchorObservers();
  badgeOff();
  // Focus is given back through the adapter, so this has to come before the adapter is dropped.
  if (insertionAdapter_) insertionAdapter_->restoreFocus();
  insertionAdapter_.reset();
  lastEmitted_.clear();
  lastStreamText_.clear();
  currentSegmentBaseline_.clear();
  inputPauseState_ = InputPauseState::active;
  inputPausedStartedAt_.reset();
  pausedInputDirty_ = noApplyCloseInProgress_ = false;
  expectedRecordingID_.reset();
  // The session counts as ended before the listeners hear of it, so one that queries the
  // controller in its callback finds it idle.
  isActive_ = stopping_ = false;
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::inactive);
  if (onStateChange) onStateChange(false);
  // The counters and the session id outlive the session for this line; start resets them. The old
  // id also lets late callbacks be matched and then dropped as inactive.
  sessionLine(
      "session finished durationMs=" + std::to_string(liveInsertMilliseconds(sessionStartedAt_, now()).value_or(0)) +
      " firstPartialMs=" + (firstPartialMs_ ? std::to_string(*firstPartialMs_) : std::string("nil")) +
      " deltas=" + std::to_string(deltaCount_) + " finalLen=" + std::to_string(finalTextLength_) +
      " insertedChars=" + std::to_string(insertedCharacterCount_));
}

void LiveInsertController::cancel() {
  sessionLine("cancel requested");
  stopping_ = true;
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::closing);
  if (pollTask_) pollTask_->cancel();
  if (stopTask_) stopTask_->cancel();
  cancelInputPauseCloseTask();
  // No stop command is sent on this path: the child is told to end and its text is given up.
  terminateStreamProcess();
  badgeOff();
  // The field is put back while the adapter still exists; finish drops it.
  restoreSnapshotUnlessPausedInputDirty();
  finish(std::nullopt);
}

void LiveInsertController::restoreSnapshotUnlessPausedInputDirty() {
  // After a dirty pause the field may hold what the user typed, and restoring the older content
  // would wipe it out.
  if (pausedInputDirty_) {
    sessionLine(std::string("snapshot restore skipped reason=") +
                (noApplyCloseInProgress_ ? "no_apply_close" : "paused_input_dirty"));
    return;
  }
  if (noApplyCloseInProgress_) {
    sessionLine("snapshot restore skipped reason=no_apply_close");
    return;
  }
  if (!insertionAdapter_) return;
  // The adapter writes its own "snapshot restored" or "snapshot restore skipped" line, and puts
  // nothing back once the field holds other text than this dictation left there.
  insertionAdapter_->restoreSnapshot();
}

void LiveInsertController::applyMicHealth(const std::optional<records::MicHealth>& verdict) {
  if (!verdict) return;
  // A quiet or silent verdict is dropped, unlogged, until the session has transcribed a word.
  // Other verdicts pass at once.
  if ((verdict->state == records::MicHealthState::too_quiet || verdict->state == records::MicHealthState::silent) &&
      !micHealthSessionGate_.hasTranscribedWord)
    return;
  services_.micHealthStore->apply(MicHealthStatus::fromRecord(*verdict));
  sessionLine("mic health state=" + std::string(records::mic_health_state_name(verdict->state)));
}

}  // namespace parly::app
