// The stream verb: its line shapes and envelope rules as tables over bus lines, and the real
// parly-cli against a synthetic recording (the daemon's stop, an interrupt, a second recording,
// the daemon going away).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/stream_verb.h"
#include "program_support.h"

namespace {

using namespace client_test;
using parly::daemon::StreamEventTranslator;

std::string lines_of(const std::vector<parly::daemon::StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump() + "\n";
  return out;
}

TEST(StreamEvents, PartialsMetricsAndInputStates) {
  StreamEventTranslator t(1000, std::nullopt);
  const std::vector<std::pair<std::string, std::string>> steps = {
      {R"({"type":"transcribe.started","seq":1,"at_ms":1100,"payload":{"synthetic":true}})",
       R"({"type":"started","at_ms":1100,"recording_id":null,"message":"recording started"})"
       "\n"},
      {R"({"type":"audio.energy","seq":2,"at_ms":1150,"payload":{}})", ""},
      {R"({"type":"transcript.delta","seq":3,"at_ms":1300,"payload":{"text":" the ","commit_index":0,"recording_id":4}})",
       R"({"type":"metric","name":"time_to_first_partial_ms","value":200,"started_at_ms":1100,"partial_at_ms":1300})"
       "\n"
       R"({"type":"partial","seq":3,"at_ms":1300,"text":"the","delta":"the","elapsed_ms":200,"commit_index":0,"recording_id":4})"
       "\n"},
      // A repeat and a blank make no line.
      {R"({"type":"transcript.snapshot","seq":4,"at_ms":1350,"payload":{"text":"the"}})", ""},
      {R"({"type":"transcript.snapshot","seq":5,"at_ms":1360,"payload":{"preview":"  ","text":"x"}})", ""},
      {R"({"type":"transcript.snapshot","seq":6,"at_ms":1400,"payload":{"preview":"the cat"}})",
       R"({"type":"partial","seq":6,"at_ms":1400,"text":"the cat","delta":" cat","elapsed_ms":300,"commit_index":null,"recording_id":null})"
       "\n"},
      // A correction carries the whole text.
      {R"({"type":"transcript.snapshot","seq":7,"at_ms":1500,"payload":{"text":"a cat"}})",
       R"({"type":"partial","seq":7,"at_ms":1500,"text":"a cat","delta":"a cat","elapsed_ms":400,"commit_index":null,"recording_id":null})"
       "\n"},
      {R"({"type":"transcribe.input_paused","seq":8,"at_ms":1600})",
       R"({"type":"input_paused","at_ms":1600,"recording_id":null,"input_state":"paused"})"
       "\n"},
      {R"({"type":"transcribe.input_resumed","seq":9,"at_ms":2000,"payload":{"recording_id":"r"}})",
       R"({"type":"input_resumed","at_ms":2000,"recording_id":"r","input_state":"active"})"
       "\n"},
      // After a resume the first partial counts from it; an earlier envelope time gives 0.
      {R"({"type":"transcript.delta","seq":10,"at_ms":1900,"payload":{"text":"a cat sat","delta":"!"}})",
       R"({"type":"metric","name":"time_to_first_partial_ms","value":0,"started_at_ms":2000,"partial_at_ms":1900})"
       "\n"
       R"({"type":"partial","seq":10,"at_ms":1900,"text":"a cat sat","delta":"!","elapsed_ms":0,"commit_index":null,"recording_id":null})"
       "\n"},
      {R"({"type":"realtime.client_metrics","at_ms":2100,"payload":{"a":1,"name":"x"}})",
       R"({"type":"metric","name":"x","at_ms":2100,"a":1})"
       "\n"},
      {"not json", ""},
      {R"({"seq":1})", ""},
      {R"({"type":"ui.hide","payload":{}})", ""},
  };
  for (const auto& [line, expected] : steps) {
    EXPECT_EQ(lines_of(t.on_line(line, 5000)), expected) << line;
    EXPECT_FALSE(t.finished());
  }
  const auto flush =
      t.on_line(R"({"type":"transcribe.input_pause_flush_done","seq":11,"payload":{"commit_index":2}})", 0);
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(flush[0]["seq"], 11);
  EXPECT_TRUE(flush[0]["at_ms"].is_null());
  EXPECT_EQ(flush[0]["commit_index"], 2);
  EXPECT_EQ(flush[0]["input_pause_boundary_reset_reason"], "unavailable");
  EXPECT_EQ(flush[0]["held_tail_metric_source"], "unavailable");
  EXPECT_EQ(flush[0].size(), 21u);

  EXPECT_EQ(
      lines_of(t.on_line(
          R"({"type":"transcribe.stopped","at_ms":3000,"payload":{"transcript":"a cat sat","duration_ms":2000,"mic_health":{"ok":true}}})",
          0)),
      R"({"type":"mic_health","at_ms":3000,"recording_id":null,"mic_health":{"ok":true}})"
      "\n"
      R"({"type":"stopped","text":"a cat sat","duration_ms":2000,"at_ms":3000,"recording_id":null,"stop_reason":null,"debug":null,"mic_health":{"ok":true}})"
      "\n");
  EXPECT_TRUE(t.finished());
}

TEST(StreamEvents, StartedWithMetricsAndAnEmptyStopped) {
  StreamEventTranslator t(0, parly::daemon::StartMetrics{1, 2, 3});
  EXPECT_EQ(
      lines_of(t.on_line(R"({"type":"transcribe.started"})", 0)),
      R"({"type":"started","at_ms":null,"recording_id":null,"message":"recording started","cli_status_ms":1,"ui_socket_connect_ms":2,"start_command_round_trip_ms":3})"
      "\n");
  EXPECT_EQ(
      lines_of(t.on_line(R"({"type":"transcribe.stopped","payload":5})", 0)),
      R"({"type":"stopped","text":"","duration_ms":null,"at_ms":null,"recording_id":null,"stop_reason":null,"debug":null,"mic_health":null})"
      "\n");
  parly::daemon::DaemonResponse refused{.ok = false};
  EXPECT_TRUE(parly::daemon::stream_events_from_start_failure_response(refused, 7).empty());
  EXPECT_EQ(lines_of(parly::daemon::stream_events_from_stop_response({.ok = false})),
            R"({"type":"stopped","text":"","duration_ms":null,"mic_health":null})"
            "\n");
}

TEST(StreamLines, ALineCutByATimeOutIsCompletedByTheNextRead) {
  parly::daemon::StreamLineBuffer buffer;
  buffer.append("{\"a\":");
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  buffer.append("1}\n{\"b\"");
  EXPECT_EQ(buffer.next_line(), "{\"a\":1}");
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  buffer.append(":2}\n");
  EXPECT_EQ(buffer.next_line(), "{\"b\":2}");
}

std::vector<nlohmann::json> parsed_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

class StreamVerb : public ::testing::Test {
 protected:
  StreamVerb() { write_file(dir_ / "config.toml", "[server]\nbaseUrl = \"https://127.0.0.1:8443/v1\"\n"); }
  ~StreamVerb() override { (void)run({"stop"}); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.path().string()},
            {"PARLY_RUNTIME_DIR", (dir_ / "rt").string()},
            {"PARLY_CONFIG_FILE", (dir_ / "config.toml").string()},
            {"PARLY_NO_FORWARD", "1"},
            {"PARLY_DISABLE_MANAGED_SERVE", "1"},
            {"PARLY_TEST_TRANSCRIPT", "the cat sat"},
            {"PATH", "/usr/bin:/bin"}};
  }
  RunResult run(const std::vector<std::string>& args) const {
    return run_program(PARLY_CLI_BIN, args, env(), dir_.path());
  }
  TempDir dir_;
};

TEST_F(StreamVerb, WithoutJsonlItFails) {
  const auto r = run({"transcribe", "stream"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: transcribe stream currently requires --jsonl\n");
}

TEST_F(StreamVerb, AnotherProcessStopsTheRecording) {
  Running stream({"transcribe", "stream", "--jsonl"}, env(), dir_.path());
  ASSERT_TRUE(eventually([&] { return stream.out().find("\"started\"") != std::string::npos; })) << stream.err();
  const auto second = run({"transcribe", "stream", "--jsonl"});
  // The status of a busy recorder: a caller tells it from other failures without the words.
  EXPECT_EQ(second.status, 6);
  EXPECT_EQ(second.err, "error: recording already active\n");
  EXPECT_EQ(second.out, "");
  const auto stop = run({"transcribe", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  const auto lines = parsed_lines(stream.out());
  ASSERT_EQ(lines.size(), 2u) << stream.out();
  EXPECT_EQ(lines[0]["type"], "started");
  EXPECT_TRUE(lines[0]["recording_id"].is_null());
  EXPECT_EQ(lines[0].size(), 4u);
  EXPECT_EQ(lines[1]["type"], "stopped");
  EXPECT_EQ(lines[1]["text"], "the cat sat");
  EXPECT_EQ(stream.err(), "");
}

TEST_F(StreamVerb, AnInterruptStopsTheRecordingItself) {
  auto e = env();
  Running stream({"transcribe", "stream", "--jsonl"}, e, dir_.path());
  ASSERT_TRUE(eventually([&] { return stream.out().find("\"started\"") != std::string::npos; })) << stream.err();
  ::kill(stream.pid(), SIGINT);
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  const auto lines = parsed_lines(stream.out());
  ASSERT_EQ(lines.size(), 2u) << stream.out();
  EXPECT_EQ(lines[1].dump(), R"({"duration_ms":)" + lines[1]["duration_ms"].dump() +
                                 R"(,"mic_health":null,"text":"the cat sat","type":"stopped"})");
  EXPECT_EQ(run({"transcribe", "status"}).out, "recording=false duration_ms=0\n");
}

TEST_F(StreamVerb, AReaderThatGoesAwayStillGetsTheRecordingStopped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{PARLY_CLI_BIN, "transcribe", "stream", "--jsonl"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words = parly_testing::child_environment(env());
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, PARLY_CLI_BIN, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The first line, then the reader goes away.
  std::string first;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') first += c;
  EXPECT_EQ(nlohmann::json::parse(first)["type"], "started");
  ::close(fds[0]);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir_ / "err");
  EXPECT_EQ(read_file(dir_ / "err"), "");
  EXPECT_EQ(run({"transcribe", "status"}).out, "recording=false duration_ms=0\n");
}

TEST_F(StreamVerb, TheDaemonGoingAwayEndsTheBusAndTheOwnStopFails) {
  Running stream({"transcribe", "stream", "--jsonl"}, env(), dir_.path());
  ASSERT_TRUE(eventually([&] { return stream.out().find("\"started\"") != std::string::npos; })) << stream.err();
  EXPECT_EQ(run({"stop"}).status, 0);
  const int status = stream.wait();
  // The stop request meets a daemon on its way out or gone: refused or no socket (nothing accepted
  // the connection: the unreachable status, 3), or reset (1).
  EXPECT_TRUE(status == 3 || status == 1) << status << " " << stream.err();
  EXPECT_TRUE(stream.err().starts_with("error: failed ")) << stream.err();
  EXPECT_EQ(stream.out().find("\"stopped\""), std::string::npos) << stream.out();
}

}  // namespace
