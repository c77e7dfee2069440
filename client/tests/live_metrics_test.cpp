// The live-metrics switch, read on every call, and the 45-member payload taken from a record.
#include "recording/live_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "realtime_test_support.h"
#include "test_support.h"

namespace parly::recording {
namespace {

using parly_cli_test::ScopedEnv;

// The switch is read anew for each row, so one process can walk through all ten settings; a cached
// answer would fail as soon as the expected value flips.
TEST(LiveMetricsSwitch, Words) {
  // Spaces and case are ignored, as " TRUE \t" shows, but only whole known words turn the switch
  // on, so "enabled" stays off. A lone 0xff byte, which is not valid UTF-8, must read as off as
  // well.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {" TRUE \t", true}, {"Yes", true},      {"1", true}, {"on", true},    {"0", false},
      {"no", false},      {"enabled", false}, {"", false}, {"\xff", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv env("PARLY_LIVE_METRICS", value);
    EXPECT_EQ(live_metrics_enabled(), on) << value.value_or("<unset>");
  }
}

// The order counts, because the payload's keys are compared with this list as a sequence. The
// default-value test below also refers to members by position, so inserting one here shifts the
// numbers in its set.
const std::vector<std::string> kMembers = {
    "capture_elapsed_ms",
    "sent_audio_ms",
    "audio_sample_rate_hz",
    "capture_audio_realtime_ratio",
    "websocket_send_ms",
    "max_websocket_send_ms",
    "audio_queue_depth",
    "max_audio_queue_depth",
    "daemon_config_load_ms",
    "ws_request_build_ms",
    "ws_connect_ms",
    "ws_session_update_ms",
    "realtime_worker_ready_ms",
    "recorder_start_ms",
    "first_audio_callback_ms",
    "first_audio_send_ms",
    "first_non_silent_audio_ms",
    "first_non_silent_audio_offset_ms",
    "input_pause_audio_barrier_ms",
    "input_pause_flush_ack_ms",
    "input_pause_total_ms",
    "input_pause_flush_seen",
    "input_pause_flush_done_seq",
    "input_pause_flush_commit_index",
    "input_pause_requested_commit_index",
    "input_pause_tail_drained_samples",
    "input_pause_mirror_discarded_samples",
    "input_pause_held_tail_pending_count",
    "input_pause_held_tail_timed_release_count",
    "input_pause_held_tail_release_delay_ms",
    "input_pause_held_tail_metric_source",
    "last_response_done_commit_index",
    "decode_queue_depth",
    "max_decode_queue_depth",
    "dropped_decode_jobs",
    "chunks_captured",
    "chunks_sent",
    "commits_sent",
    "events_received",
    "input_state",
    "paused_duration_ms",
    "input_pause_boundary_reset_applied",
    "input_pause_right_pad_samples",
    "input_pause_boundary_dropped_jobs",
    "input_pause_boundary_reset_reason",
};

TEST(LiveMetricsPayload, DefaultRecordGivesAllMembersInOrder) {
  const auto payload = client_live_metrics_payload(records::RealtimeDebugInfo{});
  ASSERT_EQ(kMembers.size(), 45u);
  EXPECT_EQ(realtime_test::keys_of(payload), kMembers);
  // Positions counted from one: 2 is sent_audio_ms, 6 to 8 run from max_websocket_send_ms to
  // max_audio_queue_depth, and 36 to 39 run from chunks_captured to events_received. These start
  // at zero; the rest start as null.
  const std::set<int> zero = {2, 6, 7, 8, 36, 37, 38, 39};
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const auto& value = payload[kMembers[i]];
    if (zero.contains(static_cast<int>(i + 1))) {
      EXPECT_EQ(value, 0) << kMembers[i];
    } else {
      EXPECT_TRUE(value.is_null()) << kMembers[i];
    }
  }
}

TEST(LiveMetricsPayload, CopiesTheRecordAndNullsANonFiniteRatio) {
  records::RealtimeDebugInfo record;
  record.capture_audio_realtime_ratio = 0.75;
  record.input_state = "paused";
  // A flag set to false must come out as false and not as null, which is what the default record
  // gives for it.
  record.input_pause_flush_seen = false;
  record.commits_sent = 4;
  record.input_pause_boundary_reset_reason = "other";
  auto payload = client_live_metrics_payload(record);
  EXPECT_EQ(payload["capture_audio_realtime_ratio"], 0.75);
  EXPECT_EQ(payload["input_state"], "paused");
  EXPECT_EQ(payload["input_pause_flush_seen"], false);
  EXPECT_EQ(payload["commits_sent"], 4);
  EXPECT_EQ(payload["input_pause_boundary_reset_reason"], "other");
  // JSON has no way to write infinity or NaN, so both must become null.
  for (double ratio : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    record.capture_audio_realtime_ratio = ratio;
    EXPECT_TRUE(client_live_metrics_payload(record)["capture_audio_realtime_ratio"].is_null());
  }
}

}  // namespace
}  // namespace parly::recording
