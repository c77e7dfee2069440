// A whole live dictation with real parts: speech played into the test's PulseAudio microphone is
// recorded by the real client daemon, transcribed by the real parly-serve on the committed trained
// model, and typed by the controller into the text-target program on the private desktop, through
// AT-SPI into a line edit and through XTest into the keys-only field. The stop reply is read from a
// pass-through wrapper of the client; the fields are read from the program itself.
#include "live_dictation_fixture.h"

namespace parly::app {
namespace {

using LiveDictationEndToEnd = LiveDictationFixture;

TEST_F(LiveDictationEndToEnd, TheLineEditEndsWithTheStopRepliesTranscriptThroughAccessibility) {
  auto target = start({"--line", "note:", "--focus", "line"});
  const std::string transcript = dictate();
  ASSERT_FALSE(transcript.empty()) << logText();
  const QString field = target->text("line");
  EXPECT_TRUE(field.startsWith("note:")) << field.toStdString();
  EXPECT_TRUE(field.endsWith(QString::fromStdString(transcript))) << field.toStdString() << " / " << transcript;
  EXPECT_EQ(logText().find("switching to key-event insert fallback"), std::string::npos);
  expectNoWordsInLog(transcript);
}

TEST_F(LiveDictationEndToEnd, TheKeysOnlyFieldGetsTheTranscriptAsKeys) {
  auto target = start({"--keys", "", "--focus", "keys"});
  const std::string transcript = dictate();
  ASSERT_FALSE(transcript.empty()) << logText();
  // Keys are read by the program in its own time.
  const QString expected = QString::fromStdString(transcript);
  EXPECT_TRUE(eventually([&] { return target->text("keys").endsWith(expected); }))
      << target->text("keys").toStdString() << " / " << transcript;
  expectNoWordsInLog(transcript);
}

}  // namespace
}  // namespace parly::app
