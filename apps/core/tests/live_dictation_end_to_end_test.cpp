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

// The microphone goes away during the dictation: the real daemon ends the recording, its stopped
// line names the loss by kind, and the user is told the microphone stopped after the words heard
// before it are typed.
TEST_F(LiveDictationEndToEnd, AMicrophoneLostDuringTheDictationIsToldByItsKind) {
  auto target = start({"--line", "", "--focus", "line"});
  controller_->start(std::chrono::steady_clock::now());
  const auto streamOut = bundle_ / "out" / "transcribe-stream.out";
  ASSERT_TRUE(eventually([&] { return readFile(streamOut).find("\"started\"") != std::string::npos; }))
      << readFile(streamOut) << logText();
  pulse_.start_playback(speech_);
  ASSERT_TRUE(eventually([&] { return readFile(streamOut).find("\"partial\"") != std::string::npos; }))
      << readFile(streamOut) << logText();
  EXPECT_EQ(pulse_.wait_playback(), 0);
  ASSERT_EQ(pulse_.unload_microphone().status, 0);
  ASSERT_TRUE(eventually([&] { return !controller_->isActive(); })) << readFile(streamOut) << logText();
  EXPECT_NE(readFile(streamOut).find(R"("error_kind":"input_lost")"), std::string::npos) << readFile(streamOut);
  ASSERT_EQ(notices_.size(), 1u) << logText();
  EXPECT_EQ(notices_[0].kind, "microphone_lost");
  EXPECT_EQ(notices_[0].action, DictationNotice::Action::microphoneSettings);
}

}  // namespace
}  // namespace parly::app
