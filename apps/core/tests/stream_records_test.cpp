#include "common/records/stream_event.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// The client's own writers, so the decoders are checked against what it really prints.
#include "daemon/protocol.h"
#include "main/stream_verb.h"
#include "parly_testing/telemetry_record.h"
#include "recording/live_metrics.h"

namespace parly::app {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  std::function<void(const std::optional<records::StreamEvent>&)> check;
};

void expectNone(const std::optional<records::StreamEvent>& e) {
  EXPECT_FALSE(e.has_value());
}

TEST(StreamRecordsTest, StreamLineTable) {
  const std::vector<LineCase> cases{
      {"partial with an unknown key", R"({"type":"partial","text":"hi","recording_id":3,"mystery":[1,{"a":2}]})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->type, "partial");
         EXPECT_EQ(e->text, "hi");
         EXPECT_EQ(e->recording_id, 3u);
         EXPECT_EQ(e->seq, std::nullopt);
       }},
      {"type missing", R"({"text":"hi"})", expectNone},
      {"type null", R"({"type":null})", expectNone},
      {"type not a text", R"({"type":7})", expectNone},
      {"unknown type still decodes", R"({"type":"whatever"})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->type, "whatever");
       }},
      {"seq negative", R"({"type":"partial","seq":-1})", expectNone},
      {"seq fractional", R"({"type":"partial","seq":1.5})", expectNone},
      {"seq too large", R"({"type":"partial","seq":18446744073709551616})", expectNone},
      {"seq null", R"({"type":"partial","seq":null})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->seq, std::nullopt);
       }},
      {"metric", R"({"type":"metric","name":"time_to_first_partial_ms","value":420})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->name, "time_to_first_partial_ms");
         EXPECT_EQ(e->value, 420u);
       }},
      {"mic health without state", R"({"type":"mic_health","mic_health":{"duration_ms":900}})", expectNone},
      {"mic health null", R"({"type":"mic_health","mic_health":null})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->mic_health, std::nullopt);
       }},
      {"mic health snake keys",
       R"({"type":"mic_health","mic_health":{"state":"too_quiet","duration_ms":1500,"peak_dbfs":-30.5,"extra":1}})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         ASSERT_TRUE(e->mic_health.has_value());
         EXPECT_EQ(e->mic_health->state, records::MicHealthState::too_quiet);
         EXPECT_EQ(e->mic_health->duration_ms, 1500u);
         EXPECT_EQ(e->mic_health->peak_dbfs, -30.5f);
       }},
      {"mic health camel keys",
       R"({"type":"mic_health","mic_health":{"state":"too_quiet","durationMs":900,"activeRmsDbfs":-48.25,)"
       R"("peakDbfs":-20,"silenceRatio":0.5,"clippingRatio":0,"other":true}})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->mic_health,
                   (records::MicHealth{records::MicHealthState::too_quiet, 900, -48.25f, -20.0f, 0.5f, 0.0f}));
       }},
      {"camel case key", R"({"type":"started","recordingId":9})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->recording_id, 9u);
       }},
      {"two keys on one field", R"({"type":"started","recording_id":1,"recordingId":2})", expectNone},
      // The six verdicts only: the application's own states ("unknown", "stale") are never sent.
      {"mic health unknown state", R"({"type":"mic_health","mic_health":{"state":"loud"}})", expectNone},
      {"mic health state of the application", R"({"type":"mic_health","mic_health":{"state":"stale"}})", expectNone},
      {"mic health camel-case state", R"({"type":"mic_health","mic_health":{"state":"tooQuiet"}})", expectNone},
      {"mic health null state", R"({"type":"mic_health","mic_health":{"state":null}})", expectNone},
      {"mic health negative duration", R"({"type":"mic_health","mic_health":{"state":"good","duration_ms":-1}})",
       expectNone},
      {"mic health fractional duration", R"({"type":"mic_health","mic_health":{"state":"good","duration_ms":1.5}})",
       expectNone},
      {"mic health level as text", R"({"type":"mic_health","mic_health":{"state":"good","peak_dbfs":"-3"}})",
       expectNone},
      {"mic health not an object", R"({"type":"mic_health","mic_health":[]})", expectNone},
      {"two keys on one nested field", R"({"type":"x","mic_health":{"state":"good","duration_ms":1,"durationMs":2}})",
       expectNone},
      {"two unknown keys meeting is harmless", R"({"type":"x","foo_bar":1,"fooBar":2})",
       [](const auto& e) { EXPECT_TRUE(e.has_value()); }},
      {"key given twice", R"({"type":"partial","type":"stopped"})", expectNone},
      {"pid signed", R"({"type":"started","pid":-5})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->pid, -5);
       }},
      {"ratio any number", R"({"type":"metric","capture_audio_realtime_ratio":1})",
       [](const auto& e) {
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->metrics.capture_audio_realtime_ratio, 1.0);
       }},
      {"text of the wrong type", R"({"type":"partial","text":5})", expectNone},
      {"boolean of the wrong type", R"({"type":"x","input_pause_boundary_reset_applied":1})", expectNone},
      {"bad debug block", R"({"type":"stopped","debug":{"chunks_sent":"4"}})", expectNone},
      {"empty text", "", expectNone},
      {"array", "[1,2]", expectNone},
      {"cut line", R"({"type":"partial","text":"hel)", expectNone},
      {"scalar", "42", expectNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(records::decode_stream_event(c.line));
  }
}

TEST(StreamRecordsTest, ReplyTable) {
  EXPECT_FALSE(records::decode_command_reply(R"({"ok":true})").has_value());
  EXPECT_FALSE(records::decode_command_reply(R"({"ok":null,"recording":false})").has_value());
  EXPECT_FALSE(records::decode_command_reply("").has_value());
  EXPECT_FALSE(records::decode_command_reply("[]").has_value());

  auto refused = records::decode_command_reply(R"({"ok":false,"recording":false,"error":"recording not active"})");
  ASSERT_TRUE(refused.has_value());
  records::DaemonResponse expected;
  expected.error = "recording not active";
  EXPECT_EQ(*refused, expected);

  auto paused = records::decode_command_reply(
      R"({"ok":true,"recording":true,"debug":{"samples_sent":1,"recent_events":[{"seq":1,"text_fragment":"x"}],)"
      R"("audio":{"last_rms":0.1},"last_generated_token_ids_tail":[1,2],"input_state":"paused","paused_duration_ms":null,)"
      R"("last_stop_reason":"x","max_pending_commits":3}})");
  ASSERT_TRUE(paused.has_value());
  ASSERT_TRUE(paused->debug.has_value());
  // The members the block has are read; the others keep their defaults.
  records::RealtimeDebugInfo partial;
  partial.samples_sent = 1;
  partial.recent_events.resize(1);
  partial.recent_events[0].seq = 1;
  partial.recent_events[0].text_fragment = "x";
  partial.audio.last_rms = 0.1f;
  partial.last_generated_token_ids_tail = {1, 2};
  partial.input_state = "paused";
  partial.last_stop_reason = "x";
  partial.max_pending_commits = 3;
  EXPECT_EQ(*paused->debug, partial);

  // A nested member of the wrong type, or two keys on one nested member, refuses the whole reply.
  EXPECT_FALSE(records::decode_command_reply(R"({"ok":true,"recording":true,"debug":{"audio":{"last_rms":"loud"}}})"));
  EXPECT_FALSE(records::decode_command_reply(R"({"ok":true,"recording":true,"debug":{"recent_events":[{"seq":-1}]}})"));
  EXPECT_FALSE(records::decode_command_reply(
      R"({"ok":true,"recording":true,"debug":{"audio":{"last_rms":0.1,"lastRms":0.2}}})"));
  EXPECT_FALSE(records::decode_command_reply(
      R"({"ok":true,"recording":true,"debug":{"last_generated_token_ids_tail":[4294967296]}})"));
}

TEST(StreamRecordsTest, KeyConversion) {
  EXPECT_EQ(records::convert_from_snake_case("recording_id"), "recordingId");
  EXPECT_EQ(records::convert_from_snake_case("first_non_silent_audio_offset_ms"), "firstNonSilentAudioOffsetMs");
  EXPECT_EQ(records::convert_from_snake_case("recordingId"), "recordingId");
  EXPECT_EQ(records::convert_from_snake_case("ws_URL_text"), "wsUrlText");
}

// Lines made by the client's stream verb itself.
TEST(StreamRecordsTest, DecodesWhatTheClientsStreamVerbPrints) {
  using daemon::StreamEvent;
  daemon::StreamEventTranslator translator(1000, daemon::StartMetrics{12, 3, 45});
  std::vector<StreamEvent> lines;
  const auto feed = [&](const std::string& envelope) {
    for (auto& e : translator.on_line(envelope, 5000)) lines.push_back(std::move(e));
  };
  feed(R"({"type":"transcribe.started","seq":1,"at_ms":1000,"payload":{"recording_id":7}})");
  feed(
      R"({"type":"transcript.delta","seq":2,"at_ms":1420,"payload":{"text":"hello","recording_id":7,"commit_index":1}})");
  feed(R"({"type":"transcribe.input_paused","seq":3,"at_ms":1500,"payload":{"recording_id":7}})");
  feed(R"({"type":"transcribe.input_pause_flush_done","seq":4,"at_ms":1510,"payload":{"recording_id":7,)"
       R"("commit_index":2,"input_pause_boundary_reset_applied":true,"input_pause_right_pad_samples":160}})");
  feed(R"({"type":"transcribe.input_resumed","seq":5,"at_ms":1600,"payload":{"recording_id":7}})");
  records::RealtimeDebugInfo record;
  record.chunks_sent = 40;
  record.capture_elapsed_ms = 2000;
  record.capture_audio_realtime_ratio = 0.98;
  record.input_state = "active";
  feed(nlohmann::ordered_json{{"type", "realtime.client_metrics"},
                              {"seq", 6},
                              {"at_ms", 1700},
                              {"payload", recording::client_live_metrics_payload(record)}}
           .dump());
  feed(R"({"type":"transcribe.stopped","seq":7,"at_ms":2500,"payload":{"recording_id":7,"transcript":"hello world",)"
       R"("duration_ms":1500,"stop_reason":"input_pause_timeout","mic_health":{"state":"good","duration_ms":1500,)"
       R"("active_rms_dbfs":-20.5,"peak_dbfs":-3.0,"silence_ratio":0.1,"clipping_ratio":0.0}}})");
  ASSERT_TRUE(translator.finished());

  std::vector<records::StreamEvent> events;
  for (const auto& line : lines) {
    const std::string text = line.dump();
    SCOPED_TRACE(text);
    auto e = records::decode_stream_event(text);
    ASSERT_TRUE(e.has_value());
    events.push_back(*e);
  }
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"started", "metric", "partial", "input_paused", "input_pause_flush_done",
                                             "input_resumed", "metric", "mic_health", "stopped"}));
  EXPECT_EQ(events[0].recording_id, 7u);
  EXPECT_EQ(events[0].cli_status_ms, 12u);
  EXPECT_EQ(events[0].start_command_round_trip_ms, 45u);
  EXPECT_EQ(events[1].name, "time_to_first_partial_ms");
  EXPECT_EQ(events[1].value, 420u);
  EXPECT_EQ(events[2].text, "hello");
  EXPECT_EQ(events[2].commit_index, 1u);
  EXPECT_EQ(events[4].metrics.input_pause_boundary_reset_applied, true);
  EXPECT_EQ(events[4].metrics.input_pause_right_pad_samples, 160u);
  EXPECT_EQ(events[6].name, "client_live_metrics");
  EXPECT_EQ(events[6].metrics.chunks_sent, 40u);
  EXPECT_EQ(events[6].metrics.capture_audio_realtime_ratio, 0.98);
  EXPECT_EQ(events[7].mic_health->state, records::MicHealthState::good);
  EXPECT_EQ(events[8].text, "hello world");
  EXPECT_EQ(events[8].stop_reason, "input_pause_timeout");
  EXPECT_EQ(events[8].duration_ms, 1500u);
  ASSERT_TRUE(events[8].mic_health.has_value());
  EXPECT_EQ(events[8].mic_health->active_rms_dbfs, -20.5f);

  // Every live member of the record comes through the metrics line as it went in.
  const records::RealtimeDebugInfo full = parly_testing::every_member_set();
  nlohmann::ordered_json line = recording::client_live_metrics_payload(full);
  line["type"] = "metric";
  const auto decoded = records::decode_stream_event(line.dump());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(recording::client_live_metrics_payload(decoded->metrics), recording::client_live_metrics_payload(full));

  // The verb's own stop after an interrupt.
  daemon::DaemonResponse stop;
  stop.ok = true;
  stop.transcript = "bye";
  stop.duration_ms = 800;
  for (const auto& line : daemon::stream_events_from_stop_response(stop)) {
    auto e = records::decode_stream_event(line.dump());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, "stopped");
    EXPECT_EQ(e->text, "bye");
  }
}

// Replies as the client prints them for --json.
TEST(StreamRecordsTest, DecodesTheClientsJsonReplies) {
  daemon::DaemonResponse pause;
  pause.ok = true;
  pause.running = true;
  pause.recording = true;
  pause.pid = 4242;
  pause.message = "input paused";
  pause.transcript_preview = "so far";
  pause.duration_ms = 3000;
  records::RealtimeDebugInfo debug;
  debug.chunks_sent = 12;
  debug.input_state = "paused";
  debug.capture_audio_realtime_ratio = 1.01;
  pause.debug = debug;
  records::MicHealth health;
  health.state = records::MicHealthState::clipping;
  health.duration_ms = 2900;
  health.clipping_ratio = 0.3f;
  pause.mic_health = health;

  for (const std::string& printed : {daemon::pretty_response(pause), daemon::to_json_line(pause)}) {
    auto reply = records::decode_command_reply(printed);
    ASSERT_TRUE(reply.has_value()) << printed;
    EXPECT_TRUE(reply->ok);
    EXPECT_TRUE(reply->recording);
    EXPECT_EQ(reply->message, "input paused");
    EXPECT_EQ(reply->transcript_preview, "so far");
    EXPECT_EQ(reply->transcript, std::nullopt);
    EXPECT_EQ(reply->duration_ms, 3000u);
    ASSERT_TRUE(reply->debug.has_value());
    EXPECT_EQ(reply->debug->input_state, "paused");
    EXPECT_EQ(reply->debug->chunks_sent, 12u);
    EXPECT_EQ(reply->debug->sent_audio_ms, 0u);
    ASSERT_TRUE(reply->mic_health.has_value());
    EXPECT_EQ(reply->mic_health->state, records::MicHealthState::clipping);
    EXPECT_EQ(reply->mic_health->duration_ms, 2900u);
    EXPECT_EQ(reply->mic_health->clipping_ratio, 0.3f);
    // The application reads the daemon's own record: the whole reply comes back as it was sent.
    EXPECT_EQ(*reply, pause);
  }

  // The daemon's whole record, every member set, arrives as the same value in both forms.
  daemon::DaemonResponse full;
  full.ok = true;
  full.recording = true;
  full.debug = parly_testing::every_member_set();
  for (const std::string& printed : {daemon::pretty_response(full), daemon::to_json_line(full)}) {
    auto reply = records::decode_command_reply(printed);
    ASSERT_TRUE(reply.has_value()) << printed;
    EXPECT_EQ(reply->debug, full.debug);
    EXPECT_EQ(*reply, full);
  }

  daemon::DaemonResponse refused;
  refused.error = "recording not active";
  auto reply = records::decode_command_reply(daemon::pretty_response(refused));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->error, "recording not active");
  EXPECT_EQ(reply->debug, std::nullopt);
}

}  // namespace
}  // namespace parly::app
