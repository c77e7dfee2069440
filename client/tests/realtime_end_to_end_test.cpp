// A whole streamed recording in-process: speech played into the test's PulseAudio microphone is
// captured by the recorder, streamed by the realtime worker to the real parly-serve on a
// generated tiny model, and the final transcript comes back from the join.
#include <gtest/gtest.h>

#include "parly_testing/pulse_server.h"
#include "recording/pulse_host.h"
#include "recording/realtime_worker.h"
#include "recording/recorder.h"
#include "serve_process.h"
#include "test_model.h"
#include "test_support.h"

namespace {

using namespace parly::recording;
namespace fs = std::filesystem;

using parly_test::ServeProcess;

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
  EXPECT_FALSE(transcript->transcript.empty());
  EXPECT_EQ(transcript->transcript, best_raw_progress_transcript(*progress).value_or(""));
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
