// The whole daemon as a user has it: `parly-cli __daemon` starts and supervises the real
// parly-serve on a generated tiny model, a recording captures speech played into the test's
// PulseAudio microphone, and the stop returns the transcript, runs the stop hooks and publishes
// it on ui.sock. Killing the server makes the supervisor start it again.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/runtime_dir.h"
#include "daemon_test_support.h"
#include "fake_http_server.h"
#include "pulse_fixture.h"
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

}  // namespace
