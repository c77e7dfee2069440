// The attached preview and the stream verb of the real parly-cli while its daemon records the
// test's PulseAudio server and streams to the scripted realtime server: what each debug switch
// prints on standard error, the stream's partial lines, and a start refused for a missing device.
#include <signal.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/runtime.h"
#include "fake_realtime_server.h"
#include "program_support.h"
#include "parly_testing/pulse_server.h"

namespace {

using namespace client_test;
using nlohmann::json;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  for (const auto& line : split_lines(text)) out.push_back(json::parse(line, nullptr, false));
  return out;
}

class LiveVerbs : public ::testing::Test {
 protected:
  LiveVerbs() {
    // A tone source stands in for a speaker: capture runs on the sound server's own clock.
    if (pulse_.failure().empty()) {
      (void)pulse_.pactl({"load-module", "module-sine-source", "source_name=tone", "frequency=440"});
    }
    configure("Sine source at 440 Hz");
  }
  ~LiveVerbs() override {
    (void)run({"stop"});
    if (auto pid = parly::daemon::read_pid_from_path(dir_ / "rt" / "daemon.pid")) {
      if (parly::daemon::process_is_alive_non_zombie(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  }
  void SetUp() override { ASSERT_EQ(pulse_.failure(), ""); }

  void configure(const std::string& device) const {
    write_file(dir_ / "config.toml",
               "[server]\nbaseUrl = \"" + server_.base_url() + "\"\n[audio]\ndevice = \"" + device + "\"\n");
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.path().string()},
            {"PARLY_RUNTIME_DIR", (dir_ / "rt").string()},
            {"PARLY_CONFIG_FILE", (dir_ / "config.toml").string()},
            {"PARLY_NO_FORWARD", "1"},
            {"PARLY_DISABLE_MANAGED_SERVE", "1"},
            {"PULSE_SERVER", pulse_.server_address()},
            {"PATH", "/usr/bin:/bin"}};
  }
  RunResult run(const std::vector<std::string>& args) const {
    return run_program(PARLY_CLI_BIN, args, env(), dir_.path());
  }
  // Runs an attached start with `switches` until the preview shows both deltas, then stops it
  // from another process; the attached process's standard error.
  std::string attached_run(const std::vector<std::string>& switches) {
    std::vector<std::string> args{"transcribe", "start"};
    args.insert(args.end(), switches.begin(), switches.end());
    Running attached(args, env(), dir_.path());
    EXPECT_TRUE(eventually([&] { return attached.out().find("the cat") != std::string::npos; }))
        << attached.out() << attached.err();
    const auto stop = run({"transcribe", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "recording stopped (source=realtime, fallback_used=false)\nhello world\n");
    EXPECT_EQ(attached.wait(), 0) << attached.err();
    const std::string out = attached.out();
    EXPECT_TRUE(
        out.starts_with("recording started (llmApi=openai-realtime, mode=live, commitMs=200)\n"
                        "live preview attached (stop with: parly-cli transcribe stop)\nthe cat"))
        << out;
    EXPECT_TRUE(out.ends_with("\nlive preview ended\n")) << out;
    return attached.err();
  }

  TempDir dir_;
  parly_test::PulseServer pulse_;
  parly_test::FakeRealtimeServer server_{{.deltas = {"the", " cat"}}};
};

TEST_F(LiveVerbs, WithoutDebugSwitchesStandardErrorStaysEmpty) {
  EXPECT_EQ(attached_run({}), "");
}

TEST_F(LiveVerbs, DebugPrintsTheSummaryOnlyWhenItChanges) {
  const auto lines = split_lines(attached_run({"--debug"}));
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("[live-debug] chunks=")) << lines[i];
    EXPECT_NE(lines[i].find(" last_error=<none>"), std::string::npos) << lines[i];
    if (i > 0) {
      EXPECT_NE(lines[i], lines[i - 1]);
    }
  }
  // The last summary has seen the server's answers.
  EXPECT_NE(lines.back().find(" last=response.done "), std::string::npos) << lines.back();
}

TEST_F(LiveVerbs, DebugJsonPrintsEachEventOnceInOrderAndTheMeterWhenItsKeyChanges) {
  const std::string err = attached_run({"--debug-json"});
  // Raw excerpts of the server's events hold the delta texts and the session details.
  EXPECT_EQ(err.find("\"delta\""), std::string::npos) << err;
  EXPECT_EQ(err.find("commitsSeen"), std::string::npos) << err;
  EXPECT_EQ(err.find("cat"), std::string::npos) << err;

  std::vector<json> events;
  std::vector<json> meters;
  for (const auto& line : json_lines(err)) {
    ASSERT_TRUE(line.is_object()) << err;
    if (line["kind"] == "realtime_event") {
      events.push_back(line);
    } else {
      ASSERT_EQ(line["kind"], "audio_meter") << line.dump();
      meters.push_back(line);
    }
  }
  // Every event the worker noted, once each and in the order they came: the session's answer,
  // then each delta before the commit's done.
  ASSERT_GE(events.size(), 5u) << err;
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1) << events[i].dump();
  const std::vector<std::string> first = {"session.updated", "transcription.delta", "response.done",
                                          "transcription.delta", "response.done"};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(events[i]["type"], first[i]) << i;
  EXPECT_FALSE(events[0].contains("raw_excerpt_omitted"));
  EXPECT_EQ(events[1]["text_fragment_chars"], 3);
  EXPECT_EQ(events[1]["raw_excerpt_omitted"], true);
  // The noted fragment is trimmed: " cat" counts three.
  EXPECT_EQ(events[3]["text_fragment_chars"], 3);
  EXPECT_EQ(events[2]["raw_excerpt_omitted"], true);

  // A meter line only when the rounded levels or the counts moved.
  ASSERT_FALSE(meters.empty()) << err;
  const auto key = [](const json& m) {
    return json{m["chunks"],
                m["samples"],
                std::round(m["last_rms"].get<double>() * 10000),
                std::round(m["last_peak"].get<double>() * 10000),
                std::round(m["avg_rms"].get<double>() * 10000),
                m["silent_chunks"]};
  };
  for (std::size_t i = 1; i < meters.size(); ++i) EXPECT_NE(key(meters[i]), key(meters[i - 1])) << i;
  EXPECT_GT(meters.back()["chunks"].get<std::uint64_t>(), 0u);
  EXPECT_GT(meters.back()["last_rms_dbfs"].get<double>(), -40.0);
}

TEST_F(LiveVerbs, StreamPrintsTheStartTheFirstPartialMetricAndEachNewPartial) {
  Running stream({"transcribe", "stream", "--jsonl"}, env(), dir_.path());
  ASSERT_TRUE(eventually([&] { return stream.out().find("\"text\":\"the cat\"") != std::string::npos; }))
      << stream.out() << stream.err();
  const auto stop = run({"transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "recording stopped (source=realtime, fallback_used=false)\nhello world\n");
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  EXPECT_EQ(stream.err(), "");

  const auto lines = json_lines(stream.out());
  std::vector<std::string> types;
  for (const auto& line : lines) types.push_back(line.value("type", "?"));
  ASSERT_GE(lines.size(), 6u) << stream.out();
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"started", "metric", "partial", "partial"}))
      << stream.out();
  EXPECT_EQ(lines[0]["message"], "recording started");
  EXPECT_EQ(lines[0]["recording_id"], 0);
  EXPECT_EQ(lines[1]["name"], "time_to_first_partial_ms");
  EXPECT_EQ(lines[1]["partial_at_ms"], lines[2]["at_ms"]);
  EXPECT_EQ(lines[2]["text"], "the");
  EXPECT_EQ(lines[2]["delta"], "the");
  EXPECT_EQ(lines[3]["text"], "the cat");
  EXPECT_EQ(lines[3]["delta"], " cat");
  // Whatever came between (the final's own text, as a correction) is partials; then the
  // microphone's health and the stop.
  for (std::size_t i = 4; i + 2 < lines.size(); ++i) EXPECT_EQ(types[i], "partial") << stream.out();
  EXPECT_EQ(types[types.size() - 2], "mic_health");
  EXPECT_EQ(lines.back()["type"], "stopped");
  EXPECT_EQ(lines.back()["text"], "hello world");
  EXPECT_EQ(lines.back()["recording_id"], 0);
  // No partial repeats the one before it.
  for (std::size_t i = 3; i + 2 < lines.size(); ++i) EXPECT_NE(lines[i]["text"], lines[i - 1]["text"]);
}

TEST_F(LiveVerbs, StreamStartRefusedForAMissingDevicePrintsTheMicrophoneHealthAndFails) {
  configure("Nowhere Mic");
  const auto r = run({"transcribe", "stream", "--jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: requested input device not found\n");
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["type"], "mic_health");
  EXPECT_TRUE(lines[0]["at_ms"].is_number());
  EXPECT_EQ(lines[0]["mic_health"]["state"], "missing_input") << r.out;
  EXPECT_EQ(server_.connections(), 0u);
}

}  // namespace
