// The dictation notices and the table from client errors to what the user reads.
#include "parly_app/live_insert/dictation_notice.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"

namespace parly::app {

namespace {

struct NoticeRow {
  // The kind of failure (the client's exit status, a stream line's `error_kind`) this row is for;
  // `general` for the rows only the error's words tell (a microphone missing at the start).
  common::ErrorKind errorKind;
  // Lower-case pieces of the client's error, for a failure of no kind and between the rows of one
  // kind; the first row with one of them wins.
  std::array<std::string_view, 4> pieces;
  bool onlyDuring;
  std::string_view kind;
  std::string_view title;
  std::string_view text;
  DictationNotice::Action action;
};

constexpr std::array<NoticeRow, 8> kRows{{
    {common::ErrorKind::action_failed,
     {"stays on the clipboard", "is on the clipboard", {}},
     false,
     "kept_on_clipboard",
     "Transcript on the clipboard",
     "Parly did not paste the transcript: the window you dictated into did not come back. It is on the "
     "clipboard: paste it where you want it.",
     DictationNotice::Action::none},
    {common::ErrorKind::action_failed,
     {"hook action failed", "hook actions failed", "action failed"},
     false,
     "action_failed",
     "An action of this shortcut could not run",
     "One of the shortcut's start or stop actions failed. Check its actions in Settings.",
     DictationNotice::Action::settings},
    {common::ErrorKind::general,
     {"no default audio input device", "no default input device", "no input device"},
     false,
     "no_microphone",
     "No microphone found",
     "Parly could not find a microphone. Connect one, or choose one in Settings, then press the shortcut again.",
     DictationNotice::Action::microphoneSettings},
    {common::ErrorKind::general,
     {"requested input device not found", "input device not found", {}},
     false,
     "microphone_missing",
     "The chosen microphone is not connected",
     "Connect it again, or choose another microphone in Settings, then press the shortcut again.",
     DictationNotice::Action::microphoneSettings},
    {common::ErrorKind::input_lost,
     {"microphone lost", "audio input", "sound server", "entity killed"},
     true,
     "microphone_lost",
     "The microphone stopped",
     "The microphone went away during the dictation. What was heard so far was kept. Check the microphone, "
     "then press the shortcut again.",
     DictationNotice::Action::microphoneSettings},
    {common::ErrorKind::model_unusable,
     {"model", "no model found", {}},
     false,
     "model",
     "The speech model cannot be used",
     "Parly's speech model is missing or cannot be used. Open the model step to download one or choose a model "
     "folder.",
     DictationNotice::Action::modelStep},
    {common::ErrorKind::unreachable,
     {"connection refused", "failed to connect", "server"},
     false,
     "server",
     "The speech server is not running",
     "Parly could not reach its speech server. Open Settings to check it, then press the shortcut again.",
     DictationNotice::Action::settings},
    {common::ErrorKind::transcription_failed,
     {"decode", "transcription failed", "backend"},
     false,
     "decode_failed",
     "Nothing could be transcribed",
     "The speech server failed on this recording. Open Settings to check the model, then try again.",
     DictationNotice::Action::settings},
}};

bool validUtf8Cut(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

std::string firstErrorLine(std::string_view errorOutput) {
  if (!common::is_valid_utf8(errorOutput)) return {};
  std::size_t from = 0;
  while (from < errorOutput.size()) {
    std::size_t end = errorOutput.find('\n', from);
    if (end == std::string_view::npos) end = errorOutput.size();
    std::string_view line = common::trim_whitespace(errorOutput.substr(from, end - from));
    from = end + 1;
    if (line.empty()) continue;
    if (line.starts_with("error: ")) line.remove_prefix(7);
    constexpr std::size_t kMax = 300;
    if (line.size() > kMax) {
      std::size_t cut = kMax;
      while (cut > 0 && !validUtf8Cut(line, cut)) --cut;
      line = line.substr(0, cut);
    }
    return std::string(line);
  }
  return {};
}

namespace {

DictationNotice noticeOf(const NoticeRow& row, std::string_view errorLine) {
  std::string text(row.text);
  // What failed, in the error's own words, where the row cannot say it.
  if (row.kind == "action_failed" || row.kind == "decode_failed") text += " (" + std::string(errorLine) + ")";
  return {std::string(row.kind), std::string(row.title), std::move(text), row.action};
}

}  // namespace

DictationNotice dictationFailureNotice(common::ErrorKind errorKind, std::string_view errorLine, bool during) {
  const std::string lower = common::ascii_lower(errorLine);
  const auto saysIt = [&](const NoticeRow& row) {
    return std::ranges::any_of(
        row.pieces, [&](std::string_view piece) { return !piece.empty() && lower.find(piece) != std::string::npos; });
  };
  // A failure of a kind: that kind decides, since the words may name another kind's part (a
  // time-out that names the server, a failure that names the model). Among the rows of one kind (a
  // failed action whose paste was held back, and any other failed action) the words choose, and
  // the kind's last row stands when none matches. A failure of no kind: the words alone.
  const NoticeRow* last = nullptr;
  for (const NoticeRow& row : kRows) {
    if (errorKind != common::ErrorKind::general) {
      if (row.errorKind != errorKind) continue;
      last = &row;
    } else if (row.onlyDuring && !during) {
      continue;
    }
    if (saysIt(row)) return noticeOf(row, errorLine);
  }
  if (last != nullptr) return noticeOf(*last, errorLine);
  std::string text = "The dictation could not go on";
  if (!errorLine.empty()) text += ": " + std::string(errorLine);
  text += ". Open Settings to check the microphone and the model, then press the shortcut again.";
  return {"dictation_failed", "Dictation failed", std::move(text), DictationNotice::Action::settings};
}

std::string errorTextForLog(const DictationNotice& notice, std::string_view errorLine) {
  if (errorLine.empty()) return "<none>";
  if (notice.kind == "dictation_failed") return fmt::format("<{} bytes>", errorLine.size());
  return std::string(errorLine);
}

DictationNotice serverStartFailureNotice(common::ErrorKind cause, std::string_view words) {
  const std::string said = words.empty() ? std::string() : " It said: \u201c" + std::string(words) + "\u201d";
  if (cause == common::ErrorKind::model_unusable) {
    return {"server_model", "The speech server could not start",
            "Parly's speech model is missing or cannot be used, so the speech server stopped." + said +
                " Open the model step to download the model or choose a model folder.",
            DictationNotice::Action::modelStep};
  }
  return {"server_stopped", "The speech server could not start",
          "Parly's speech server stopped and was not started again." + said +
              " Open Settings to check the server's address and key, then switch Parly on again in the menu.",
          DictationNotice::Action::settings};
}

DictationNotice editedSpanNotice() {
  return {"edited", "Dictation stopped", "Dictation stopped: you edited the text. The rest is on the clipboard.",
          DictationNotice::Action::none};
}

DictationNotice focusMovedNotice() {
  return {"focus_moved", "Transcript on the clipboard",
          "The window you dictated into did not come back, so nothing was pasted. The transcript is on the "
          "clipboard.",
          DictationNotice::Action::none};
}

}  // namespace parly::app
