// The telemetry notes of server events and sent chunks: error fields, fragments and excerpts, the
// recent-events ring, engine and session-debug figures, pending commits, the pause-flush
// confirmation, audio levels and the bus payloads, on injected clocks.
#include "recording/telemetry_notes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "realtime_test_support.h"

namespace parly::recording {
namespace {

using namespace std::chrono_literals;
using realtime_test::BusCapture;
using realtime_test::keys_of;
using realtime_test::ManualClocks;
using realtime_test::parse;
using Json = nlohmann::ordered_json;

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

class TelemetryNotes : public ::testing::Test {
 protected:
  ProgressHandle make(bool live_metrics) {
    RealtimeProgressStart start;
    start.live_metrics = live_metrics;
    start.startup_started_at = clock_->steady - 100ms;
    return make_shared_progress(start, realtime_test::clocks_of(clock_));
  }
  void note(const std::string& event) { progress_note_event(*progress_, parse(event), 77); }
  records::RealtimeDebugInfo debug() { return progress_snapshot(*progress_)->debug; }

  BusCapture bus_;
  std::shared_ptr<ManualClocks> clock_ = std::make_shared<ManualClocks>();
  ProgressHandle progress_ = make(false);
};

TEST_F(TelemetryNotes, EventTypeTimeAndSequence) {
  note(R"({"delta":"x"})");
  clock_->advance(5ms);
  note(R"({"type":["not","text"]})");
  note(R"({"type":""})");
  auto d = debug();
  EXPECT_EQ(d.events_received, 3u);
  ASSERT_EQ(d.recent_events.size(), 3u);
  EXPECT_EQ(d.recent_events[0].event_type, "<unknown>");
  EXPECT_EQ(d.recent_events[0].at_ms, 1'700'000'000'000u);
  EXPECT_EQ(d.recent_events[1].event_type, "<unknown>");
  EXPECT_EQ(d.recent_events[1].seq, 2u);
  EXPECT_EQ(d.recent_events[1].at_ms, 1'700'000'000'005u);
  EXPECT_EQ(d.recent_events[2].event_type, "") << "an empty type is copied as it is";
  EXPECT_EQ(d.last_event_type, "");
  EXPECT_EQ(d.last_event_at_ms, 1'700'000'000'005u);
}

TEST_F(TelemetryNotes, ErrorFields) {
  struct Step {
    const char* event;
    std::uint64_t errors;
    std::optional<std::string> code, message, event_id;
  };
  const Step steps[] = {
      {R"({"type":"x","error":"plain words"})", 1, {}, "plain words", {}},
      {R"({"type":"error","error":{"code":"c1","message":"m1","event_id":"e1"}})", 2, "c1", "m1", "e1"},
      {R"({"type":"transcription.delta","delta":"ok","event_id":"ordinary"})", 2, "c1", "m1", "e1"},
      {R"({"type":"error"})", 3, {}, {}, {}},
      {R"({"type":"x","code":"top","message":"msg","event_id":"id"})", 4, "top", "msg", "id"},
      {R"({"type":"x","error":{"code":5,"message":null},"code":"outer"})", 5, "outer", {}, {}},
      {R"({"type":"x","error":{"event_id":"only id"}})", 5, "outer", {}, {}},
  };
  for (const Step& step : steps) {
    note(step.event);
    auto d = debug();
    EXPECT_EQ(d.errors_received, step.errors) << step.event;
    EXPECT_EQ(d.last_error_code, step.code) << step.event;
    EXPECT_EQ(d.last_error_message, step.message) << step.event;
    EXPECT_EQ(d.last_error_event_id, step.event_id) << step.event;
  }
  auto d = debug();
  EXPECT_EQ(d.recent_events[0].error_message, "plain words");
  EXPECT_EQ(d.recent_events[2].error_event_id, "ordinary") << "the entry keeps the event's own values";
  EXPECT_EQ(d.recent_events[6].error_event_id, "only id");
}

TEST_F(TelemetryNotes, RawExcerptOnlyForTranscriptionErrorAndResponseDone) {
  const std::pair<const char*, bool> cases[] = {
      {"transcription", true}, {"transcription.delta", true}, {"transcriptions", true},   {"transcriptio", false},
      {"error", true},         {"response.done", true},       {"response.done.x", false}, {"session.updated", false},
      {"Error", false},
  };
  for (auto [type, kept] : cases) {
    const std::string event = std::string(R"({"type":")") + type + R"(","z":1,"a":[true,null]})";
    note(event);
    const auto excerpt = debug().recent_events.back().raw_excerpt;
    if (kept) {
      EXPECT_EQ(excerpt, event) << "compact, members in the order received";
    } else {
      EXPECT_EQ(excerpt, std::nullopt) << type;
    }
  }
}

TEST_F(TelemetryNotes, FragmentsAndExcerptsAreCut) {
  const std::string long_delta(200, 'w');
  note(R"({"type":"transcription.delta","delta":")" + long_delta + R"("})");
  auto entry = debug().recent_events.back();
  ASSERT_TRUE(entry.text_fragment.has_value());
  EXPECT_EQ(*entry.text_fragment, std::string(160, 'w') + "\u2026");
  EXPECT_EQ(chars(*entry.text_fragment), 161u);
  ASSERT_TRUE(entry.raw_excerpt.has_value());
  EXPECT_LE(chars(*entry.raw_excerpt), 381u);
  note(R"({"type":"transcription.delta","delta":")" + std::string(400, 'w') + R"("})");
  entry = debug().recent_events.back();
  ASSERT_TRUE(entry.raw_excerpt.has_value());
  EXPECT_EQ(chars(*entry.raw_excerpt), 381u);
  EXPECT_TRUE(entry.raw_excerpt->starts_with(R"({"type":"transcription.delta","delta":"www)"));
  EXPECT_TRUE(entry.raw_excerpt->ends_with("w\u2026"));

  note(R"({"type":"transcription.delta","delta":"  \t ","text":"later"})");
  EXPECT_EQ(debug().recent_events.back().text_fragment, "") << "the blank delta is chosen, then trimmed";
  note(R"({"type":"x","item":{"content":[{"transcript":"a"},{"transcript":"b"}]}})");
  EXPECT_EQ(debug().recent_events.back().text_fragment, "ab");
  note(R"({"type":"x","output":"not a member that is tried"})");
  EXPECT_EQ(debug().recent_events.back().text_fragment, std::nullopt);
}

TEST_F(TelemetryNotes, RecentEventsKeepTheNewest256) {
  for (int i = 0; i < 257; ++i) note(R"({"type":"session.updated"})");
  auto d = debug();
  EXPECT_EQ(d.events_received, 257u);
  ASSERT_EQ(d.recent_events.size(), 256u);
  EXPECT_EQ(d.recent_events.front().seq, 2u);
  EXPECT_EQ(d.recent_events.back().seq, 257u);
}

TEST_F(TelemetryNotes, EngineValuesFromBackendDebug) {
  note(R"({"type":"response.done","response":{"backend_debug":{
      "runtimeSummary":{"lastForwardStopReason":"eos","lastForwardDecodeBudget":5.0,
        "lastForwardGeneratedTokens":12,"lastStep":{"decodeReason":"audio"},
        "lastForwardGeneratedTokenIdsTail":[1,-2,3.5,4294967297,7],"lastForwardDecodedTextTail":"tail"},
      "runtime":{"summary":{"lastForwardDecodeBudget":64,"lastForwardGeneratedTokens":99,
        "lastForwardLmLayer0KvTokens":1e3},
        "lastForwardCacheLastToken":11,"lastForwardCacheSteps":-1,"lastForwardPrefixTokens":3,
        "lastForwardAudioEmbedTokens":4,"lastStreamingAudioEmbedTokens":5,
        "lastForwardAdapterTokenHints":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]}}}})");
  auto d = debug();
  EXPECT_EQ(d.last_stop_reason, "eos");
  EXPECT_EQ(d.last_decode_budget, 64u) << "5.0 is refused, runtime.summary is asked next";
  EXPECT_EQ(d.last_generated_tokens, 12u) << "runtimeSummary comes first";
  EXPECT_EQ(d.last_decode_reason, "audio");
  EXPECT_EQ(d.last_generated_token_ids_tail, (std::vector<std::uint32_t>{1, 1, 7})) << "integers, low 32 bits";
  EXPECT_EQ(d.last_decoded_text_tail, "tail");
  EXPECT_EQ(d.last_lm_l0_kv_tokens, std::nullopt) << "1e3 is refused";
  EXPECT_EQ(d.last_cache_last_token, 11u);
  EXPECT_EQ(d.last_cache_steps, std::nullopt);
  EXPECT_EQ(d.last_prefix_tokens, 3u);
  EXPECT_EQ(d.last_audio_embed_tokens, 4u);
  EXPECT_EQ(d.last_streaming_audio_embed_tokens, 5u);
  std::vector<std::uint32_t> last24;
  for (std::uint32_t i = 7; i <= 30; ++i) last24.push_back(i);
  EXPECT_EQ(d.last_adapter_token_hints_tail, last24);

  // A later report replaces only what it carries; an id array of strings stores an empty list.
  note(R"({"type":"response.done","response":{"backend_debug":{"runtimeSummary":{
      "lastForwardGeneratedTokenIdsTail":["a","b"]},"runtime":{"lastForwardCacheLastToken":"x"}}}})");
  d = debug();
  EXPECT_TRUE(d.last_generated_token_ids_tail.empty());
  EXPECT_EQ(d.last_cache_last_token, 11u);
  EXPECT_EQ(d.last_stop_reason, "eos");

  // Only the response's backend_debug counts.
  note(R"({"type":"x","backend_debug":{"runtimeSummary":{"lastForwardStopReason":"outside"}}})");
  EXPECT_EQ(debug().last_stop_reason, "eos");
}

TEST_F(TelemetryNotes, DecodableTokens) {
  note(R"({"type":"x","n_decodable_tokens":4})");
  EXPECT_EQ(debug().last_n_decodable_tokens, 4u);
  note(R"({"type":"x","n_decodable_tokens":6,"response":{"n_decodable_tokens":5}})");
  EXPECT_EQ(debug().last_n_decodable_tokens, 5u);
  note(R"({"type":"x","n_decodable_tokens":8,"response":{"n_decodable_tokens":"9"}})");
  EXPECT_EQ(debug().last_n_decodable_tokens, 5u) << "the response's member is taken, and refused";
}

TEST_F(TelemetryNotes, SessionDebugKeyPairs) {
  note(R"({"type":"x","session_debug":{"decodeQueueDepth":2,"decode_queue_depth":9,
      "maxDecodeQueueDepth":"3","max_decode_queue_depth":4,"dropped_decode_jobs":1,
      "engine_ms":12.5,"pauseFlush":"yes","pause_flush":true,
      "pauseBoundaryResetReason":"boundary","pause_held_tail_metric_source":"worker",
      "pauseTailDrainedSamples":320,"pause_boundary_reset_applied":true,
      "rawCandidate":"  raw  ","previousCandidate":"   ","stableSnapshot":"stable"}})");
  auto d = debug();
  EXPECT_EQ(d.decode_queue_depth, 2u) << "camelCase first";
  EXPECT_EQ(d.max_decode_queue_depth, 4u) << "the other spelling when the first has another type";
  EXPECT_EQ(d.dropped_decode_jobs, 1u);
  EXPECT_EQ(d.last_engine_ms, 12.5);
  EXPECT_EQ(d.last_audio_ms, std::nullopt);
  EXPECT_TRUE(d.server_timing_seen);
  EXPECT_EQ(d.input_pause_flush_seen, std::nullopt) << "a present pauseFlush decides, even when not a boolean";
  EXPECT_EQ(d.input_pause_boundary_reset_reason, "other");
  EXPECT_EQ(d.input_pause_held_tail_metric_source, "worker");
  EXPECT_EQ(d.input_pause_tail_drained_samples, 320u);
  EXPECT_EQ(d.input_pause_boundary_reset_applied, true);
  EXPECT_EQ(d.last_raw_candidate, "  raw  ") << "stored untrimmed";
  EXPECT_EQ(d.last_previous_candidate, std::nullopt) << "blank candidates are passed over";
  EXPECT_EQ(d.last_stable_snapshot, "stable");

  note(R"({"type":"x","payload":{"session_debug":{"pause_flush":false,"pauseBoundaryResetReason":"pause_boundary",
      "pauseHeldTailMetricSource":"elsewhere","liveRtf":1}}})");
  d = debug();
  EXPECT_EQ(d.input_pause_flush_seen, false);
  EXPECT_EQ(d.input_pause_boundary_reset_reason, "pause_boundary");
  EXPECT_EQ(d.input_pause_held_tail_metric_source, "other");
  EXPECT_EQ(d.last_live_rtf, 1.0) << "any number";
  EXPECT_EQ(d.decode_queue_depth, 2u) << "unreported figures keep their values";
}

TEST_F(TelemetryNotes, PendingCommitsAndResponseDoneIndex) {
  progress_reserve_commit(*progress_, false);
  note(R"({"type":"transcription.done","text":"a"})");
  EXPECT_EQ(debug().pending_commits, 0u);
  for (const char* event :
       {R"({"type":"conversation.item.input_audio_transcription.completed"})",
        R"({"type":"conversation.item.input_audio_transcription.done"})", R"({"type":"response.done"})"}) {
    note(event);
    EXPECT_EQ(debug().pending_commits, 0u) << "never below 0: " << event;
  }
  progress_reserve_commit(*progress_, false);
  progress_reserve_commit(*progress_, false);
  note(R"({"type":"x","response":{"status":"completed","commit_index":2}})");
  auto d = debug();
  EXPECT_EQ(d.pending_commits, 1u);
  EXPECT_EQ(d.last_response_done_commit_index, 2u);
  note(
      R"({"type":"response.done","response":{"commit_index":-3},"session_debug":{"commits_seen":5,"pauseFlushCommitIndex":6}})");
  EXPECT_EQ(debug().last_response_done_commit_index, 5u);
  note(R"({"type":"transcription.delta","session_debug":{"commitsSeen":9}})");
  EXPECT_EQ(debug().last_response_done_commit_index, 5u) << "only response ends carry it";
}

TEST_F(TelemetryNotes, PauseFlushConfirmation) {
  progress_reset_input_pause_sample_metrics(*progress_);
  note(R"({"type":"response.done","response":{"session_debug":{"pauseFlush":false}}})");
  EXPECT_EQ(debug().input_pause_flush_seen, false);
  EXPECT_EQ(debug().input_pause_flush_done_seq, std::nullopt);
  EXPECT_TRUE(bus_.take("transcribe.input_pause_flush_done").empty());

  progress_->update([](RealtimeProgress& p) {
    p.debug.input_pause_held_tail_metric_source.reset();  // as before any pause
  });
  note(R"({"type":"transcription.delta","session_debug":{"pauseFlush":true}})");
  EXPECT_TRUE(bus_.take("transcribe.input_pause_flush_done").empty()) << "only a response end confirms";

  note(R"({"type":"response.done","response":{"session_debug":{"pauseFlush":"no","pause_flush":true,
      "pauseFlushCommitIndex":3,"pauseRightPadSamples":480}}})");
  auto d = debug();
  EXPECT_EQ(d.input_pause_flush_done_seq, 3u);
  auto published = bus_.take("transcribe.input_pause_flush_done");
  ASSERT_EQ(published.size(), 1u);
  const Json& payload = published[0].payload;
  EXPECT_EQ(keys_of(payload),
            (std::vector<std::string>{
                "commit_index", "input_pause_requested_commit_index", "events_received", "pending_commits",
                "input_pause_tail_drained_samples", "input_pause_mirror_discarded_samples",
                "input_pause_boundary_reset_applied", "input_pause_right_pad_samples",
                "input_pause_boundary_dropped_jobs", "input_pause_boundary_reset_reason",
                "input_pause_held_tail_pending_count", "input_pause_held_tail_timed_release_count",
                "input_pause_held_tail_release_delay_ms", "held_tail_metric_source", "decode_queue_depth",
                "max_decode_queue_depth", "dropped_decode_jobs", "recording_id"}));
  EXPECT_EQ(payload["commit_index"], 3);
  EXPECT_TRUE(payload["input_pause_requested_commit_index"].is_null());
  EXPECT_EQ(payload["events_received"], 3);
  EXPECT_EQ(payload["input_pause_right_pad_samples"], 480);
  EXPECT_EQ(payload["input_pause_tail_drained_samples"], 0);
  EXPECT_EQ(payload["input_pause_boundary_reset_applied"], false);
  EXPECT_EQ(payload["input_pause_boundary_reset_reason"], "unavailable");
  EXPECT_EQ(payload["held_tail_metric_source"], "unavailable");
  EXPECT_TRUE(payload["input_pause_held_tail_release_delay_ms"].is_null());
  EXPECT_EQ(payload["recording_id"], 77);
}

// --- sent chunks ----------------------------------------------------------------------------

TEST(ChunkLevels, Table) {
  struct Case {
    std::vector<std::int16_t> samples;
    float peak, rms;
    bool silent;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0.0f, 0.0f, true},
      {{-32768, -32768}, 1.0f, 1.0f, false},
      {{32767, 0}, 1.0f, static_cast<float>(std::sqrt(0.5)), false},
      {{262, -262}, 262.0f / 32767.0f, 262.0f / 32767.0f, true},  // just below the threshold
      {{300, -300}, 300.0f / 32767.0f, 300.0f / 32767.0f, false},
  };
  for (const Case& c : cases) {
    const auto levels = chunk_levels(c.samples);
    EXPECT_FLOAT_EQ(levels.peak, c.peak);
    EXPECT_FLOAT_EQ(levels.rms, c.rms);
    EXPECT_EQ(levels.silent, c.silent) << c.samples[0];
  }
}

TEST_F(TelemetryNotes, EnergyPayloadOfEachChunk) {
  progress_note_chunk(*progress_, std::vector<std::int16_t>{});
  EXPECT_TRUE(bus_.take().empty()) << "an empty chunk is not noted";

  progress_note_chunk(*progress_, std::vector<std::int16_t>(320, 0));
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 1u) << "no client metrics with live metrics off";
  EXPECT_EQ(events[0].type, "audio.energy");
  EXPECT_EQ(events[0].payload.dump(), R"({"rms":0.0,"peak":0.0,"rms_dbfs":-120.0,"peak_dbfs":-120.0,"silent":true,)"
                                      R"("silence_threshold":0.00800000037997961,"chunks":1,"samples":320})");

  progress_note_chunk(*progress_, std::vector<std::int16_t>(160, -32768));
  events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["peak"], 1.0);
  EXPECT_EQ(events[0].payload["rms_dbfs"], 0.0);
  EXPECT_EQ(events[0].payload["silent"], false);
  auto d = debug();
  EXPECT_EQ(d.chunks_sent, 2u);
  EXPECT_EQ(d.samples_sent, 480u);
  EXPECT_EQ(d.sent_audio_ms, 30u);
  EXPECT_EQ(d.audio.silent_chunks, 1u);
  EXPECT_EQ(d.audio.max_peak, 1.0f);
  EXPECT_EQ(d.first_audio_send_ms, std::nullopt) << "live metrics off";
  EXPECT_EQ(d.first_non_silent_audio_ms, std::nullopt);
}

TEST_F(TelemetryNotes, RunningMeanOfTheLevels) {
  const std::int16_t amplitudes[] = {3277, 0, 16384, 1000};
  float expected = 0;
  std::uint64_t n = 0;
  for (std::int16_t a : amplitudes) {
    const std::vector<std::int16_t> chunk(100, a);
    const float rms = chunk_levels(chunk).rms;
    ++n;
    expected = n < 2 ? rms : expected + (rms - expected) / static_cast<float>(n);
    progress_note_chunk(*progress_, chunk);
    EXPECT_EQ(debug().audio.avg_rms, expected);
    EXPECT_EQ(debug().audio.last_rms, rms);
  }
  EXPECT_NEAR(debug().audio.avg_rms, (0.1f + 0.0f + 0.5f + 1000.0f / 32767.0f) / 4, 1e-4);
}

TEST_F(TelemetryNotes, SentAudioDurationFollowsTheRate) {
  const std::vector<std::int16_t> second_at_48k(48000, 5);
  progress_->update([](RealtimeProgress& p) { p.debug.audio_sample_rate_hz = 48000; });
  progress_note_chunk(*progress_, second_at_48k);
  EXPECT_EQ(debug().sent_audio_ms, 1000u);
  for (std::optional<std::uint32_t> rate : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
    progress_->update([rate](RealtimeProgress& p) { p.debug.audio_sample_rate_hz = rate; });
    progress_note_chunk(*progress_, std::vector<std::int16_t>(16000, 5));
    EXPECT_EQ(debug().sent_audio_ms, 4000u) << "64000 samples at an assumed 16 kHz";
    progress_->update([](RealtimeProgress& p) { p.debug.samples_sent = 48000; });
  }
}

TEST_F(TelemetryNotes, ClientMetricsAtMostEveryFiveSeconds) {
  progress_ = make(true);
  progress_note_captured_chunk(*progress_, 160);
  clock_->advance(20ms);
  progress_note_chunk(*progress_, std::vector<std::int16_t>(160, 0));
  auto metrics = bus_.take("realtime.client_metrics");
  ASSERT_EQ(metrics.size(), 1u) << "the first chunk publishes";
  EXPECT_EQ(metrics[0].payload.size(), 45u);
  EXPECT_EQ(metrics[0].payload["chunks_sent"], 1);
  auto d = debug();
  EXPECT_EQ(d.first_audio_send_ms, 120u);
  EXPECT_EQ(d.first_non_silent_audio_ms, std::nullopt) << "that chunk was silent";

  clock_->advance(4999ms);
  progress_note_chunk(*progress_, std::vector<std::int16_t>(160, 8000));
  EXPECT_TRUE(bus_.take("realtime.client_metrics").empty());
  d = debug();
  EXPECT_EQ(d.first_audio_send_ms, 120u);
  EXPECT_EQ(d.first_non_silent_audio_ms, 5119u);
  EXPECT_EQ(d.first_non_silent_audio_offset_ms, 5019u);

  clock_->advance(1ms);
  progress_note_chunk(*progress_, std::vector<std::int16_t>(160, 0));
  metrics = bus_.take("realtime.client_metrics");
  ASSERT_EQ(metrics.size(), 1u) << "five whole seconds later";
  EXPECT_EQ(metrics[0].payload["chunks_sent"], 3);
  EXPECT_EQ(metrics[0].payload["first_non_silent_audio_ms"], 5119);
}

TEST_F(TelemetryNotes, ClientMetricsFollowTheEnergyEvent) {
  progress_ = make(true);
  progress_note_chunk(*progress_, std::vector<std::int16_t>(160, 0));
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "audio.energy");
  EXPECT_EQ(events[1].type, "realtime.client_metrics");
}

}  // namespace
}  // namespace parly::recording
