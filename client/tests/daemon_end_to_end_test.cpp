// The whole daemon as a user has it: `parly-cli __daemon` starts and supervises the real
// parly-serve on a generated tiny model, a recording captures speech played into the test's
// PulseAudio microphone, and the stop returns the transcript, runs the stop hooks and publishes
// it on ui.sock. Killing the server makes the supervisor start it again. Then the same through the
// real parly-cli verbs as a user types them, on the committed trained model: a background
// recording stopped by `transcribe stop`, and `transcribe stream --jsonl` while speech plays.
#include <signal.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/runtime_dir.h"
#include "daemon_test_support.h"
#include "fake_http_server.h"
#include "program_support.h"
#include "parly_testing/pulse_server.h"
#include "test_model.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::eventually;
using daemon_test::SpawnedDaemon;

TEST(DaemonEndToEnd, ManagedServerTranscribesSpeechFromTheMicrophoneAndIsRestartedWhenKilled) {
  parly_cli_test::TempDir tmp;
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const fs::path model = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(model, {}).has_value());
  const fs::path speech = tmp.path() / "speech.wav";
  ASSERT_EQ(parly_test::run_command({"espeak-ng", "-w", speech.string(), "hello from parly, streaming live"}).status,
            0);

  const fs::path bin = tmp.path() / "bin";
  const fs::path calls = tmp.path() / "calls";
  fs::create_directories(bin);
  fs::create_directories(calls);
  hooks_test::write_recorder(bin, "rec", calls, false);
  const std::uint16_t port = parly_test::FakeHttpServer().port();
  hooks_test::write_file(tmp.path() / "config.toml", "[server]\nbaseUrl = 'http://127.0.0.1:" + std::to_string(port) +
                                                         "/v1'\n"
                                                         "[event.hooks.transcribe]\nstop = ['rec stop']\n");

  SpawnedDaemon daemon(tmp.path(), {{"PARLY_DISABLE_MANAGED_SERVE", ""},
                                    {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
                                    {"PARLY_MODEL_DIR", model.string()},
                                    {"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(daemon.start()) << daemon.err();
  const fs::path pid_file = daemon.runtime_dir() / "parly-serve.pid";
  const fs::path monitor = daemon.runtime_dir() / "parly-serve-monitor.json";
  ASSERT_TRUE(fs::exists(pid_file)) << daemon.err();
  ASSERT_TRUE(fs::exists(monitor));

  hooks_test::BusReader bus(daemon.ui_socket());
  ASSERT_TRUE(bus.connected());
  const auto start = daemon.ask({.cmd = "transcribe_start"});
  ASSERT_TRUE(start.ok) << start.error.value_or("");
  ASSERT_EQ(pulse.play(speech).status, 0);
  const auto stop = daemon.ask({.cmd = "transcribe_stop"});
  ASSERT_TRUE(stop.ok) << stop.error.value_or("");
  ASSERT_TRUE(stop.debug.has_value());
  EXPECT_TRUE(stop.debug->transcript_source == "realtime" || stop.debug->transcript_source == "progress")
      << stop.debug->transcript_source.value_or("");
  ASSERT_TRUE(stop.mic_health.has_value());
  EXPECT_EQ(stop.mic_health->state, parly::recording::MicHealthState::good);
  EXPECT_GT(stop.debug->chunks_captured, 0u);
  EXPECT_EQ(stop.debug->chunks_sent, stop.debug->chunks_captured);
  EXPECT_GE(stop.debug->commits_sent, 1u);

  const auto stopped = bus.next_of_type("transcribe.stopped");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["payload"]["transcript"], stop.transcript.value_or(""));
  EXPECT_EQ((*stopped)["payload"]["recording_id"], 0);
  const auto runs = hooks_test::recorded_calls(calls);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args.at(0), "stop");

  // The supervisor notices the dead server and starts another.
  const auto first = parly::common::read_pid_from_path(pid_file);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = hooks_test::read_file(monitor);
        if (text.empty()) return false;
        const auto json = nlohmann::json::parse(text, nullptr, false);
        return json.is_object() && json.value("restart_attempts", 0) == 1 && !json.value("restarting", true);
      },
      std::chrono::seconds(60)))
      << hooks_test::read_file(monitor);
  const auto second = parly::common::read_pid_from_path(pid_file);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
}

// The daemon as `parly-cli` starts it, supervising the real parly-serve on the trained model and
// recording the test's PulseAudio microphone.
class CliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pulse_.failure(), "");
    speech_ = parly_test::spoken_words(dir_.path(), {"we", "need", "more", "water", "today"});
    ASSERT_NE(speech_, "");
    const std::uint16_t port = parly_test::FakeHttpServer().port();
    client_test::write_file(dir_ / "config.toml",
                            "[server]\nbaseUrl = \"http://127.0.0.1:" + std::to_string(port) + "/v1\"\n");
    const auto started = run({"start"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(started.out.starts_with("daemon started (pid=")) << started.out;
    ASSERT_TRUE(fs::exists(dir_ / "rt" / "parly-serve.pid")) << started.out;
  }
  void TearDown() override {
    const auto stop = run({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(fs::exists(dir_ / "rt" / "parly-serve.pid"));
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.path().string()},
            {"PARLY_RUNTIME_DIR", (dir_ / "rt").string()},
            {"PARLY_CONFIG_FILE", (dir_ / "config.toml").string()},
            {"PARLY_NO_FORWARD", "1"},
            {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
            {"PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR},
            {"PULSE_SERVER", pulse_.server_address()},
            {"PATH", "/usr/bin:/bin"}};
  }
  client_test::RunResult run(const std::vector<std::string>& args) const {
    return client_test::run_program(PARLY_CLI_BIN, args, env(), dir_.path());
  }

  client_test::TempDir dir_;
  parly_test::PulseServer pulse_;
  std::string speech_;
};

TEST_F(CliEndToEnd, BackgroundRecordingStoppedFromAnotherCommandPrintsTheTranscript) {
  const auto start = run({"transcribe", "start", "--background"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "recording started (llmApi=openai-realtime, mode=live, commitMs=200)\n");
  ASSERT_EQ(pulse_.play(speech_).status, 0);
  const auto stop = run({"transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const auto end = stop.out.find('\n');
  ASSERT_NE(end, std::string::npos) << stop.out;
  const std::string message = stop.out.substr(0, end);
  EXPECT_TRUE(message == "recording stopped (source=realtime, fallback_used=false)" ||
              message == "recording stopped (source=progress, fallback_used=false)")
      << stop.out;
  // The words themselves are the small model's guess; one line of them follows the message.
  const std::string transcript = stop.out.substr(end + 1);
  EXPECT_GT(transcript.size(), 1u) << stop.out;
  EXPECT_TRUE(transcript.ends_with("\n"));
  EXPECT_EQ(transcript.find('\n'), transcript.size() - 1) << stop.out;
  EXPECT_EQ(run({"transcribe", "status"}).out, "recording=false duration_ms=0\n");
}

TEST_F(CliEndToEnd, StreamWhileSpeechPlaysEndsWithTheStopReplysTranscript) {
  client_test::Running stream({"transcribe", "stream", "--jsonl"}, env(), dir_.path());
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"started\"") != std::string::npos; }))
      << stream.err();
  ASSERT_EQ(pulse_.play(speech_).status, 0);
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"partial\"") != std::string::npos; }))
      << stream.out() << stream.err();
  const auto stop = run({"--json", "transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const auto reply = nlohmann::json::parse(stop.out);
  ASSERT_TRUE(reply["transcript"].is_string()) << stop.out;
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  EXPECT_EQ(stream.err(), "");

  std::vector<nlohmann::json> lines;
  const std::string out = stream.out();
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    lines.push_back(nlohmann::json::parse(out.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines.front()["type"], "started");
  std::size_t partials = 0;
  for (const auto& line : lines) {
    if (line["type"] != "partial") continue;
    ++partials;
    EXPECT_FALSE(line["text"].get<std::string>().empty()) << line.dump();
  }
  EXPECT_GE(partials, 1u) << out;
  EXPECT_EQ(lines.back()["type"], "stopped");
  EXPECT_EQ(lines.back()["text"], reply["transcript"]) << out << stop.out;
}

// The words of a transcript, lower-cased, without punctuation.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

// Whether `heard` holds every word of `expected`, in that order.
bool holds_in_order(const std::vector<std::string>& heard, const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const std::string& word : heard) {
    if (at < expected.size() && word == expected[at]) ++at;
  }
  return at == expected.size();
}

TEST_F(CliEndToEnd, StopRightAfterTheSpeechEndsPrintsEveryWord) {
  const fs::path dir = dir_ / "at-once";
  fs::create_directories(dir);
  // The file ends 100 ms after the last word, no more than the capture path's own latency, and the
  // stop follows its playback at once.
  const std::string speech = parly_test::spoken_words(dir, {"we", "need", "more", "water", "today"}, 100);
  ASSERT_NE(speech, "");
  // What the upload route hears in the same audio is what the live final must hold.
  const auto upload = run({"transcribe", "file", speech});
  ASSERT_EQ(upload.status, 0) << upload.err;
  const std::vector<std::string> expected = words_of(upload.out);
  ASSERT_FALSE(expected.empty()) << upload.out;

  const auto start = run({"transcribe", "start", "--background"});
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_EQ(pulse_.play(speech).status, 0);
  const auto stop = run({"--json", "transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const auto reply = nlohmann::json::parse(stop.out);
  const std::string transcript = reply.value("transcript", std::string());
  EXPECT_TRUE(holds_in_order(words_of(transcript), expected)) << transcript << " / " << upload.out;
}

TEST_F(CliEndToEnd, PauseResumeAndStopPrintBothSegments) {
  client_test::write_file(dir_ / "config.toml",
                          client_test::read_file(dir_ / "config.toml") + "[realtime.input_pause]\nenabled = true\n");
  fs::create_directories(dir_ / "first");
  fs::create_directories(dir_ / "second");
  fs::create_directories(dir_ / "stream");
  const std::string first = parly_test::spoken_words(dir_ / "first", {"we", "need", "more"}, 1000);
  const std::string second = parly_test::spoken_words(dir_ / "second", {"water", "today"}, 1000);
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  const auto first_upload = run({"transcribe", "file", first});
  const auto second_upload = run({"transcribe", "file", second});
  ASSERT_EQ(first_upload.status, 0) << first_upload.err;
  ASSERT_EQ(second_upload.status, 0) << second_upload.err;
  std::vector<std::string> expected = words_of(first_upload.out);
  const std::vector<std::string> second_words = words_of(second_upload.out);
  ASSERT_FALSE(expected.empty());
  ASSERT_FALSE(second_words.empty());
  expected.insert(expected.end(), second_words.begin(), second_words.end());

  client_test::Running stream({"transcribe", "stream", "--jsonl"}, env(), dir_ / "stream");
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"started\"") != std::string::npos; }))
      << stream.err();
  ASSERT_EQ(pulse_.play(first).status, 0);
  const auto pause = run({"transcribe", "pause"});
  ASSERT_EQ(pause.status, 0) << pause.out << pause.err;
  ASSERT_TRUE(client_test::eventually([&] {
    return stream.out().find("\"input_pause_flush_done\"") != std::string::npos;
  })) << stream.out();
  const auto resume = run({"transcribe", "resume"});
  ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
  ASSERT_EQ(pulse_.play(second).status, 0);
  const auto stop = run({"--json", "transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const auto reply = nlohmann::json::parse(stop.out);
  const std::string transcript = reply.value("transcript", std::string());
  EXPECT_TRUE(holds_in_order(words_of(transcript), expected))
      << transcript << " / " << first_upload.out << " + " << second_upload.out;
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  const std::string out = stream.out();
  const auto last = out.rfind('\n', out.size() - 2);
  const auto stopped = nlohmann::json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
  EXPECT_EQ(stopped["type"], "stopped");
  EXPECT_EQ(stopped["text"], transcript);
}

}  // namespace
