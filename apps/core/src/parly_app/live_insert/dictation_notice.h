// What a dictation tells the user when it cannot do what the shortcut asked: a title and a sentence
// saying what happened and what to do, shown where the user looks (an alert or the tray), and a
// word for the log. Decided by a table from the failure's kind (the client's exit status, the
// server's), and from the words only for a failure that has no kind; no desktop here.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace parly::app {

struct DictationNotice {
  // One word for the log line ("no_microphone", "microphone_lost", "edited", ...).
  std::string kind;
  std::string title;
  std::string text;
  // Where the notice's button leads.
  enum class Action { none, microphoneSettings, modelStep, settings };
  Action action = Action::none;
  friend bool operator==(const DictationNotice&, const DictationNotice&) = default;
};

// The first non-blank line of a program's error output, without a leading "error: ", at most 300
// bytes (cut at a character boundary). Empty when there is none or it is not UTF-8.
std::string firstErrorLine(std::string_view errorOutput);

// The notice of a dictation whose client failed with a failure of `errorKind` (the kind its exit
// status names, common/exit_status.h, or the `error_kind` of its `stopped` line) and `errorLine`
// (from `firstErrorLine`); `during` tells a failure while recording from one at the start. A kind
// with a notice of its own gets it whatever the words say; the words choose only for `general` (a
// client from before the kinds, a failure of no kind), and a failure neither tells gets
// "dictation_failed" with its words.
DictationNotice dictationFailureNotice(common::ErrorKind errorKind, std::string_view errorLine, bool during);

// The error as the log keeps it: the text of an error the table knows (a device, the server, the
// model: these never quote what was said), else only its length, since an unknown error text may
// quote the transcript.
std::string errorTextForLog(const DictationNotice& notice, std::string_view errorLine);

// The notice of a speech server that stopped and is not started again, from its cause's kind (its
// exit status, or the state its status reply named) and the words it gave (the server's first
// error line; empty for the supervisor's own message), which the notice quotes: the model step
// for a model that cannot be used, else Settings.
DictationNotice serverStartFailureNotice(common::ErrorKind cause, std::string_view words);

// The user edited inside the dictated text, so the rest could not be typed: it is on the clipboard.
DictationNotice editedSpanNotice();

// The window the dictation began in did not come back in time: the transcript is on the clipboard.
DictationNotice focusMovedNotice();

}  // namespace parly::app
