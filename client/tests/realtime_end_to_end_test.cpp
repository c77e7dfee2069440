// A whole streamed recording in-process: speech played into the test's PulseAudio microphone is
// captured by the recorder, streamed by the realtime worker to the real parly-serve on a
// generated tiny model, and the final transcript comes back from the join.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "fake_http_server.h"
#include "pulse_fixture.h"
#include "recording/pulse_host.h"
#include "recording/realtime_worker.h"
#include "recording/recorder.h"
#include "test_model.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace parly::recording;
namespace fs = std::filesystem;

class ServeProcess {
 public:
  ServeProcess(const fs::path& model, const fs::path& log) {
    port_ = parly_test::FakeHttpServer().port();
    std::vector<std::string> argv = {PARLY_SERVE_BIN,       "--host",      "127.0.0.1",   "--port",
                                     std::to_string(port_), "--model-dir", model.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  bool wait_healthy() const {
    for (int i = 0; i < 600; ++i) {
      if (parly_test::run_command({"curl", "-sf", "--noproxy", "*", base_url() + "/health"}).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(RealtimeEndToEnd, StreamsCapturedSpeechToParlyServeAndJoinsTheTranscript) {
  parly_cli_test::TempDir tmp;
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const fs::path model = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(model, {}).has_value());
  const fs::path speech = tmp.path() / "speech.wav";
  ASSERT_EQ(parly_test::run_command({"espeak-ng", "-w", speech.string(), "hello from parly, streaming live"}).status,
            0);
  ServeProcess serve(model, tmp.path() / "serve.log");
  ASSERT_TRUE(serve.wait_healthy()) << parly_cli_test::read_file(tmp.path() / "serve.log");

  toml::table server;
  server.insert("baseUrl", serve.base_url());
  toml::table config;
  config.insert("server", server);
  auto progress = make_shared_progress({});
  auto [audio_tx, audio_rx] = make_chunk_channel();
  auto handle = spawn_realtime_worker(
      RealtimeWorkerStart{.backend = parly::server_client::OpenAiRealtimeBackend::from_config(config).value(),
                          .mode = "live",
                          .audio_rx = std::move(audio_rx),
                          .audio_barriers = make_audio_barriers(),
                          .progress = progress,
                          .commit_interval = std::chrono::milliseconds(200),
                          .recording_id = 1});
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();

  auto prepared = Recorder::prepare(
      RecordingConfig{
          .audio_tx = audio_tx,
          .progress = [progress](std::size_t samples) { progress_note_captured_chunk(*progress, samples); }},
      std::make_shared<PulseHost>());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error().chain();
  auto recorder = std::move(*prepared).start();
  ASSERT_TRUE(recorder.has_value()) << recorder.error().chain();
  ASSERT_EQ(pulse.play(speech).status, 0);
  ASSERT_TRUE(std::move(*recorder).stop().has_value());
  { auto dropped = std::move(audio_tx); }

  auto transcript = join_realtime_worker(std::move(*handle), *progress);
  ASSERT_TRUE(transcript.has_value()) << transcript.error().chain();
  EXPECT_FALSE(transcript->empty());
  EXPECT_EQ(*transcript, best_raw_progress_transcript(*progress).value_or(""));
  const auto debug = progress_snapshot(*progress)->debug;
  EXPECT_GT(debug.chunks_captured, 0u);
  EXPECT_EQ(debug.chunks_sent, debug.chunks_captured);
  // The server answers only a final commit with transcription.done; when the reader finished
  // before the join gave up, that event ended it and carried the transcript.
  if (debug.final_event_order) {
    EXPECT_TRUE(debug.final_transcription_done_seen);
    bool done_seen = false;
    for (const auto& event : debug.recent_events) done_seen = done_seen || event.event_type == "transcription.done";
    EXPECT_TRUE(done_seen);
  }
}

}  // namespace
