// The daemon's reply record: every member set survives both text forms, in its fixed key order.
#include "common/records/daemon_response.h"

#include <gtest/gtest.h>

namespace parly::records {
namespace {

// The telemetry starts from its defaults with only two members changed, so a round trip also has
// to keep the untouched ones. A member added to the reply should get a value here too, or the
// comparison below would pass without testing it.
DaemonResponse everyMemberSet() {
  DaemonResponse reply;
  reply.ok = true;
  reply.running = true;
  reply.recording = true;
  reply.ui_visible = true;
  reply.pid = 4321;
  reply.message = "input paused";
  // The quotes and the line feed force the writer to escape.
  reply.transcript = "Hello, \"world\"\n";
  reply.transcript_preview = "Hello";
  // This value does not fit in 32 bits, so a narrower type anywhere on the path would break the
  // round trip.
  reply.transcript_updated_at_ms = 1700000000123;
  reply.duration_ms = 3000;
  // The telemetry is optional and has to hold a record before the two assignments below can reach
  // through it.
  reply.debug = RealtimeDebugInfo{};
  reply.debug->chunks_sent = 7;
  reply.debug->audio.avg_rms = 0.1f;
  reply.mic_health = MicHealth{MicHealthState::too_quiet, 2900, -40.5f, -26.0f, 0.25f, 0.0f};
  reply.error = "stream failed";
  reply.error_kind = "transcription_failed";
  return reply;
}

TEST(DaemonResponse, EveryMemberRoundTripsInBothTextForms) {
  const DaemonResponse reply = everyMemberSet();
  // The loop runs the same reader on the compact line and on the pretty text.
  for (const auto& text : {to_json_line(reply), pretty_response(reply)}) {
    const auto back = decode_response(text);
    // ASSERT leaves the test here on a failed read, so the dereference below never touches an
    // empty result.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, reply);
  }
  const std::string line = to_json_line(reply);
  // Only the start and the end of the line are compared, because the long telemetry record lies
  // between them. In the raw strings `\n` is a backslash and an n, which is how the escaped line
  // feed must appear.
  EXPECT_TRUE(line.starts_with(R"({"ok":true,"running":true,"recording":true,"ui_visible":true,"pid":4321,)"
                               R"("message":"input paused","transcript":"Hello, \"world\"\n",)"
                               R"("transcript_preview":"Hello","transcript_updated_at_ms":1700000000123,)"
                               R"("duration_ms":3000,"debug":{"chunks_captured":0,"chunks_sent":7,)"))
      << line;
  EXPECT_TRUE(line.ends_with(R"("mic_health":{"state":"too_quiet","duration_ms":2900,"active_rms_dbfs":-40.5,)"
                             R"("peak_dbfs":-26.0,"silence_ratio":0.25,"clipping_ratio":0.0},"error":"stream failed",)"
                             R"("error_kind":"transcription_failed"})"))
      << line;
  // The transcript contains a line feed, yet the compact form must stay on one line; an unescaped
  // one would split the reply for whoever reads it line by line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(DaemonResponse, TheFourFlagsAreRequired) {
  // Three of the four flags are present, so the error has to name the fourth.
  const auto missing = decode_response(R"({"ok":true,"running":false,"recording":false})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("missing field `ui_visible`")) << missing.error().message();
  EXPECT_EQ(missing.error().kind(), parly::common::ErrorKind::invalid_input);
  // With all four flags given, the other members may be absent and read as empty optionals. A flag
  // that is false still counts as present.
  const auto bare = decode_response(R"({"ok":false,"running":true,"recording":false,"ui_visible":false})");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_TRUE(bare->running);
  EXPECT_EQ(bare->mic_health, std::nullopt);
  // A reply of a daemon from before the failure kinds: its error stands without one.
  const auto older = decode_response(R"({"ok":false,"running":true,"recording":false,"ui_visible":false,)"
                                     R"("error":"input pause failed"})");
  ASSERT_TRUE(older.has_value()) << older.error().message();
  EXPECT_EQ(older->error, "input pause failed");
  EXPECT_EQ(older->error_kind, std::nullopt);
}

}  // namespace
}  // namespace parly::records
