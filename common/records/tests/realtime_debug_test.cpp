// The telemetry record's three JSON forms and its reader.
#include "common/records/realtime_debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "parly_testing/telemetry_record.h"

namespace parly::records {
namespace {
using Tree = codec::Tree;
using parly_testing::every_member_set;

// The default record as the tables define it: every key, in order.
constexpr const char* kDefaultRecord =
    "{\"chunks_captured\":0,\"chunks_sent\":0,\"commits_sent\":0,\"pending_commits\":0,"
    "\"max_pending_commits\":0,\"samples_captured\":0,\"samples_sent\":0,"
    "\"audio_sample_rate_hz\":null,\"capture_elapsed_ms\":null,\"sent_audio_ms\":0,"
    "\"capture_audio_realtime_ratio\":null,\"websocket_send_ms\":null,"
    "\"max_websocket_send_ms\":0,\"audio_queue_depth\":0,\"max_audio_queue_depth\":0,"
    "\"daemon_config_load_ms\":null,\"ws_request_build_ms\":null,\"ws_connect_ms\":null,"
    "\"ws_session_update_ms\":null,\"realtime_worker_ready_ms\":null,\"recorder_start_ms\":null,"
    "\"first_audio_callback_ms\":null,\"first_audio_send_ms\":null,"
    "\"first_non_silent_audio_ms\":null,\"first_non_silent_audio_offset_ms\":null,"
    "\"input_pause_audio_barrier_ms\":null,\"input_pause_flush_ack_ms\":null,"
    "\"input_pause_total_ms\":null,\"input_pause_flush_seen\":null,"
    "\"input_pause_flush_done_seq\":null,\"input_pause_flush_commit_index\":null,"
    "\"input_pause_requested_commit_index\":null,\"input_pause_tail_drained_samples\":null,"
    "\"input_pause_mirror_discarded_samples\":null,\"input_pause_boundary_reset_applied\":null,"
    "\"input_pause_right_pad_samples\":null,\"input_pause_boundary_dropped_jobs\":null,"
    "\"input_pause_boundary_reset_reason\":null,\"input_pause_held_tail_pending_count\":null,"
    "\"input_pause_held_tail_timed_release_count\":null,"
    "\"input_pause_held_tail_release_delay_ms\":null,"
    "\"input_pause_held_tail_metric_source\":null,\"last_response_done_commit_index\":null,"
    "\"decode_queue_depth\":null,\"max_decode_queue_depth\":null,\"dropped_decode_jobs\":null,"
    "\"events_received\":0,\"errors_received\":0,\"last_event_type\":null,"
    "\"last_event_at_ms\":null,\"last_error_code\":null,\"last_error_message\":null,"
    "\"last_error_event_id\":null,\"recent_events\":[],\"audio\":{\"chunks_observed\":0,"
    "\"samples_observed\":0,\"last_rms\":0.0,\"avg_rms\":0.0,\"last_peak\":0.0,\"max_peak\":0.0,"
    "\"silent_chunks\":0,\"silence_threshold\":0.008},\"last_stop_reason\":null,"
    "\"last_decode_budget\":null,\"last_n_decodable_tokens\":null,\"last_generated_tokens\":null,"
    "\"last_generated_token_ids_tail\":[],\"last_filtered_token_ids_tail\":[],"
    "\"last_decoded_text_tail\":null,\"last_adapter_token_hints_tail\":[],"
    "\"last_cache_last_token\":null,\"last_cache_steps\":null,\"last_lm_l0_kv_tokens\":null,"
    "\"last_decoder_cache_layers_with_kv\":null,\"last_prefix_tokens\":null,"
    "\"last_audio_embed_tokens\":null,\"last_streaming_audio_embed_tokens\":null,"
    "\"last_decode_reason\":null,\"last_audio_ms\":null,\"last_engine_ms\":null,"
    "\"last_live_rtf\":null,\"server_timing_seen\":false,\"post_done_idle_ms\":null,"
    "\"stop_to_final_ms\":null,\"final_response_done_seen\":false,"
    "\"final_waited_for_transcription_done\":false,\"final_transcription_done_seen\":false,"
    "\"final_event_order\":null,\"input_state\":null,\"paused_duration_ms\":null,"
    "\"last_raw_candidate\":null,\"last_previous_candidate\":null,\"last_stable_snapshot\":null,"
    "\"transcript_source\":null,\"transcript_fallback_attempted\":false,"
    "\"transcript_fallback_used\":false,\"transcript_fallback_error\":null}";

// The text is compared byte for byte, so a new, renamed or moved member needs the same change in
// `kDefaultRecord`, and a new one also changes the counts of 90 and the lengths 89 and 91 in the
// positional test.
TEST(RealtimeDebugInfo, DefaultRecordIsWrittenWhole) {
  const RealtimeDebugInfo record;
  EXPECT_EQ(to_json_text(record), kDefaultRecord);
  const Tree tree = to_value_tree(record);
  // Only top-level members count; those inside `audio` belong to its own object.
  ASSERT_EQ(tree.size(), 90u);
  // The tree has to keep the order of writing. Sorted by name, it would begin with `audio`
  // instead.
  EXPECT_EQ(tree.begin().key(), "chunks_captured");
  EXPECT_EQ((--tree.end()).key(), "transcript_fallback_error");
  ASSERT_EQ(tree["recent_events"].size(), 0u);
}

TEST(RealtimeDebugInfo, PrettyFormIndentsAndKeepsEmptyArraysShort) {
  // One event is enough to make `recent_events` a non-empty array, while the token arrays stay
  // empty, so both array layouts occur in one text.
  RealtimeDebugEvent event;
  event.seq = 1;
  event.event_type = "transcription.delta";
  RealtimeDebugInfo record;
  record.recent_events.push_back(event);
  const std::string pretty = to_json_text(record, true);
  EXPECT_TRUE(pretty.starts_with("{\n  \"chunks_captured\": 0,\n  \"chunks_sent\": 0,\n")) << pretty;
  // Each level of nesting adds two spaces: the key stands at two, the event's brace at four and
  // the event's members at six.
  EXPECT_NE(pretty.find("\n  \"recent_events\": [\n    {\n      \"seq\": 1,\n      \"event_type\": "
                        "\"transcription.delta\",\n"),
            std::string::npos)
      << pretty;
  // An empty array stays on its key's line with nothing between the brackets.
  EXPECT_NE(pretty.find("\n  \"last_generated_token_ids_tail\": [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"audio\": {\n    \"chunks_observed\": 0,\n"), std::string::npos);
  // The last member of a nested object has no comma; the comma follows the closing brace, which
  // returns to the indentation of the `audio` key.
  EXPECT_NE(pretty.find("\n    \"silence_threshold\": 0.008\n  },\n"), std::string::npos);
  // The text ends at the closing brace, with no line feed after it.
  EXPECT_TRUE(pretty.ends_with("\n  \"transcript_fallback_error\": null\n}"));
  // The same members and values as the compact form.
  EXPECT_EQ(Tree::parse(pretty), Tree::parse(to_json_text(record)));
}

TEST(RealtimeDebugInfo, EveryMemberRoundTrips) {
  // The helper supplies a record with its members set, so a member that the writer or the reader
  // drops shows up as a difference from its default.
  const RealtimeDebugInfo record = every_member_set();
  for (bool pretty : {false, true}) {
    const std::string text = to_json_text(record, pretty);
    const auto back = decode_realtime_debug_info(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, record) << (pretty ? "pretty" : "compact");
  }
  const std::string text = to_json_text(record);
  // This is the largest unsigned 64-bit value. A double cannot hold it exactly, so the counter has
  // to stay an integer all the way through the writer and the reader.
  EXPECT_NE(text.find("\"chunks_captured\":18446744073709551615,"), std::string::npos);
  EXPECT_NE(text.find("\"last_rms\":0.1,"), std::string::npos) << "the shortest 32-bit form";
  EXPECT_NE(text.find("\"capture_audio_realtime_ratio\":0.1,"), std::string::npos);
  // A whole-numbered float keeps its `.0` in the text.
  EXPECT_NE(text.find("\"last_live_rtf\":2.0,"), std::string::npos);
  EXPECT_NE(text.find("\"last_error_message\":\"line one\\nline \\\"two\\\"\""), std::string::npos);
}

// JSON has no notation for NaN or the infinities, so the writer replaces them with null. The loss
// is one-way: the reader cannot tell such a value from one that was never set.
TEST(RealtimeDebugInfo, NonFiniteFloatsAreWrittenAsNull) {
  RealtimeDebugInfo record;
  record.capture_audio_realtime_ratio = std::numeric_limits<double>::quiet_NaN();
  record.last_audio_ms = std::numeric_limits<double>::infinity();
  record.last_engine_ms = -std::numeric_limits<double>::infinity();
  const std::string text = to_json_text(record);
  EXPECT_NE(text.find("\"capture_audio_realtime_ratio\":null,"), std::string::npos);
  // Positive and negative infinity give the same null, and the two keys stay next to each other in
  // their fixed order.
  EXPECT_NE(text.find("\"last_audio_ms\":null,\"last_engine_ms\":null,"), std::string::npos);
  const auto back = decode_realtime_debug_info(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The three nulls come back as empty optionals, which makes the result equal to a default
  // record. Comparing with `record` itself would fail, since NaN is not equal to itself.
  EXPECT_EQ(*back, RealtimeDebugInfo{});
  // The value tree is a separate output from the text, so the same replacement is checked there.
  EXPECT_TRUE(to_value_tree(record)["last_audio_ms"].is_null());
}

// The text writer and the tree give different digits for the same 32-bit level. A caller that
// dumps the tree gets the widened double, while `to_json_text` gives the short form, so the two
// outputs cannot be compared as strings.
TEST(RealtimeDebugInfo, ValueTreeWidensTheAudioLevels) {
  RealtimeDebugInfo record;
  record.audio.last_rms = 0.1f;
  const Tree tree = to_value_tree(record);
  // The nearest 32-bit value to 0.1 is slightly larger than 0.1. Stored as a double, it needs all
  // these digits to be identified.
  EXPECT_EQ(tree["audio"]["last_rms"].dump(), "0.10000000149011612");
  EXPECT_EQ(tree["audio"]["silence_threshold"].dump(), "0.00800000037997961");
  // From the same record, the direct writer formats the level as a 32-bit float and needs only
  // `0.1`.
  EXPECT_NE(to_json_text(record).find("\"last_rms\":0.1,"), std::string::npos);
}

// The default record as a tree the cases below change before it is read.
Tree base_tree() {
  // Every call parses afresh, so a case can change its tree without affecting the next one.
  return Tree::parse(kDefaultRecord);
}

TEST(RealtimeDebugInfo, ReaderTable) {
  // Each case makes one change to a valid default record, which leaves that change as the only
  // possible cause of an error.
  struct Case {
    const char* label;
    std::function<void(Tree&)> change;
    std::string error;  // empty: reads; otherwise the start of the error
  };
  // The first six cases must read; the rest must fail. Together they fix the rules: optional
  // members may be absent or null, required ones, arrays included, may be neither, and unknown
  // keys are skipped. Integers are taken for floats, but strings are never converted to numbers.
  // An integer outside its type's range is an invalid value, as with 4294967295 accepted for a u32
  // and 4294967296 refused, while a fraction for an integer is an invalid type.
  const std::vector<Case> cases = {
      {"optional missing", [](Tree& t) { t.erase("last_stop_reason"); }, ""},
      {"optional null", [](Tree& t) { t["websocket_send_ms"] = nullptr; }, ""},
      {"unknown keys", [](Tree& t) { t["from_a_newer_writer"] = Tree::parse(R"({"x":[1,{"y":null}]})"); }, ""},
      {"f64 from an integer", [](Tree& t) { t["last_audio_ms"] = 5; }, ""},
      {"f32 from an integer", [](Tree& t) { t["audio"]["last_rms"] = 1; }, ""},
      {"u32 at its maximum", [](Tree& t) { t["audio_sample_rate_hz"] = 4294967295u; }, ""},
      {"required missing", [](Tree& t) { t.erase("chunks_captured"); }, "missing field `chunks_captured`"},
      {"events missing", [](Tree& t) { t.erase("recent_events"); }, "missing field `recent_events`"},
      {"audio missing", [](Tree& t) { t.erase("audio"); }, "missing field `audio`"},
      {"bool missing", [](Tree& t) { t.erase("server_timing_seen"); }, "missing field `server_timing_seen`"},
      {"array missing", [](Tree& t) { t.erase("last_adapter_token_hints_tail"); },
       "missing field `last_adapter_token_hints_tail`"},
      {"nested missing", [](Tree& t) { t["audio"].erase("silence_threshold"); }, "missing field `silence_threshold`"},
      {"u64 from a string", [](Tree& t) { t["chunks_sent"] = "5"; }, "invalid type: string \"5\", expected u64"},
      {"u64 negative", [](Tree& t) { t["chunks_sent"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"u64 fraction", [](Tree& t) { t["chunks_sent"] = 1.5; }, "invalid type: floating point `1.5`, expected u64"},
      {"u64 null", [](Tree& t) { t["chunks_sent"] = nullptr; }, "invalid type: null, expected u64"},
      {"optional u64 negative", [](Tree& t) { t["ws_connect_ms"] = -3; }, "invalid value: integer `-3`, expected u64"},
      {"u32 too large", [](Tree& t) { t["audio_sample_rate_hz"] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"token id too large",
       [](Tree& t) {
         // The first id fits and the second is one above the u32 maximum, so the refusal must come
         // from checking each element, and the error quotes that element rather than the array.
         t["last_filtered_token_ids_tail"] = Tree::array({1, 4294967296u});
       },
       "invalid value: integer `4294967296`, expected u32"},
      {"token ids not an array", [](Tree& t) { t["last_generated_token_ids_tail"] = "1,2"; },
       "invalid type: string \"1,2\", expected a sequence"},
      {"events not an array", [](Tree& t) { t["recent_events"] = Tree::object(); },
       "invalid type: map, expected a sequence"},
      {"bool from a number", [](Tree& t) { t["server_timing_seen"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"string from a number", [](Tree& t) { t["last_stop_reason"] = 3; },
       "invalid type: integer `3`, expected a string"},
      {"f32 from a string", [](Tree& t) { t["audio"]["avg_rms"] = "0.1"; },
       "invalid type: string \"0.1\", expected f32"},
      {"event without at_ms", [](Tree& t) { t["recent_events"] = Tree::parse(R"([{"seq":1,"event_type":"x"}])"); },
       "missing field `at_ms`"},
      {"event of the wrong kind", [](Tree& t) { t["recent_events"] = Tree::parse("[7]"); },
       "invalid type: integer `7`, expected struct RealtimeDebugEvent"},
      {"audio as a short array", [](Tree& t) { t["audio"] = Tree::parse("[1,2,0.1,0.1,0.1,0.1,3]"); },
       "invalid length 7, expected struct RealtimeAudioDebugInfo with 8 elements"},
      {"event as a short array", [](Tree& t) { t["recent_events"] = Tree::parse(R"([[1,"x",2]])"); },
       "invalid length 3, expected struct RealtimeDebugEvent with 8 elements"},
  };
  for (const auto& c : cases) {
    Tree tree = base_tree();
    c.change(tree);
    const auto result = decode_realtime_debug_info(tree.dump());
    if (c.error.empty()) {
      // The streamed part runs only when the check fails, so `error()` is not called on a result
      // that holds a record.
      EXPECT_TRUE(result.has_value()) << c.label << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.label;
      // The position text is added to the expected start, which makes the message proper match to
      // its end. The column number is left open because it moves with each change.
      EXPECT_TRUE(result.error().message().starts_with(c.error + " at line 1 column "))
          << c.label << ": " << result.error().message();
    }
  }
  // What the reads above gave.
  Tree tree = base_tree();
  // The table only shows that these inputs are accepted. Here three of its changes are combined to
  // check the values: an absent optional is empty, and the integers 5 and 1 become a double and a
  // 32-bit float.
  tree.erase("last_stop_reason");
  tree["last_audio_ms"] = 5;
  tree["audio"]["last_rms"] = 1;
  const auto read = decode_realtime_debug_info(tree.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->last_stop_reason.has_value());
  EXPECT_EQ(read->last_audio_ms, 5.0);
  EXPECT_EQ(read->audio.last_rms, 1.0f);
}

TEST(RealtimeDebugInfo, AKeyGivenTwiceIsRefused) {
  // Adding 1 to the pointer skips the record's opening brace, so the new brace and key join the
  // remaining members into one object. `chunks_sent` then occurs as 5 and again as 0, and the
  // reader refuses it instead of letting either value win.
  const std::string text = std::string("{\"chunks_sent\":5,") + (kDefaultRecord + 1);
  const auto result = decode_realtime_debug_info(text);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("duplicate field `chunks_sent` at line 1 column "))
      << result.error().message();
  // An unknown key twice is skipped like any unknown key.
  const std::string unknown = std::string("{\"x\":1,\"x\":2,") + (kDefaultRecord + 1);
  // The text is built the same way, with a key the record does not know, so repetition matters
  // only for known members.
  EXPECT_TRUE(decode_realtime_debug_info(unknown).has_value());
}

TEST(RealtimeDebugInfo, PositionalForm) {
  // Walking the object gives its values in key order, which is the order the array form expects.
  Tree values = Tree::array();
  for (const auto& member : base_tree()) values.push_back(member);
  // Nested objects are pushed whole, so `audio` is a single element here and keeps its own keys.
  ASSERT_EQ(values.size(), 90u);
  const auto exact = decode_realtime_debug_info(values.dump());
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  // The values came from the default record, so a shift by one position would show up as a type
  // error or a difference here.
  EXPECT_EQ(*exact, RealtimeDebugInfo{});

  Tree short_form = values;
  // The value removed is the null of `transcript_fallback_error`. With keys, an optional member
  // may be left out; in an array every position must be filled, so 89 values are refused.
  short_form.erase(short_form.size() - 1);
  EXPECT_TRUE(decode_realtime_debug_info(short_form.dump())
                  .error()
                  .message()
                  .starts_with("invalid length 89, expected struct RealtimeDebugInfo with 90 elements"));
  Tree long_form = values;
  // One value too many is refused as well, even a null. Nothing in the array form corresponds to
  // skipping an unknown key.
  long_form.push_back(nullptr);
  EXPECT_TRUE(decode_realtime_debug_info(long_form.dump())
                  .error()
                  .message()
                  .starts_with("invalid length 91, expected struct RealtimeDebugInfo with 90 elements"));
  // A record is either an object or an array; another JSON value is refused with the name of the
  // expected struct.
  EXPECT_TRUE(decode_realtime_debug_info("\"record\"")
                  .error()
                  .message()
                  .starts_with("invalid type: string \"record\", expected struct RealtimeDebugInfo"));
}

TEST(RealtimeDebugInfo, ThreeHundredEventsReadInFull) {
  RealtimeDebugInfo record;
  for (std::uint64_t i = 1; i <= 300; ++i)
    record.recent_events.push_back(RealtimeDebugEvent{i, "e", i, {}, {}, {}, {}, {}});
  const auto back = decode_realtime_debug_info(to_json_text(record));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The reader's nesting limit applies to depth, not to length: 300 neighbouring events are all
  // kept. Checking the last one's `seq` also rules out a list that has the right size but lost its
  // end.
  EXPECT_EQ(back->recent_events.size(), 300u);
  EXPECT_EQ(back->recent_events.back().seq, 300u);
}

}  // namespace
}  // namespace parly::records
