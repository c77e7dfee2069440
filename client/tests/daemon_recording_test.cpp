// Realtime recordings driven through `dispatch_command` in-process: a fake audio host whose
// capture the test feeds, the scripted realtime server on loopback, the bus read from its queue
// and a clock the test moves for the input-pause timeout. Also the choice of the final transcript
// and the stop messages as tables.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "main/stream_verb.h"

#include "daemon/dispatch_command.h"
#include "fake_realtime_server.h"
#include "hooks_test_support.h"
#include "realtime_test_support.h"
#include "recording/fake_host.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using parly::daemon::DaemonRequest;
using parly::daemon::DaemonResponse;
using parly::daemon::DaemonServices;
using parly::daemon::DaemonState;
using parly::daemon::StopTranscriptFacts;
using parly::daemon::StopTranscriptResolution;
using parly::daemon::TranscriptSource;
using parly_cli_test::ScopedEnv;
using parly_test::FakeRealtimeScript;
using parly_test::FakeRealtimeServer;

// Drives recordings by passing start, pause, resume, stop and status requests to
// `dispatch_command`, then checks the reply, the events on the bus and what the loopback server
// received. The fixture keeps one daemon state between requests, so a test reads as a sequence:
// bring up the server, write the configuration that names its address, start, feed audio, stop.
// Audio enters through the fake host's newest stream, and timeouts are played by moving the clock
// and sending the timer's stop by hand. The tables after the fixture's tests need no server: they
// call the functions behind a stop, and the one that reads the audio settings, directly.
constexpr std::uint32_t kPid = 4242;

// Polls until `done` holds; false when a generous limit passed first.
template <typename F>
bool daemon_eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Holds everything a daemon needs for one test. `state` outlives the single request, so the
// commands of a test act on the same recording and the ids count up from 0. The order within a
// test matters: `start_server` before `configure`, since the file names the server's address, and
// a successful start before `feed`, since that needs an open stream.
class RealtimeDaemon : public ::testing::Test {
 protected:
  // May be called again within a test to change the script. The new server has its own address, so
  // `configure` has to follow, and the recording on the old server should be over by then because
  // the old one is destroyed here.
  void start_server(FakeRealtimeScript script = {}) {
    server = std::make_unique<FakeRealtimeServer>(std::move(script));
  }

  void SetUp() override {
    host = std::make_shared<parly::recording::FakeAudioHost>();
    host->devices_list = {parly::recording::FakeDevice{.key = "mic", .name = "Desk Mic"}};
    host->default_key = "mic";
    services.audio_host = host;
    // A stop sent by a timer is only stored, not dispatched, so it cannot end a recording in the
    // middle of a test. Tests that want a timer's stop send it themselves with its `stop_reason`
    // and `recording_id`.
    services.timer_sinks = {
        .notice = [](std::string_view) {},
        .send_stop =
            [this](DaemonRequest request) {
              std::lock_guard lock(mutex);
              timer_requests.push_back(std::move(request));
            },
    };
    // The real steady clock plus a movable shift in milliseconds, so time still advances by itself
    // between requests. The lambda holds its own reference to the shift, which therefore lives as
    // long as the clock function does.
    services.steady_now = [offset = offset] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
    };
  }
  // Ends a recording that a test left running while the server, the bus and the sinks are still
  // alive. The stop sink points back into this fixture, so this has to happen before the members
  // are destroyed.
  void TearDown() override { parly::daemon::cleanup_active_recording(std::move(state.active)); }

  // The configuration: the fake server's address and the given lines.
  void configure(const std::string& lines = "") {
    const std::string url = server ? server->base_url() : "http://127.0.0.1:9/v1";
    // The given lines go ahead of the `[server]` header. In TOML a dotted key written after a
    // table header belongs to that table, so `audio.device` placed below it would be read as
    // `server.audio.device`.
    hooks_test::write_file(dir.path() / "config.toml", lines + "\n[server]\nbaseUrl = '" + url + "'\n");
  }

  // For requests that must yield a reply, including refusals, which are replies with `ok` false.
  // An error from the dispatch itself is recorded as a test failure with its whole chain, and an
  // empty response lets the test carry on.
  DaemonResponse run(DaemonRequest request) {
    bool shutdown = false;
    auto reply = parly::daemon::dispatch_command(std::move(request), kPid, shutdown, state, services);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().chain());
    return reply ? *reply : DaemonResponse{};
  }
  // Hands back the dispatch error instead of failing the test, for requests that are expected to
  // give no reply at all.
  std::expected<DaemonResponse, parly::common::Error> try_run(DaemonRequest request) {
    bool shutdown = false;
    return parly::daemon::dispatch_command(std::move(request), kPid, shutdown, state, services);
  }

  // 100 ms chunks of a steady tone-like level into the running capture.
  void feed(int chunks) {
    for (int i = 0; i < chunks; ++i) {
      // 1600 samples are 100 ms at the default rate of 16000 Hz. The sign flips every 16 samples,
      // giving a square wave with a period of 32 samples, or 500 Hz, well above silence.
      std::vector<std::int16_t> samples(1600);
      for (std::size_t s = 0; s < samples.size(); ++s) samples[s] = (s % 32 < 16) ? 6000 : -6000;
      // Looks up the newest stream for each chunk: after a resume the capture is a second stream,
      // and audio fed to the first would not reach it.
      host->last_stream()->deliver_i16(samples);
    }
  }
  std::size_t appends() const {
    std::size_t n = 0;
    for (const auto& type : server->event_types()) n += type == "input_audio_buffer.append";
    return n;
  }

  // Declared ahead of the environment guards because their initialisers read its path; destruction
  // runs the other way round, so the directory outlives them.
  parly_cli_test::TempDir dir;
  ScopedEnv config_env{"PARLY_CONFIG_FILE", (dir.path() / "config.toml").string()};
  ScopedEnv runtime_env{"PARLY_RUNTIME_DIR", (dir.path() / "rt").string()};
  ScopedEnv transcript_env{"PARLY_TEST_TRANSCRIPT", std::nullopt};
  realtime_test::BusCapture bus;
  std::unique_ptr<FakeRealtimeServer> server;
  std::shared_ptr<parly::recording::FakeAudioHost> host;
  // Tests store the total shift, not a step: `store(121'000)` puts the clock 121 s ahead of real
  // time whatever it was before. It is atomic because the clock function may be read from another
  // thread.
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  DaemonServices services;
  DaemonState state;
  // Guards `timer_requests`, which the stop sink may fill from a thread other than the test's.
  std::mutex mutex;
  std::vector<DaemonRequest> timer_requests;
};

TEST_F(RealtimeDaemon, StartThenStopGivesTheRealtimeFinalWithItsTelemetryAndEvents) {
  start_server();
  configure();
  const auto start = run({.cmd = "transcribe_start", .hook_mode = "insert"});
  EXPECT_TRUE(start.ok);
  EXPECT_TRUE(start.recording);
  EXPECT_EQ(start.message, "recording started (llmApi=openai-realtime, mode=live, commitMs=200)");
  auto started = bus.take("transcribe.started");
  ASSERT_EQ(started.size(), 1u);
  // Comparing the dumped text pins the order of the fields as well as their values. The first
  // recording of a daemon state has id 0.
  EXPECT_EQ(started[0].payload.dump(),
            R"({"synthetic":false,"llm_api":"openai-realtime","ui_visible":true,"recording_id":0})");
  // The second start leaves the running recording alone: the stop below still reports id 0 and all
  // ten chunks.
  EXPECT_EQ(run({.cmd = "transcribe_start"}).message, "recording already active");

  feed(10);
  const auto status = run({.cmd = "transcribe_status"});
  EXPECT_EQ(status.message, "recording active");
  ASSERT_TRUE(status.debug.has_value());
  EXPECT_EQ(status.debug->input_state, "active");
  EXPECT_EQ(status.debug->paused_duration_ms, std::nullopt);

  const auto stop = run({.cmd = "transcribe_stop"});
  EXPECT_TRUE(stop.ok);
  EXPECT_FALSE(stop.recording);
  // The words come from the fake server's default script, since this test sets none.
  EXPECT_EQ(stop.transcript, "hello world");
  EXPECT_EQ(stop.message, "recording stopped (source=realtime, fallback_used=false)");
  ASSERT_TRUE(stop.debug.has_value());
  EXPECT_EQ(stop.debug->transcript_source, "realtime");
  EXPECT_EQ(stop.debug->chunks_captured, 10u);
  // Equal to the captured count, so the stop sent on everything still waiting before it took the
  // final.
  EXPECT_EQ(stop.debug->chunks_sent, 10u);
  // Ten chunks of 100 ms make 1000 ms of audio; the lower limit of 900 leaves some slack.
  EXPECT_GE(stop.duration_ms.value_or(0), 900u);
  ASSERT_TRUE(stop.mic_health.has_value());
  // The health judged at the stop stays readable through `status` after the recording has ended.
  EXPECT_EQ(run({.cmd = "status"}).mic_health, stop.mic_health);
  const auto stopped = bus.take("transcribe.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].payload["recording_id"], 0);
  EXPECT_EQ(stopped[0].payload["source"], "realtime");
  EXPECT_TRUE(stopped[0].payload["debug"].is_object());
  EXPECT_EQ(stopped[0].payload["mic_health"]["state"], "good");
}

// A start that fails on the device still consumes an id, and its health report lasts until a later
// start succeeds. The configuration is rewritten between the two starts, which shows that the
// second start reads the file anew.
TEST_F(RealtimeDaemon, ModeOfTheRequestAndAMissingDeviceThatUsesUpAnId) {
  start_server();
  configure("audio.device = 'Nowhere Mic'");
  const auto missing = run({.cmd = "transcribe_start"});
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.recording);
  EXPECT_EQ(missing.message, "requested input device not found");
  EXPECT_EQ(missing.error, "requested input device not found");
  ASSERT_TRUE(missing.mic_health.has_value());
  EXPECT_EQ(missing.mic_health->state, parly::records::MicHealthState::missing_input);
  EXPECT_EQ(run({.cmd = "status"}).mic_health, missing.mic_health);

  configure("audio.device = 'default'");
  // The mode is trimmed and lowercased before use: " Batch " is reported as `batch`.
  const auto start = run({.cmd = "transcribe_start", .mode = " Batch "});
  EXPECT_EQ(start.message, "recording started (llmApi=openai-realtime, mode=batch, commitMs=200)");
  // The successful start clears the `missing_input` health left by the failed one.
  EXPECT_EQ(run({.cmd = "status"}).mic_health, std::nullopt);
  auto started = bus.take("transcribe.started");
  // One event for two starts: the failed start announces nothing on the bus. Its id 0 is gone all
  // the same, so this recording has id 1.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["recording_id"], 1);
}

// Walks one daemon state through three recordings, each with its own server script and
// configuration. Every block stops its recording before the next one replaces the server.
TEST_F(RealtimeDaemon, EachSourceOfTheFinalTranscript) {
  {
    SCOPED_TRACE("a capture that delivered nothing, though the server has text");
    start_server();
    configure();
    // No audio is fed, so the running capture has zero samples. That alone decides the result, and
    // the default script's text is not used.
    run({.cmd = "transcribe_start"});
    const auto stop = run({.cmd = "transcribe_stop"});
    EXPECT_EQ(stop.transcript, "");
    EXPECT_EQ(stop.message, "recording stopped (source=empty_no_audio, fallback_used=false)");
  }
  {
    SCOPED_TRACE("the final is empty: the text kept in the progress");
    start_server({.deltas = {"early words"}, .final_text = ""});
    // The replacement rule turns "early" into "earlier", so the expected "earlier words" proves
    // that text taken from the progress passes through the dictation rules too.
    configure("dictation.replacements = [{ term = 'earlier', aliases = ['early'] }]");
    run({.cmd = "transcribe_start"});
    feed(3);
    // The stop may only come once the delta has arrived. Without this wait it could overtake the
    // delta, and there would be no progress text to fall back on.
    ASSERT_TRUE(daemon_eventually([&] { return run({.cmd = "status"}).transcript_preview.has_value(); }));
    const auto stop = run({.cmd = "transcribe_stop", .stop_reason = "manual"});
    EXPECT_EQ(stop.transcript, "earlier words");
    // The worker itself answers the progress's text when the server's final is blank.
    EXPECT_TRUE(stop.message == "recording stopped (source=realtime, fallback_used=false, stop_reason=manual)" ||
                stop.message == "recording stopped (source=progress, fallback_used=false, stop_reason=manual)")
        << stop.message.value_or("");
    EXPECT_EQ(stop.debug->last_stop_reason, "manual");
  }
  {
    SCOPED_TRACE("stopped while paused with no text: empty, no upload");
    start_server({.final_text = ""});
    configure("realtime.input_pause.enabled = true");
    run({.cmd = "transcribe_start"});
    feed(2);
    EXPECT_EQ(run({.cmd = "transcribe_pause"}).message, "input paused");
    const auto stop = run({.cmd = "transcribe_stop", .mode = "insert"});
    EXPECT_EQ(stop.message, "recording stopped (mode=insert, source=empty, fallback_used=false)");
    // Audio was captured before the pause, yet no upload is tried, because no capture is running
    // at the time of the stop.
    EXPECT_FALSE(stop.debug->transcript_fallback_attempted);
    EXPECT_EQ(stop.mic_health, std::nullopt);
  }
}

// A timer's stop can arrive after the situation it was meant for has passed. It takes effect only
// if its recording id matches and the timeout holds at that moment; otherwise the reply says so
// and the recording goes on.
TEST_F(RealtimeDaemon, StaleTimerStopsChangeNothing) {
  start_server();
  configure("realtime.input_pause.enabled = true\ntranscription.inactivity_timeout_seconds = 30");
  run({.cmd = "transcribe_start"});
  feed(2);

  // The active recording has id 0, so a stop meant for id 7 belongs to some other recording.
  const auto other = run({.cmd = "transcribe_stop", .stop_reason = "inactivity_timeout", .recording_id = 7});
  EXPECT_EQ(other.message, "recording stop ignored (stale inactivity timeout)");
  EXPECT_TRUE(other.recording);
  // The id matches this time, but audio was fed just now and the configured 30 s of inactivity
  // have not gone by.
  const auto recent = run({.cmd = "transcribe_stop", .stop_reason = "inactivity_timeout", .recording_id = 0});
  EXPECT_EQ(recent.message, "recording stop ignored (stale inactivity timeout)");
  EXPECT_TRUE(recent.recording);
  ASSERT_TRUE(recent.debug.has_value());

  // The pause timer's request queued behind a resume is ignored; the words stay.
  EXPECT_EQ(run({.cmd = "transcribe_pause"}).message, "input paused");
  // Moves the clock beyond the 120 s pause limit before the resume. The timeout stop that follows
  // is therefore refused because the input is active again, not because too little time has
  // passed.
  offset->store(121'000);
  EXPECT_EQ(run({.cmd = "transcribe_resume"}).message, "input resumed");
  const auto late = run({.cmd = "transcribe_stop", .stop_reason = "input_pause_timeout", .recording_id = 0});
  EXPECT_EQ(late.message, "recording stop ignored (stale input pause timeout)");
  EXPECT_TRUE(late.recording);

  // A stop right after the resume, before the new capture delivered anything, keeps them.
  const auto stop = run({.cmd = "transcribe_stop"});
  EXPECT_EQ(stop.transcript, "hello world");
  EXPECT_EQ(stop.message, "recording stopped (source=realtime, fallback_used=false)");

  // With no recording active, a stop that carries an id is answered as a stale inactivity timeout
  // even though it gives no reason.
  const auto none = run({.cmd = "transcribe_stop", .recording_id = 0});
  EXPECT_EQ(none.message, "recording stop ignored (stale inactivity timeout)");
  EXPECT_FALSE(none.recording);
}

// No timeout is configured, so the default applies. The same request is sent twice: ignored right
// after the pause, accepted once the clock stands 120 s further on.
TEST_F(RealtimeDaemon, AnInputPauseTimeoutStopWhilePausedLongEnoughEndsTheRecording) {
  start_server({.final_text = "said before"});
  configure("realtime.input_pause.enabled = true");
  run({.cmd = "transcribe_start"});
  feed(2);
  EXPECT_EQ(run({.cmd = "transcribe_pause"}).message, "input paused");
  const auto early = run({.cmd = "transcribe_stop", .stop_reason = "input_pause_timeout", .recording_id = 0});
  EXPECT_EQ(early.message, "recording stop ignored (stale input pause timeout)");
  offset->store(120'000);
  const auto stop = run({.cmd = "transcribe_stop", .stop_reason = "input_pause_timeout", .recording_id = 0});
  EXPECT_EQ(stop.message, "recording stopped (source=realtime, fallback_used=false, stop_reason=input_pause_timeout)");
  EXPECT_EQ(stop.transcript, "said before");
}

TEST_F(RealtimeDaemon, PauseAndResumeRefusals) {
  start_server();
  // Input pause is on only for a real boolean true. The missing key, false and the string 'true'
  // all count as disabled.
  for (const char* setting : {"", "realtime.input_pause.enabled = false", "realtime.input_pause.enabled = 'true'"}) {
    SCOPED_TRACE(setting);
    configure(setting);
    for (const char* cmd : {"transcribe_pause", "transcribe_resume"}) {
      const auto reply = run({.cmd = cmd});
      EXPECT_FALSE(reply.ok);
      // No recording is running here either, so the answer shows that the setting is checked
      // before the recording.
      EXPECT_EQ(reply.message, "input pause is disabled");
      EXPECT_EQ(reply.error, "input pause is disabled");
    }
  }
  configure("realtime.input_pause.enabled = true\nrealtime.input_pause.timeout_seconds = 'abc'");
  // A timeout that is not a number makes the dispatch itself fail, so there is no reply to
  // inspect. Both commands read the setting, although only the pause starts a wait.
  EXPECT_FALSE(try_run({.cmd = "transcribe_pause"}).has_value());
  EXPECT_FALSE(try_run({.cmd = "transcribe_resume"}).has_value());

  configure("realtime.input_pause.enabled = true");
  EXPECT_EQ(run({.cmd = "transcribe_pause"}).error, "recording not active");
  EXPECT_EQ(run({.cmd = "transcribe_resume"}).error, "recording not active");
}

TEST_F(RealtimeDaemon, PauseFlushesEverythingCapturedThenResumeCapturesAgain) {
  start_server();
  configure("realtime.input_pause.enabled = true");
  run({.cmd = "transcribe_start"});
  // A resume without a pause is accepted and changes nothing: no second stream is opened, as the
  // count of two streams further down confirms.
  EXPECT_EQ(run({.cmd = "transcribe_resume"}).message, "input already active");
  feed(4);
  const auto pause = run({.cmd = "transcribe_pause"});
  EXPECT_TRUE(pause.ok);
  EXPECT_EQ(pause.message, "input paused");
  ASSERT_TRUE(pause.debug.has_value());
  EXPECT_EQ(pause.debug->input_state, "paused");
  EXPECT_TRUE(pause.debug->input_pause_flush_ack_ms.has_value());
  EXPECT_TRUE(pause.debug->input_pause_requested_commit_index.has_value());

  // Every chunk captured before the pause went out ahead of the pause-flush commit.
  ASSERT_TRUE(server->wait_until([](const FakeRealtimeServer& s) {
    for (const auto& e : s.events()) {
      if (e.value("pause", false)) return true;
    }
    return false;
  }));
  std::size_t appends_before_flush = 0;
  for (const auto& e : server->events()) {
    if (e.value("pause", false)) break;
    appends_before_flush += e["type"] == "input_audio_buffer.append";
  }
  EXPECT_EQ(appends_before_flush, 4u);

  EXPECT_EQ(run({.cmd = "transcribe_pause"}).message, "input already paused");
  const auto paused = run({.cmd = "transcribe_status"});
  EXPECT_EQ(paused.debug->input_state, "paused");
  EXPECT_TRUE(paused.debug->paused_duration_ms.has_value());
  std::vector<realtime_test::Published> events;
  // Moves whatever the bus holds into `events` and counts over all gathered so far. Polling for
  // one type would otherwise throw away the others, and `transcribe.input_paused` is still needed
  // after the wait.
  const auto count = [&](const std::string& type) {
    for (auto& e : bus.take()) events.push_back(std::move(e));
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.type == type; });
  };
  EXPECT_TRUE(daemon_eventually([&] { return count("transcribe.input_pause_flush_done") == 1; }));
  ASSERT_EQ(count("transcribe.input_paused"), 1);
  for (const auto& e : events) {
    if (e.type == "transcribe.input_paused") {
      EXPECT_EQ(e.payload.dump(), R"({"input_state":"paused","recording_id":0})");
    }
  }

  const auto resume = run({.cmd = "transcribe_resume"});
  EXPECT_EQ(resume.message, "input resumed");
  EXPECT_EQ(resume.debug->input_state, "active");
  EXPECT_EQ(resume.debug->paused_duration_ms, std::nullopt);
  auto resumed = bus.take("transcribe.input_resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].payload.dump(), R"({"input_state":"active","recording_id":0})");
  // The pause ended the first capture and the resume opened a second, to which the next `feed`
  // delivers.
  EXPECT_EQ(host->streams().size(), 2u);
  feed(2);
  const auto stop = run({.cmd = "transcribe_stop"});
  // Four chunks before the pause and two after it: the counters span both captures instead of
  // restarting at the resume.
  EXPECT_EQ(stop.debug->chunks_captured, 6u);
  EXPECT_EQ(stop.debug->chunks_sent, 6u);
}

TEST_F(RealtimeDaemon, APauseAfterTheServerWentAwayTearsTheRecordingDown) {
  start_server({.close_after_session_update = true});
  configure("realtime.input_pause.enabled = true");
  run({.cmd = "transcribe_start"});
  // Waits until the connection is really closed, so that the pause finds no one to answer its
  // flush.
  ASSERT_TRUE(server->wait_until([](const FakeRealtimeServer& s) { return s.closed_connections() == 1; }));
  feed(1);
  const auto pause = run({.cmd = "transcribe_pause"});
  EXPECT_FALSE(pause.ok);
  EXPECT_EQ(pause.message, "input pause failed");
  EXPECT_EQ(pause.error, "input pause failed");
  // The failed pause ends the recording instead of leaving it half paused, and no
  // `transcribe.stopped` event goes out for it.
  EXPECT_FALSE(run({.cmd = "ping"}).recording);
  EXPECT_TRUE(bus.take("transcribe.stopped").empty());
}

// A live stream that fails (one malformed event, one frame over the reader's bound) never loses
// the recording: the stop uploads the recorded audio, answers its words, then names the error.
TEST_F(RealtimeDaemon, AFailedLiveStreamFallsBackToTheUploadAndNamesTheError) {
  struct Case {
    const char* name;
    std::string spoiler;  // sent by the server after the first audio append
    // Expected start of the error after the common prefix. An empty string checks the prefix
    // alone.
    const char* cause;
  };
  std::string oversized = R"({"type":"x","pad":")";
  // 17 MiB of padding inside otherwise well-formed JSON, so it is the size and not the syntax that
  // breaks the stream.
  oversized.append(17u << 20, 'a');
  oversized += R"("})";
  const Case cases[] = {
      {"malformed event", R"({"type":"transcription.delta","delta":)", "failed parsing realtime websocket JSON event"},
      {"oversized frame", oversized, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeScript script;
    // Differs from the upload's text, so the transcript shows which of the two was used.
    script.deltas = {"the first words"};
    script.upload_text = "the whole recording";
    // `sent` lives in the lambda, hence `mutable`: the bad message goes out once per server, at
    // the first append.
    script.on_event = [spoiler = c.spoiler, sent = false](parly_test::FakeRealtimeConnection& connection,
                                                          const parly_test::Json& event) mutable {
      if (sent || event.value("type", std::string()) != "input_audio_buffer.append") return;
      sent = true;
      connection.send_text(spoiler);
    };
    start_server(std::move(script));
    configure();
    ASSERT_TRUE(run({.cmd = "transcribe_start"}).ok);
    feed(10);
    const auto stop = run({.cmd = "transcribe_stop"});
    // `ok` is false although the transcript is complete: the caller gets the words and the failure
    // together.
    EXPECT_FALSE(stop.ok);
    EXPECT_EQ(stop.transcript, "the whole recording");
    EXPECT_EQ(stop.message, "recording stopped (source=batch, fallback_used=true)");
    ASSERT_TRUE(stop.error.has_value());
    // Only the beginning is compared, because the details of the parser or the connection follow
    // it.
    EXPECT_TRUE(stop.error->starts_with(std::string("live transcription failed: ") + c.cause)) << *stop.error;
    EXPECT_EQ(stop.error_kind, "transcription_failed");
    const auto stopped = bus.take("transcribe.stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].payload["transcript"], "the whole recording");
    EXPECT_EQ(stopped[0].payload["error"], *stop.error);
    EXPECT_EQ(stopped[0].payload["error_kind"], "transcription_failed");
    EXPECT_FALSE(run({.cmd = "status"}).recording);
  }
}

// Every decode failed: the server answered each commit with its error and no words, and the upload
// of the recording fails as well. The stop has no words to give; it fails with the server's error.
TEST_F(RealtimeDaemon, ARecordingWhoseEveryDecodeFailedReportsTheServersError) {
  FakeRealtimeScript script;
  script.final_text = "";
  script.upload_text = "missing tensor: encoder.conv_layers_0_conv.conv.weight";
  script.upload_status = 500;
  // Answers each commit with an error event. Together with the blank final and the upload's status
  // 500 this leaves no source that could give words.
  script.on_event = [](parly_test::FakeRealtimeConnection& connection, const parly_test::Json& event) {
    if (event.value("type", std::string()) != "input_audio_buffer.commit") return;
    connection.send(parly_test::Json{
        {"type", "error"},
        {"error", {{"code", "backend_error"}, {"message", "missing tensor: encoder.conv_layers_0_conv.conv.weight"}}}});
  };
  start_server(std::move(script));
  configure();
  ASSERT_TRUE(run({.cmd = "transcribe_start"}).ok);
  feed(10);
  // A periodic commit's answer, the server's error, has arrived.
  ASSERT_TRUE(daemon_eventually([&] {
    const auto status = run({.cmd = "transcribe_status"});
    return status.debug && status.debug->errors_received > 0;
  }));
  const auto stop = run({.cmd = "transcribe_stop"});
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.transcript, "");
  ASSERT_TRUE(stop.error.has_value());
  // Both failures appear in one text, the server's own error first and the upload's after it.
  EXPECT_TRUE(
      stop.error->starts_with("parly-serve could not transcribe the recording: missing tensor: "
                              "encoder.conv_layers_0_conv.conv.weight; the upload of the recording failed "
                              "too: transcription request failed: 500 Internal Server Error"))
      << *stop.error;
  const auto stopped = bus.take("transcribe.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].payload["error"], *stop.error);
  // The stream verb's stopped line carries it for the application.
  const auto lines = parly::daemon::stream_events_from_transcribe_stopped_payload(stopped[0].payload, 1);
  ASSERT_FALSE(lines.empty());
  // The stopped line is the last one made from the payload, hence `back()`.
  EXPECT_EQ(lines.back()["error"], *stop.error);
  // With its kind: the words name a tensor of the model, but the model loaded; this recording failed.
  EXPECT_EQ(stop.error_kind, "transcription_failed");
  EXPECT_EQ(lines.back()["error_kind"], "transcription_failed");
}

// Checks which source wins for given facts and whether the upload was called. The upload is a
// callback, so a row can demand that it is left alone while the recording can be answered without
// it.
TEST(StopTranscript, TheFirstRuleThatApplies) {
  struct Case {
    std::string name;
    StopTranscriptFacts facts;
    std::optional<std::expected<std::string, parly::common::Error>> upload;  // none: must not be called
    StopTranscriptResolution want;
  };
  // Stands in for the dictation rules and leaves visible marks: " hi " becoming "<hi>" shows that
  // the text was trimmed first and then passed through the rules. Blank text stays "" and not
  // "<>".
  const auto rules = [](std::string_view text) { return "<" + std::string(text) + ">"; };
  using E = std::expected<std::string, parly::common::Error>;
  // `captured_samples` belongs to the current capture, `recording_samples_captured` to the whole
  // recording: 0 and 3200 keep the words, 0 and 0 mean no audio. A row without `capture_running`
  // was paused at the stop and gets no upload. In the missed-join row the text comes from the
  // shorter `worker_final`, not from `progress_raw`, though the source reads Progress. Only a
  // timed-out upload leaves the source at Progress with blank text; other uploads without words
  // and without live text give Empty.
  const std::vector<Case> cases = {
      {"no audio in the whole recording",
       {.capture_running = true, .captured_samples = 0, .worker_final = "hi"},
       std::nullopt,
       {.text = "", .source = TranscriptSource::EmptyNoAudio}},
      {"a fresh capture after a resume keeps earlier words",
       {.capture_running = true, .captured_samples = 0, .recording_samples_captured = 3200, .worker_final = " hi "},
       std::nullopt,
       {.text = "<hi>", .source = TranscriptSource::Realtime}},
      {"a final that missed the join is the progress's text",
       {.capture_running = true,
        .captured_samples = 10,
        .recording_samples_captured = 10,
        .worker_final = " so far ",
        .worker_final_missed_join = true,
        .progress_raw = " so far and more "},
       std::nullopt,
       {.text = "<so far>", .source = TranscriptSource::Progress}},
      {"progress when the final is blank",
       {.capture_running = true,
        .captured_samples = 10,
        .recording_samples_captured = 10,
        .worker_final = "  ",
        .progress_raw = " so far "},
       std::nullopt,
       {.text = "<so far>", .source = TranscriptSource::Progress}},
      {"paused at the stop",
       {.recording_samples_captured = 10, .progress_raw = " "},
       std::nullopt,
       {.text = "", .source = TranscriptSource::Empty}},
      {"batch upload",
       {.capture_running = true, .captured_samples = 10, .recording_samples_captured = 10},
       E(" uploaded "),
       {.text = "<uploaded>", .source = TranscriptSource::Batch, .fallback_attempted = true, .fallback_used = true}},
      {"blank upload",
       {.capture_running = true, .captured_samples = 10, .recording_samples_captured = 10},
       E("  "),
       {.text = "",
        .source = TranscriptSource::Empty,
        .fallback_attempted = true,
        .fallback_error = "batch transcription returned empty text"}},
      {"failed upload",
       {.capture_running = true, .captured_samples = 10, .recording_samples_captured = 10},
       E(std::unexpected(parly::common::Error("connection refused", "deeper"))),
       {.text = "",
        .source = TranscriptSource::Empty,
        .fallback_attempted = true,
        .fallback_error = "connection refused",
        .fallback_failure = "connection refused: deeper"}},

      // After a failed live stream the live text is cut short: the audio is uploaded whenever there
      // is some, and the live text stands in only when the upload gives nothing.
      {"a failed live stream uploads the audio despite its live text",
       {.capture_running = true,
        .captured_samples = 10,
        .recording_samples_captured = 10,
        .progress_raw = " so far ",
        .worker_failed = true},
       E(" all of it "),
       {.text = "<all of it>", .source = TranscriptSource::Batch, .fallback_attempted = true, .fallback_used = true}},
      {"a failed live stream whose upload fails keeps its live text",
       {.capture_running = true,
        .captured_samples = 10,
        .recording_samples_captured = 10,
        .progress_raw = " so far ",
        .worker_failed = true},
       E(std::unexpected(parly::common::Error("connection refused"))),
       {.text = "<so far>",
        .source = TranscriptSource::Progress,
        .fallback_attempted = true,
        .fallback_error = "connection refused",
        .fallback_failure = "connection refused"}},
      {"a failed live stream paused at the stop has only its live text",
       {.recording_samples_captured = 10, .progress_raw = " so far ", .worker_failed = true},
       std::nullopt,
       {.text = "<so far>", .source = TranscriptSource::Progress}},

      // An upload that ran out of its bound gives what streamed so far, as progress.
      {"upload out of its bound",
       {.capture_running = true, .captured_samples = 10, .recording_samples_captured = 10, .progress_raw = "  "},
       E(std::unexpected(parly::common::Error("failed sending transcription request", {"Operation timed out"},
                                              parly::common::ErrorKind::timed_out))),
       {.text = "",
        .source = TranscriptSource::Progress,
        .fallback_attempted = true,
        .fallback_error = "failed sending transcription request",
        .fallback_failure = "failed sending transcription request: Operation timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int uploads = 0;
    const auto got = parly::daemon::resolve_stop_transcript(c.facts, rules, [&]() -> E {
      ++uploads;
      // Where no upload is expected, a call gets blank text instead of reading an empty optional,
      // and the count below reports it.
      return c.upload.value_or(E(""));
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(uploads, c.upload ? 1 : 0);
  }
}

// What the stop names after its words: the live stream's failure first, the server's error only
// when nothing came of the recording, and an upload that merely found no words is no failure.
TEST(StopTranscript, TheFailureNamedAfterTheWords) {
  parly::records::RealtimeDebugInfo server_errors;
  // A record in which the server reported errors. It is used once with words, where it must stay
  // unmentioned, and once without, where it becomes the failure.
  server_errors.errors_received = 2;
  server_errors.last_error_code = "backend_error";
  server_errors.last_error_message = "missing tensor: w";
  const parly::common::Error broken("failed parsing realtime websocket JSON event", "unexpected end of input");
  struct Case {
    const char* name;
    std::optional<parly::common::Error> worker_error;
    StopTranscriptResolution resolution;
    parly::records::RealtimeDebugInfo record;
    std::optional<std::string> want;
  };
  // `fallback_failure` is what makes an upload count as failed. A blank result sets only
  // `fallback_error` and gives no failure text.
  const std::vector<Case> cases = {
      {"words and no trouble", std::nullopt, {.text = "hi"}, {}, std::nullopt},
      {"words despite an error event", std::nullopt, {.text = "hi"}, server_errors, std::nullopt},
      {"an upload that found no words",
       std::nullopt,
       {.fallback_attempted = true, .fallback_error = "batch transcription returned empty text"},
       {},
       std::nullopt},
      {"a failed live stream whose upload gave the words",
       broken,
       {.text = "hi", .fallback_attempted = true, .fallback_used = true},
       {},
       "live transcription failed: failed parsing realtime websocket JSON event: unexpected end of input"},
      {"every decode failed",
       std::nullopt,
       {},
       server_errors,
       "parly-serve could not transcribe the recording: missing tensor: w"},
      {"the upload failed",
       std::nullopt,
       {.fallback_failure = "refused"},
       {},
       "the upload of the recording failed: refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parly::daemon::stop_failure_text(c.worker_error, c.resolution, c.record), c.want) << c.name;
  }
}

// The kind of that failure: a live stream's own where it tells the user where to look (the server
// gone, a deadline, the model), else a failed transcription.
TEST(StopTranscript, TheFailuresKind) {
  using parly::common::Error;
  using parly::common::ErrorKind;
  // Three kinds pass through unchanged: `unreachable`, `timed_out` and `model_unusable`. `closed`
  // does not, and neither does an error without a kind. No live error at all, as when only the
  // upload failed, also gives `transcription_failed`.
  const struct {
    std::optional<Error> worker_error;
    ErrorKind want;
  } cases[] = {
      {std::nullopt, ErrorKind::transcription_failed},
      {Error("failed parsing realtime websocket JSON event", "unexpected end of input"),
       ErrorKind::transcription_failed},
      {Error("realtime websocket closed", ErrorKind::closed), ErrorKind::transcription_failed},
      {Error("connection refused", ErrorKind::unreachable), ErrorKind::unreachable},
      {Error("no reply", ErrorKind::timed_out), ErrorKind::timed_out},
      {Error("model not loaded", ErrorKind::model_unusable), ErrorKind::model_unusable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parly::daemon::stop_failure_kind(c.worker_error), c.want)
        << (c.worker_error ? c.worker_error->chain() : "none");
  }
}

// The fallback upload's own bound: the recording's length plus 30 s, at most 600 s, lowered (never
// raised) by a usable PARLY_STOP_FALLBACK_TIMEOUT_MS.
TEST(StopTranscript, FallbackUploadBound) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint64_t audio_ms;
    // No value means the variable is not set; an empty string means it is set to nothing. Both
    // leave the computed bound in place.
    std::optional<std::string> override_ms;
    milliseconds bound;
  };
  // 12'000 ms gives 12'000 + 30'000 = 42'000, and 570'000 reaches the cap of 600'000 exactly. For
  // the largest 64-bit length a plain addition would wrap round to 29'999, so the result must be
  // capped without that overflow. An override is trimmed and must be a positive number: " 250\n"
  // gives 250, while 900000 lies above 42'000 and changes nothing.
  const Case cases[] = {
      {0, std::nullopt, milliseconds(30'000)},
      {12'000, std::nullopt, milliseconds(42'000)},
      {570'000, std::nullopt, milliseconds(600'000)},
      {3'600'000, std::nullopt, milliseconds(600'000)},
      {18'446'744'073'709'551'615u, std::nullopt, milliseconds(600'000)},
      {12'000, "500", milliseconds(500)},
      {12'000, " 250\n", milliseconds(250)},
      {12'000, "900000", milliseconds(42'000)},
      {12'000, "0", milliseconds(42'000)},
      {12'000, "-5", milliseconds(42'000)},
      {12'000, "soon", milliseconds(42'000)},
      {12'000, "", milliseconds(42'000)},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call.
    EXPECT_EQ(parly::daemon::stop_fallback_bound(
                  c.audio_ms, c.override_ms ? std::optional<std::string_view>(*c.override_ms) : std::nullopt),
              c.bound)
        << c.audio_ms << " / " << c.override_ms.value_or("<unset>");
  }
}

// The mode comes first and the stop reason last, and each is left out entirely when absent. Both
// are copied as given, as "a" and "b" show.
TEST(StopTranscript, ReplyMessages) {
  using parly::daemon::stop_reply_message;
  EXPECT_EQ(stop_reply_message(std::nullopt, std::nullopt, TranscriptSource::Batch, true),
            "recording stopped (source=batch, fallback_used=true)");
  EXPECT_EQ(stop_reply_message(std::nullopt, "inactivity_timeout", TranscriptSource::Empty, false),
            "recording stopped (source=empty, fallback_used=false, stop_reason=inactivity_timeout)");
  EXPECT_EQ(stop_reply_message("live_insert", std::nullopt, TranscriptSource::Realtime, false),
            "recording stopped (mode=live_insert, source=realtime, fallback_used=false)");
  EXPECT_EQ(stop_reply_message("a", "b", TranscriptSource::Progress, false),
            "recording stopped (mode=a, source=progress, fallback_used=false, stop_reason=b)");
}

// Unusable values fall back to the defaults of 16000 Hz, one channel and the default device, with
// one exception: a zero rate or channel count is an error.
TEST(RecordingSettings, AudioKeysAndTheirFallbacks) {
  struct Case {
    std::string toml;
    std::optional<std::string> device;
    std::uint32_t rate;
    std::uint16_t channels;
    // Empty when the settings must be accepted. Otherwise it is the whole error chain, and the
    // zeros in the row's other columns are not compared.
    std::string error;
  };
  // 44100.0 is a float and not an integer, so the default rate stays. 70000 does not fit 16 bits
  // and gives one channel rather than a wrapped 4464. When rate and channels are both 0, the rate
  // is the one reported. A device that is 'default', blank or not a string means no particular
  // device.
  const std::vector<Case> cases = {
      {"", std::nullopt, 16000, 1, ""},
      {"audio.device = 'default'", std::nullopt, 16000, 1, ""},
      {"audio.device = '  '", std::nullopt, 16000, 1, ""},
      {"audio.device = 5", std::nullopt, 16000, 1, ""},
      {"audio.device = ' Desk Mic '", "Desk Mic", 16000, 1, ""},
      {"audio.sample_rate = -5", std::nullopt, 16000, 1, ""},
      {"audio.sample_rate = 44100.0", std::nullopt, 16000, 1, ""},
      {"audio.sample_rate = 48000\naudio.channels = 2", std::nullopt, 48000, 2, ""},
      {"audio.channels = 70000", std::nullopt, 16000, 1, ""},
      {"audio.sample_rate = 0\naudio.channels = 0", std::nullopt, 0, 0, "audio.sample_rate must be > 0"},
      {"audio.channels = 0", std::nullopt, 0, 0, "audio.channels must be > 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const auto got = parly::daemon::recording_config_from_config(toml::parse(c.toml));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().chain(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->device, c.device);
    EXPECT_EQ(got->sample_rate, c.rate);
    EXPECT_EQ(got->channels, c.channels);
  }
}

}  // namespace
