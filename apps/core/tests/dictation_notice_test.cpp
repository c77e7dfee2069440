// What the user reads when a dictation fails, from the kind of the client's failure (and its text
// where it has no kind), and what the log keeps.
#include <gtest/gtest.h>

#include "parly_app/live_insert/dictation_notice.h"

namespace parly::app {
namespace {

using common::ErrorKind;

TEST(AppFailureShownNoticeTable, TheClientsErrorsBecomeWhatToDo) {
  struct Case {
    ErrorKind errorKind;
    std::string_view errorOutput;
    bool during;
    std::string_view kind;
    DictationNotice::Action action;
  };
  const Case cases[] = {
      // Failures the client's exit status names: the kind decides, whatever the words say.
      {ErrorKind::unreachable, "error: failed connecting to socket /run/parly/daemon.sock: No such file or directory\n",
       false, "server", DictationNotice::Action::settings},
      {ErrorKind::unreachable, "error: no model found on the server\n", true, "server",
       DictationNotice::Action::settings},
      {ErrorKind::model_unusable, "error: failed loading the converted model in /cache\n", false, "model",
       DictationNotice::Action::modelStep},
      {ErrorKind::model_unusable, "error: the server could not decode the weights\n", true, "model",
       DictationNotice::Action::modelStep},
      // A time-out that names the server is a time-out, not a server that is not running.
      {ErrorKind::timed_out,
       "error: the server at http://127.0.0.1:4077 did not answer within 600 s: request timed out\n", false,
       "dictation_failed", DictationNotice::Action::settings},
      {ErrorKind::rejected, "error: http status 500: model failed to decode\n", false, "dictation_failed",
       DictationNotice::Action::settings},
      // What the daemon reports of a recording, by the kind its line or reply names: a failed
      // transcription whose words name the model (a tensor of it) is not a model that cannot be used,
      // and a lost microphone is lost even at the start.
      {ErrorKind::transcription_failed,
       "error: parly-serve could not transcribe the recording: the model's decoder produced no tokens\n", true,
       "decode_failed", DictationNotice::Action::settings},
      {ErrorKind::input_lost, "error: microphone lost during the recording (the audio input stream failed: x)\n", false,
       "microphone_lost", DictationNotice::Action::microphoneSettings},
      {ErrorKind::action_failed, "error: stop hook action failed: model.sh failed with status 1\n", true,
       "action_failed", DictationNotice::Action::settings},
      {ErrorKind::action_failed, "error: exit 3\n", false, "action_failed", DictationNotice::Action::settings},
      // Among a failed action's notices the words choose: a paste held back keeps the words on the
      // clipboard.
      {ErrorKind::action_failed,
       "error: stop hook action failed: paste skipped: the window did not come back; the transcript stays on the "
       "clipboard\n",
       false, "kept_on_clipboard", DictationNotice::Action::none},
      // A recording already running has no notice of its own.
      {ErrorKind::busy, "error: recording already active\n", false, "dictation_failed",
       DictationNotice::Action::settings},
      // Failures of no kind (a client from before the kinds, a microphone missing at the start): the
      // words tell.
      {ErrorKind::general, "error: no default audio input device available\n", false, "no_microphone",
       DictationNotice::Action::microphoneSettings},
      {ErrorKind::general, "error: requested input device not found\n", false, "microphone_missing",
       DictationNotice::Action::microphoneSettings},
      {ErrorKind::general, "error: audio input stream failed: Entity killed\n", true, "microphone_lost",
       DictationNotice::Action::microphoneSettings},
      {ErrorKind::general, "error: No model found in /cache\nsecond line\n", false, "model",
       DictationNotice::Action::modelStep},
      {ErrorKind::general, "error: failed to connect to 127.0.0.1:4077: Connection refused", false, "server",
       DictationNotice::Action::settings},
      {ErrorKind::general, "error: stop hook action failed: exit 3\n", false, "action_failed",
       DictationNotice::Action::settings},
      {ErrorKind::general, "\n\n  error: something new  \n", false, "dictation_failed",
       DictationNotice::Action::settings},
  };
  for (const Case& c : cases) {
    const std::string line = firstErrorLine(c.errorOutput);
    const DictationNotice notice = dictationFailureNotice(c.errorKind, line, c.during);
    EXPECT_EQ(notice.kind, c.kind) << c.errorOutput;
    EXPECT_EQ(notice.action, c.action) << c.errorOutput;
    EXPECT_FALSE(notice.title.empty());
    EXPECT_FALSE(notice.text.empty());
  }
  // The unknown error is named in the text the user reads, and only its length reaches the log.
  const DictationNotice unknown = dictationFailureNotice(ErrorKind::general, "something new", false);
  EXPECT_NE(unknown.text.find("something new"), std::string::npos);
  EXPECT_EQ(errorTextForLog(unknown, "something new"), "<13 bytes>");
  const DictationNotice timedOut = dictationFailureNotice(ErrorKind::timed_out, "the server did not answer", false);
  EXPECT_NE(timedOut.text.find("the server did not answer"), std::string::npos) << timedOut.text;
  // The words stay quoted where the notice quotes them.
  const DictationNotice decode =
      dictationFailureNotice(ErrorKind::transcription_failed, "the model's decoder produced no tokens", true);
  EXPECT_NE(decode.text.find("(the model's decoder produced no tokens)"), std::string::npos) << decode.text;
  const DictationNotice known =
      dictationFailureNotice(ErrorKind::general, "no default audio input device available", false);
  EXPECT_EQ(errorTextForLog(known, "no default audio input device available"),
            "no default audio input device available");
}

TEST(AppFailureShownNoticeTable, TheFirstErrorLineIsCutAtACharacter) {
  EXPECT_EQ(firstErrorLine(""), "");
  EXPECT_EQ(firstErrorLine("\xff\xfe"), "");
  EXPECT_EQ(firstErrorLine("error: one\ntwo"), "one");
  const std::string longLine = std::string(299, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(firstErrorLine(longLine), std::string(299, 'a'));
}

// A server that stopped for good: the model step when its cause is a model that cannot be used,
// else Settings, whatever its words name; its own words are quoted.
TEST(AppFailureShownNoticeTable, AServerThatCannotStartLeadsToTheModelStepOrSettings) {
  const DictationNotice model = serverStartFailureNotice(
      ErrorKind::model_unusable, "Parly stopped unexpectedly: No model found. Run 'parly-serve model download' first.");
  EXPECT_EQ(model.kind, "server_model");
  EXPECT_EQ(model.action, DictationNotice::Action::modelStep);
  EXPECT_NE(model.text.find("\u201cParly stopped unexpectedly: No model found."), std::string::npos) << model.text;
  const DictationNotice unnamed = serverStartFailureNotice(ErrorKind::model_unusable, "");
  EXPECT_EQ(unnamed.kind, "server_model");
  const DictationNotice port =
      serverStartFailureNotice(ErrorKind::general, "Parly stopped unexpectedly: Address already in use");
  EXPECT_EQ(port.kind, "server_stopped");
  EXPECT_EQ(port.action, DictationNotice::Action::settings);
  EXPECT_NE(port.text.find("Address already in use"), std::string::npos);
  // Words that name the model do not make the cause the model.
  const DictationNotice named = serverStartFailureNotice(
      ErrorKind::general, "Parly stopped unexpectedly: another parly-serve (model voxtral) holds port 4077");
  EXPECT_EQ(named.kind, "server_stopped");
  EXPECT_EQ(named.action, DictationNotice::Action::settings);
  const DictationNotice silent = serverStartFailureNotice(ErrorKind::general, "");
  EXPECT_EQ(silent.action, DictationNotice::Action::settings);
  EXPECT_EQ(silent.text.find("It said"), std::string::npos) << silent.text;
}

}  // namespace
}  // namespace parly::app
