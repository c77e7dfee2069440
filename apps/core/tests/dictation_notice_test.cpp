// What the user reads when a dictation fails, from the client's error text, and what the log keeps.
#include <gtest/gtest.h>

#include "parly_app/live_insert/dictation_notice.h"

namespace parly::app {
namespace {

TEST(AppFailureShownNoticeTable, TheClientsErrorsBecomeWhatToDo) {
  struct Case {
    std::string_view errorOutput;
    bool during;
    std::string_view kind;
    DictationNotice::Action action;
  };
  const Case cases[] = {
      {"error: no default audio input device available\n", false, "no_microphone",
       DictationNotice::Action::microphoneSettings},
      {"error: requested input device not found\n", false, "microphone_missing",
       DictationNotice::Action::microphoneSettings},
      {"error: audio input stream failed: Entity killed\n", true, "microphone_lost",
       DictationNotice::Action::microphoneSettings},
      {"error: No model found in /cache\nsecond line\n", false, "model", DictationNotice::Action::modelStep},
      {"error: failed to connect to 127.0.0.1:4077: Connection refused", false, "server",
       DictationNotice::Action::settings},
      {"\n\n  error: something new  \n", false, "dictation_failed", DictationNotice::Action::settings},
  };
  for (const Case& c : cases) {
    const std::string line = firstErrorLine(c.errorOutput);
    const DictationNotice notice = dictationFailureNotice(line, c.during);
    EXPECT_EQ(notice.kind, c.kind) << c.errorOutput;
    EXPECT_EQ(notice.action, c.action) << c.errorOutput;
    EXPECT_FALSE(notice.title.empty());
    EXPECT_FALSE(notice.text.empty());
  }
  // The unknown error is named in the text the user reads, and only its length reaches the log.
  const DictationNotice unknown = dictationFailureNotice("something new", false);
  EXPECT_NE(unknown.text.find("something new"), std::string::npos);
  EXPECT_EQ(errorTextForLog(unknown, "something new"), "<13 bytes>");
  const DictationNotice known = dictationFailureNotice("no default audio input device available", false);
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

// A server that stopped for good: the model step when its line names the model, else Settings;
// its own words are quoted.
TEST(AppFailureShownNoticeTable, AServerThatCannotStartLeadsToTheModelStepOrSettings) {
  const DictationNotice model =
      serverStartFailureNotice("Parly stopped unexpectedly: No model found. Run 'parly-serve model download' first.");
  EXPECT_EQ(model.kind, "server_model");
  EXPECT_EQ(model.action, DictationNotice::Action::modelStep);
  EXPECT_NE(model.text.find("\u201cParly stopped unexpectedly: No model found."), std::string::npos) << model.text;
  const DictationNotice port = serverStartFailureNotice("Parly stopped unexpectedly: Address already in use");
  EXPECT_EQ(port.kind, "server_stopped");
  EXPECT_EQ(port.action, DictationNotice::Action::settings);
  EXPECT_NE(port.text.find("Address already in use"), std::string::npos);
  const DictationNotice silent = serverStartFailureNotice("");
  EXPECT_EQ(silent.action, DictationNotice::Action::settings);
  EXPECT_EQ(silent.text.find("It said"), std::string::npos) << silent.text;
}

}  // namespace
}  // namespace parly::app
