// Live metrics of the decode worker: the engine time taken from backend debug objects, the
// values in session_debug, and when the first delta, live metrics and summary lines are printed.
#include <gtest/gtest.h>

#include "session_worker_support.h"

namespace {

using namespace worker_test;

TEST(LiveMetrics, EngineTimeFromDebugObjects) {
  struct Case {
    const char* debug;
    std::optional<std::uint64_t> expected;
  };
  // A top-level "realtime" object wins over the one under "runtime", so the second case gives 5
  // and not 900. Negative, fractional and string values count as absent, a total of zero gives no
  // value, and a sum too large for 64 bits stops at the maximum instead of wrapping.
  const Case cases[] = {
      {R"({"runtime":{"realtime":{"encoderTotalUs":300,"decoderTotalUs":700}}})", 1000},
      {R"({"realtime":{"encoderTotalUs":5},"runtime":{"realtime":{"encoderTotalUs":900}}})", 5},
      {R"({"realtime":{"encoderTotalUs":0,"decoderTotalUs":0}})", std::nullopt},
      {R"({"realtime":{"encoderTotalUs":-4,"decoderTotalUs":7}})", 7},
      {R"({"realtime":{"encoderTotalUs":1.5,"decoderTotalUs":"8"}})", std::nullopt},
      {R"({"realtime":{"encoderTotalUs":18446744073709551615,"decoderTotalUs":10}})", UINT64_MAX},
      {R"({"other":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend_realtime_engine_total_us(json::parse(c.debug)), c.expected) << c.debug;
  }
  EXPECT_EQ(backend_realtime_engine_total_us(std::nullopt), std::nullopt);
  EXPECT_EQ(optional_u64_log_value(std::nullopt), "none");
  EXPECT_EQ(optional_u64_log_value(42), "42");
}

// Reads one value from a metric line. The space before the name keeps it from matching the end of
// a longer name, and a name that isn't there gives a marker that differs from the expected values.
std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "<missing>";
  const auto start = at + name.size() + 2;
  // For the last field find returns npos, and substr then simply stops at the end of the line.
  return line.substr(start, line.find(' ', start) - start);
}

// Times are absolute milliseconds on the manual clock. Setting them here matters because the
// harness fills in the current time only where a job has none.
RealtimeDecodeJob metered(RealtimeDecodeJob job, const ManualClock& clock, std::int64_t segment_start,
                          std::int64_t received) {
  job.live_metrics = true;
  job.segment_started_at = clock.at(segment_start);
  job.commit_received_at = clock.at(received);
  job.enqueued_at = clock.at(received);
  return job;
}

TEST(LiveMetrics, SummaryLineOfAFinal) {
  WorkerHarness h;
  h.shared->debug = json::parse(R"({"runtime":{"realtime":{"encoderTotalUs":300,"decoderTotalUs":700}}})");
  const std::int64_t t0 = h.clock.ms.load();
  // The final is processed 2000 ms after the segment began and 500 ms after its commit was
  // received at 1500.
  h.clock.ms = t0 + 2000;
  auto job = metered(final_job(3), h.clock, t0, t0 + 1500);
  // Replaces the 3840 samples that final_job(3) sets; 16000 samples count as 1000 ms of audio
  // below.
  job.audio_samples_total = 16000;
  job.metrics_audio_samples_total = 16000;
  auto sent = h.run({job});
  ASSERT_EQ(h.lines.size(), 1u);
  const std::string& line = h.lines[0];
  // rfind with position 0 tests for a prefix only.
  EXPECT_EQ(line.rfind("parly-serve realtime session summary mode=live backend=scripted elapsedMs=2000 ", 0), 0u)
      << line;
  EXPECT_EQ(field(line, "audioMs"), "1000");
  // Lag is elapsed time minus audio, 2000 - 1000, and the ratio is audio over elapsed time, 1000 /
  // 2000.
  EXPECT_EQ(field(line, "inputLagMs"), "1000");
  EXPECT_EQ(field(line, "audioRealtimeRatio"), "0.500");
  // The two engine totals, 300 and 700 microseconds, add up to 1 ms.
  EXPECT_EQ(field(line, "engineMs"), "1");
  EXPECT_EQ(field(line, "liveRtf"), "0.001");
  EXPECT_EQ(field(line, "commitProcessWallMs"), "500");
  // The ingest values use the time of receipt instead of the time of processing: 1500 - 1000 = 500
  // and 1000 / 1500 = 0.667.
  EXPECT_EQ(field(line, "ingestInputLagMs"), "500");
  EXPECT_EQ(field(line, "ingestAudioRealtimeRatio"), "0.667");
  // No partial ran before this final, so there is no time to count from.
  EXPECT_EQ(field(line, "msSinceLastPartial"), "none");
  EXPECT_EQ(field(line, "nDecodableTokens"), "16");
  EXPECT_EQ(field(line, "heldTailReleaseDelayMs"), "none");
  EXPECT_EQ(line.find('\n'), std::string::npos);

  const json debug = of_type(sent, "response.done").at(0)["response"]["session_debug"];
  EXPECT_EQ(debug["decodeQueueCapacity"], 8);
  EXPECT_EQ(debug["inputLagMs"], 1000);
  // In the JSON these values are numbers, while the line prints them as text with three decimals.
  EXPECT_DOUBLE_EQ(debug["audioRealtimeRatio"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(debug["engineMs"].get<double>(), 1.0);
  EXPECT_EQ(debug["heldTailCanceledRawChangedCount"], 0);
  EXPECT_TRUE(debug.contains("firstDelta"));
}

TEST(LiveMetrics, OffMeansNoLinesAndNoLiveMembers) {
  WorkerHarness h;
  h.shared->script = {"one two", "one two three four"};
  auto sent = h.run({partial_job(1), partial_job(2), final_job(3)});
  EXPECT_TRUE(h.lines.empty());
  for (const auto& r : of_type(sent, "response.done")) {
    const json& debug = r["response"]["session_debug"];
    EXPECT_FALSE(debug.contains("firstDelta"));
    EXPECT_FALSE(debug.contains("heldTailPendingCount"));
    EXPECT_FALSE(debug.contains("decodeWallMs"));
    // The elapsed time is reported even with live metrics off.
    EXPECT_TRUE(debug.contains("elapsedMs"));
  }
}

TEST(LiveMetrics, LiveLineEveryFiveSecondsOfCommits) {
  WorkerHarness h;
  const std::int64_t t0 = h.clock.ms.load();
  struct Case {
    std::int64_t received;
    bool printed;
  };
  // The first interval runs from the segment start, so 4999 is just too early and 5000 prints. The
  // next runs from that print: 9000 is only 4000 later, 10000 a full 5000.
  const Case cases[] = {{1000, false}, {4999, false}, {5000, true}, {9000, false}, {10000, true}};
  // The harness and its worker state last through the loop, so the time of the last print carries
  // over from run to run and the commits keep counting up.
  std::uint64_t commit = 0;
  for (const auto& c : cases) {
    h.clock.ms = t0 + c.received;
    // Cleared for each case, so a line from an earlier run can't be taken for a new one.
    h.lines.clear();
    (void)h.run({metered(partial_job(++commit), h.clock, t0, t0 + c.received)});
    const bool printed = !h.lines.empty() && h.lines.back().rfind("parly-serve live metrics ", 0) == 0;
    EXPECT_EQ(printed, c.printed) << c.received;
  }
}

TEST(LiveMetrics, FirstDeltaLineCountsEmptyDecodes) {
  WorkerHarness h;
  h.shared->script = {"one", "one two three", "one two three four five", "one two three four five six seven"};
  const std::int64_t t0 = h.clock.ms.load();
  std::vector<RealtimeDecodeJob> jobs;
  // All four jobs are received at the segment start and the clock never moves, so the times
  // checked below are 0.
  for (std::uint64_t commit = 1; commit <= 4; ++commit) jobs.push_back(metered(partial_job(commit), h.clock, t0, t0));
  auto sent = h.run(jobs);
  // Commit 4 follows the first delta without printing a second line.
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0].rfind("parly-serve first delta metrics mode=live backend=scripted ", 0), 0u) << h.lines[0];
  // Two decodes agree first at commit 3: the two before gave blank deltas.
  EXPECT_EQ(field(h.lines[0], "emptyDecodeSkips"), "2");
  EXPECT_EQ(field(h.lines[0], "commitIndex"), "3");
  EXPECT_EQ(field(h.lines[0], "firstNonEmptyDeltaMs"), "0");
  const auto responses = of_type(sent, "response.done");
  ASSERT_EQ(responses.size(), 4u);
  // The fourth response still reports 2, so the count stays fixed once the first delta is out.
  EXPECT_EQ(responses[3]["response"]["session_debug"]["firstDelta"]["emptyDecodeSkips"], 2);
  EXPECT_EQ(responses[3]["response"]["session_debug"]["firstDelta"]["firstDecodeStartMs"], 0);
}

}  // namespace
