// The stream record's writers read back by its reader: every line type the client prints decodes
// to the members it was written from, nested records and the top-level telemetry included.
#include "common/records/stream_event.h"

#include <gtest/gtest.h>

namespace parly::records {
namespace {

// The line takes the path of a real one: it becomes text, then goes through the reader.
StreamEvent read_back(const codec::Tree& line) {
  const auto text = line.dump();
  auto event = decode_stream_event(text);
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded and a
  // default event is returned, which lets the caller's comparisons go on.
  EXPECT_TRUE(event.has_value()) << text;
  return event.value_or(StreamEvent{});
}

// The sample mixes counters, optionals, a flag, a nested event and audio levels, and leaves the
// rest at their defaults. The last token id is the u32 maximum, so a signed 32-bit step would
// change it.
RealtimeDebugInfo sample_telemetry() {
  RealtimeDebugInfo d;
  d.chunks_captured = 12;
  d.commits_sent = 3;
  d.audio_sample_rate_hz = 16000;
  d.capture_audio_realtime_ratio = 0.98;
  d.input_pause_flush_seen = true;
  d.input_state = "active";
  d.recent_events.push_back(RealtimeDebugEvent{.seq = 4, .event_type = "transcription.delta", .at_ms = 99});
  d.audio.last_rms = 0.25f;
  d.audio.max_peak = 0.5f;
  d.last_generated_token_ids_tail = {1, 2, 4294967295u};
  return d;
}

TEST(StreamEvent, EveryLineTypeReadsBackToWhatWasWritten) {
  const MicHealth health{MicHealthState::too_quiet, 1500, -48.25f, -20.0f, 0.5f, 0.0f};
  const RealtimeDebugInfo telemetry = sample_telemetry();

  // Comparing whole events also checks the members not listed: they must be unset, so a stray key
  // read into another member fails the test. The three timings differ, which exposes a swapped
  // pair.
  const auto started = read_back(started_stream_event(1100, 7u, StreamStartTimings{1, 2, 3}));
  EXPECT_EQ(started, (StreamEvent{.type = "started",
                                  .at_ms = 1100,
                                  .recording_id = 7,
                                  .message = "recording started",
                                  .cli_status_ms = 1,
                                  .ui_socket_connect_ms = 2,
                                  .start_command_round_trip_ms = 3}));

  const auto metric = read_back(first_partial_metric_event(200, 1100, 1300));
  EXPECT_EQ(metric.type, "metric");
  EXPECT_EQ(metric.name, "time_to_first_partial_ms");
  EXPECT_EQ(metric.value, 200u);

  // A commit index of 0 is a real value and must not come back as absent. The recording id is the
  // last argument although it comes early in the event.
  const auto partial = read_back(partial_stream_event(3, 1300, "the cat", " cat", 200, 0, 4));
  EXPECT_EQ(partial, (StreamEvent{.type = "partial",
                                  .seq = 3,
                                  .at_ms = 1300,
                                  .recording_id = 4,
                                  .text = "the cat",
                                  .delta = " cat",
                                  .elapsed_ms = 200,
                                  .commit_index = 0}));

  // The missing time reads back as an empty optional. The state lands in `metrics`, because
  // telemetry keys at the top level of a line are collected there.
  const auto paused = read_back(input_state_stream_event("input_paused", std::nullopt, 4u, "paused"));
  EXPECT_EQ(paused.type, "input_paused");
  EXPECT_EQ(paused.at_ms, std::nullopt);
  EXPECT_EQ(paused.metrics.input_state, "paused");

  // The telemetry goes in as a tree and its members are read from the line's top level, so the
  // result is compared with `metrics`, not with `debug`.
  const auto metrics = read_back(client_metrics_stream_event(2100, to_value_tree(telemetry)));
  EXPECT_EQ(metrics.name, "client_live_metrics");
  EXPECT_EQ(metrics.metrics, telemetry);

  // The fields passed in hold no reset reason, yet the event reads back with `unavailable`: the
  // absence is made explicit instead of left empty.
  const auto flush =
      read_back(input_pause_flush_done_stream_event(11, 2200, {{"commit_index", 2}, {"pending_commits", 1}}));
  EXPECT_EQ(flush.commit_index, 2u);
  EXPECT_EQ(flush.pending_commits, 1u);
  EXPECT_EQ(flush.metrics.input_pause_boundary_reset_reason, "unavailable");

  // Both the record and the time are passed as trees, which lets a caller give null for either.
  const auto verdict = read_back(mic_health_stream_event(to_value_tree(health), codec::Tree(3000), 4u));
  EXPECT_EQ(verdict.mic_health, health);
  EXPECT_EQ(verdict.at_ms, 3000u);

  // The time, recording id, stop reason and telemetry come from the bus record; the text,
  // duration, health and error are passed separately. This telemetry is nested, so it returns in
  // `debug` and `metrics` stays at its default.
  const auto stopped = read_back(stopped_stream_event(
      "the cat sat", 2000,
      StoppedFromBus{.at_ms = 3000, .recording_id = 4u, .stop_reason = "user", .debug = to_value_tree(telemetry)},
      to_value_tree(health), "microphone lost", "input_lost"));
  EXPECT_EQ(stopped, (StreamEvent{.type = "stopped",
                                  .at_ms = 3000,
                                  .recording_id = 4,
                                  .text = "the cat sat",
                                  .duration_ms = 2000,
                                  .stop_reason = "user",
                                  .error = "microphone lost",
                                  .error_kind = "input_lost",
                                  .debug = telemetry,
                                  .mic_health = health}));
}

TEST(StreamEvent, LayoutsKeepTheirKeyOrder) {
  // Without a bus record its keys, such as `at_ms` and `recording_id`, are left out altogether,
  // while an unknown duration and health are written as null. A reader of the line must expect
  // both kinds of absence.
  EXPECT_EQ(stopped_stream_event("hi", std::nullopt, std::nullopt, nullptr, "", "").dump(),
            R"({"type":"stopped","text":"hi","duration_ms":null,"mic_health":null})");
  EXPECT_EQ(
      stopped_stream_event("hi", 5, std::nullopt, nullptr, "live transcription failed", "transcription_failed").dump(),
      R"({"type":"stopped","text":"hi","duration_ms":5,"mic_health":null,"error":"live transcription failed",)"
      R"("error_kind":"transcription_failed"})");
  EXPECT_EQ(mic_health_stream_event(nullptr, codec::Tree(7)).dump(),
            R"({"type":"mic_health","at_ms":7,"mic_health":null})");
  // Null time and id keep their keys, but without timings the three timing keys do not appear.
  EXPECT_EQ(started_stream_event(std::nullopt, nullptr, std::nullopt).dump(),
            R"({"type":"started","at_ms":null,"recording_id":null,"message":"recording started"})");
}

// A line of a client from before the failure kinds: its error stands without a kind; the kind is
// read under either spelling of its key.
TEST(StreamEvent, TheErrorsKindIsOptionalAndReadUnderEitherKey) {
  const auto older = decode_stream_event(R"({"type":"stopped","text":"hi","error":"microphone lost"})");
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->error, "microphone lost");
  EXPECT_EQ(older->error_kind, std::nullopt);
  const auto camel = decode_stream_event(R"({"type":"stopped","error":"x","errorKind":"action_failed"})");
  ASSERT_TRUE(camel.has_value());
  EXPECT_EQ(camel->error_kind, "action_failed");
  // The two spellings name one member, so giving both counts as a repeated key and is refused even
  // when the values agree.
  EXPECT_FALSE(decode_stream_event(R"({"type":"stopped","error_kind":"busy","errorKind":"busy"})").has_value());
  // The kind may be absent, but if present it must be a string.
  EXPECT_FALSE(decode_stream_event(R"({"type":"stopped","error_kind":6})").has_value());
}

TEST(StreamEvent, CommandReplyNeedsItsFlags) {
  EXPECT_FALSE(decode_command_reply(R"({"ok":true})").has_value());
  // `running` and `ui_visible` are not set here, but the writer puts all four flags on the line
  // with their defaults, so the reader finds each one it requires.
  const auto reply = decode_command_reply(to_json_line(DaemonResponse{.ok = true, .recording = true, .pid = 42}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->pid, 42u);
}

}  // namespace
}  // namespace parly::records
