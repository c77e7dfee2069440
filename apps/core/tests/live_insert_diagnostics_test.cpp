/*
 * Checks the text helpers that turn live-insert state into log lines: reason tokens, trimmed text,
 * metric summaries, redacted command output and the input pause line. The expected strings are
 * mostly whole lines, so renaming, reordering or adding a field in a helper fails here. Absent
 * optional values print as "nil", while plain counters print 0. The tests are independent of one
 * another except for the build info table and environment variable that the verbose-log test
 * overrides.
 */
#include "parly_app/live_insert/diagnostics.h"

#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "parly_app/shell/app_build_info.h"
#include "parly_testing/scratch.h"

namespace parly::app {
namespace {

TEST(LiveInsertDiagnosticsTest, ReasonTokens) {
  // Outer white space is trimmed first, then each scalar other than an ASCII letter, digit or
  // underscore becomes one underscore. Nothing left after trimming gives "unknown", so a token is
  // not empty in these cases.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  paused user input \n", "paused_user_input"},
      {"input_pause_timeout", "input_pause_timeout"},
      {"", "unknown"},
      {" \t\n", "unknown"},
      {"caf\xC3\xA9", "caf_"},  // é is one scalar
      {"a.b-c", "a_b-c"},
      {"ok\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "ok__"},  // thumbs up with a skin tone: two scalars
  };
  for (const auto& [reason, token] : cases) {
    // Names the failing row, since the expectation line is the same for all of them.
    SCOPED_TRACE(reason);
    EXPECT_EQ(logReasonToken(reason), token);
  }
  // Unlike the bare token, a missing or blank reason gives no suffix at all rather than "unknown".
  // The leading space belongs to the suffix, so it can be appended straight to a log line.
  EXPECT_EQ(stopReasonSuffix(std::nullopt), "");
  EXPECT_EQ(stopReasonSuffix(std::string("  \n")), "");
  EXPECT_EQ(stopReasonSuffix(std::string("input_pause_timeout")), " stopReason=input_pause_timeout");
  EXPECT_EQ(stopReasonSuffix(std::string(" user stop ")), " stopReason=user_stop");
}

TEST(LiveInsertDiagnosticsTest, TrimmedForLogIsOneLineOfAtMost300Characters) {
  std::string text;
  // Each newline and tab pair collapses to one space, so a repeat shrinks from 10 characters to 9.
  // About 900 remain, still enough to reach the limit of 300.
  for (int i = 0; i < 100; ++i) text += "abcdefgh\n\t";  // 1,000 characters
  const std::string trimmed = trimmedForLog(text);
  EXPECT_EQ(trimmed.size(), 300u);
  EXPECT_EQ(trimmed.find('\n'), std::string::npos);
  EXPECT_EQ(trimmed.substr(0, 20), "abcdefgh abcdefgh ab");

  // The literal is split because a hex escape takes every hex digit that follows: a "c" right
  // after \x83 would be read as part of the escape.
  EXPECT_EQ(trimmedForLog("  a \n\n b\xE2\x80\x83"
                          "c  "),
            "a b c");  // an em space is white space too
  EXPECT_EQ(trimmedForLog(" \n "), "");
  // A flag is one character: the cut never splits it.
  std::string flags;
  // Each flag is two scalars, and each scalar is a surrogate pair in UTF-16, so one flag is 4
  // QString units. Keeping 300 of the 301 flags gives 1,200 units; counting scalars instead would
  // keep only 150 flags.
  for (int i = 0; i < 301; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  EXPECT_EQ(QString::fromStdString(trimmedForLog(flags)).size(), 300 * 4);
}

TEST(LiveInsertDiagnosticsTest, Summaries) {
  EXPECT_EQ(finalDeltaSummary(std::nullopt), "rewrite=nil");
  // The numbers agree with each other: with 2 common characters, 3 - 2 = 1 backspace removes the
  // old tail and 5 - 2 = 3 characters are inserted.
  EXPECT_EQ(finalDeltaSummary(DeltaApplicationStats{true, 3, 5, 2, 1, 3}),
            "rewriteChanged=true previousLen=3 newLen=5 common=2 backspaces=1 insertedLen=3");

  records::DaemonResponse reply;
  EXPECT_EQ(debugSummary(reply), "debug=nil");
  // An engaged but default debug record is not the same as an absent one: it prints every field
  // instead of "debug=nil".
  reply.debug = records::RealtimeDebugInfo{};
  reply.debug->chunks_sent = 4;
  const std::string summary = debugSummary(reply);
  // Only the start and end of the summary are checked, so the fields between them are not covered
  // by this test.
  EXPECT_TRUE(summary.starts_with(
      "chunksCaptured=0 chunks=4 commits=0 pendingCommits=0 events=0 errors=0 lastEvent=nil inputState=nil "
      "captureElapsedMs=nil sentAudioMs=0 audioSampleRateHz=nil captureAudioRealtimeRatio=nil"))
      << summary;
  EXPECT_TRUE(
      summary.ends_with("inputPauseBoundaryResetApplied=nil inputPauseRightPadSamples=nil "
                        "inputPauseBoundaryDroppedJobs=nil inputPauseBoundaryResetReason=nil"))
      << summary;

  // Ratios are rounded to three decimals, 0.98765 to 0.988. An explicit false must print as
  // "false", distinct from the "nil" of an unset flag.
  reply.debug->capture_audio_realtime_ratio = 0.98765;
  reply.debug->input_pause_boundary_reset_applied = false;
  reply.debug->input_pause_boundary_reset_reason = "flush";
  EXPECT_NE(debugSummary(reply).find(" captureAudioRealtimeRatio=0.988 "), std::string::npos);
  EXPECT_NE(debugSummary(reply).find(" inputPauseBoundaryResetApplied=false "), std::string::npos);

  records::StreamEvent event;
  event.type = "metric";
  event.metrics.capture_elapsed_ms = 1500;
  event.metrics.capture_audio_realtime_ratio = 1.0;
  event.metrics.chunks_sent = 9;
  event.metrics.input_pause_boundary_reset_applied = true;
  // The counters come last here, not first as in the debug summary, and an unset pendingCommits is
  // "nil" where the debug summary printed 0.
  EXPECT_EQ(clientMetricsSummary(event),
            "captureElapsedMs=1500 sentAudioMs=0 audioSampleRateHz=nil captureAudioRealtimeRatio=1.000 "
            "websocketSendMs=nil maxWebsocketSendMs=0 audioQueueDepth=0 maxAudioQueueDepth=0 daemonConfigLoadMs=nil "
            "wsRequestBuildMs=nil wsConnectMs=nil wsSessionUpdateMs=nil realtimeWorkerReadyMs=nil recorderStartMs=nil "
            "firstAudioCallbackMs=nil firstAudioSendMs=nil firstNonSilentAudioMs=nil firstNonSilentAudioOffsetMs=nil "
            "inputPauseBoundaryResetApplied=true inputPauseRightPadSamples=nil inputPauseBoundaryDroppedJobs=nil "
            "inputPauseBoundaryResetReason=nil chunksCaptured=0 chunks=9 commits=0 pendingCommits=nil events=0");
}

TEST(LiveInsertDiagnosticsTest, Redaction) {
  struct Case {
    const char* name;
    std::string output;
    bool suppress;
    std::string logged;
  };
  // A JSON object is written back compactly with its keys in byte order, capitals before lower
  // case, which is why the expected text is reordered. A matching key loses its whole value,
  // whether object, array, null or number. Output that is not an object stays unchanged, trailing
  // newline included, unless suppress is set.
  const std::vector<Case> cases{
      {"nested example", R"({"ok":true,"transcript":"hello there","debug":{"raw_transcript":"hello","chunks_sent":4}})",
       false, R"({"debug":{"chunks_sent":4,"raw_transcript":"<redacted>"},"ok":true,"transcript":"<redacted>"})"},
      {"object inside an array", R"({"events":[{"text_fragment":"hi","seq":1},"plain",[{"text":"x"}],3]})", false,
       R"({"events":[{"seq":1,"text_fragment":"<redacted>"},"plain",[{"text":"x"}],3]})"},
      {"any value of a transcript key", R"({"preview":{"a":1},"Delta":[1],"lastStableSnapshot":null,"PID":42})", false,
       R"({"Delta":"<redacted>","PID":"<redacted>","lastStableSnapshot":"<redacted>","preview":"<redacted>"})"},
      {"plain text kept", "error: recording not active\n", false, "error: recording not active\n"},
      {"plain text suppressed", "error: recording not active\n", true, "<suppressed-command-output>"},
      {"top-level array kept", R"([{"text":"secret"}])", false, R"([{"text":"secret"}])"},
      {"top-level array suppressed", R"([{"text":"secret"}])", true, "<suppressed-command-output>"},
      {"empty", "", true, "<suppressed-command-output>"},
      {"a key given twice is still redacted", R"({"transcript":"one","transcript":"two"})", false,
       R"({"transcript":"<redacted>"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactedCommandOutput(c.output, c.suppress), c.logged);
  }
  // Case, underscores and hyphens do not matter in a match, so the snake, camel and hyphenated
  // spellings are equal.
  for (const char* key : {"transcript_preview", "transcriptPreview", "last-raw-candidate", "PID", "Text"}) {
    EXPECT_TRUE(shouldRedactCommandOutputKey(key)) << key;
  }
  // A matching prefix is not enough: "pids" stays although "PID" is redacted.
  for (const char* key : {"ok", "chunks_sent", "pids", "message", "error"}) {
    EXPECT_FALSE(shouldRedactCommandOutputKey(key)) << key;
  }
}

TEST(LiveInsertDiagnosticsTest, VerboseLogOnlyOutsideProductionWithTheExactSwitch) {
  // The switch stays at "1" while the channel changes, so the first two results differ by channel
  // alone.
  parly_testing::ScopedEnv verbose("PARLY_VERBOSE_LIVE_INSERT_LOG", "1");
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "development"}});
  EXPECT_TRUE(shouldLogVerboseLiveInsert());
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "production"}});
  EXPECT_FALSE(shouldLogVerboseLiveInsert());
  // A channel other than production is set so that the false below comes from the value "true",
  // not from the channel.
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "beta"}});
  {
    parly_testing::ScopedEnv yes("PARLY_VERBOSE_LIVE_INSERT_LOG", "true");
    EXPECT_FALSE(shouldLogVerboseLiveInsert());
  }
  // The table is set through a static call, so the override is dropped here to keep it from
  // reaching later tests. The checks above are non-fatal, so a failed one still gets to this line.
  AppBuildInfo::setTableForTesting(std::nullopt);
}

TEST(LiveInsertDiagnosticsTest, InputPauseEventLine) {
  // eventSeq, incomingLen and segmentLen are left unset to show that they print as "nil".
  // traceFields is inserted as given between eventInputState and incomingLen, so its inputState is
  // separate from the event's own.
  InputPauseEventLine line;
  line.sessionID = "ab12cd34";
  line.event = "baseline";
  line.decision = "rebased";
  line.reason = "resume_request";
  line.eventInputState = "resuming";
  line.traceFields = "pauseSeq=1 inputState=resuming baselineLen=0 lastStreamTextLen=5 emittedLen=5";
  line.previousStreamLen = 5;
  EXPECT_EQ(inputPauseEventLine(line),
            "session=ab12cd34 input pause event=baseline decision=rebased reason=resume_request eventSeq=nil "
            "eventInputState=resuming pauseSeq=1 inputState=resuming baselineLen=0 lastStreamTextLen=5 emittedLen=5 "
            "incomingLen=nil previousStreamLen=5 segmentLen=nil");
}

}  // namespace
}  // namespace parly::app
