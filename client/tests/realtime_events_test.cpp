// Server events of the three realtime dialects turned into the running transcript: the tables of
// kinds, texts, commit indexes and response ends, scripted sequences of each dialect, and the
// transcript events on the bus (one test reads them from a real ui.sock).
#include "recording/realtime_events.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "hooks_test_support.h"
#include "main/stream_verb.h"
#include "realtime_test_support.h"

namespace parly::recording {
namespace {

using realtime_test::BusCapture;
using realtime_test::keys_of;
using realtime_test::parse;
using Json = nlohmann::ordered_json;

// The match is on the whole name and minds case: "Transcription.Delta" falls to Merge, as do the
// empty type and names without a rule of their own. Merge suits an unknown event because it adds a
// repeated text no second time.
TEST(EventKinds, ByExactType) {
  const std::pair<const char*, TranscriptUpdateKind> cases[] = {
      {"transcription.delta", TranscriptUpdateKind::Append},
      {"response.text.delta", TranscriptUpdateKind::Append},
      {"response.output_text.delta", TranscriptUpdateKind::Append},
      {"response.content_part.added", TranscriptUpdateKind::Append},
      {"response.audio_transcript.delta", TranscriptUpdateKind::Append},
      {"conversation.item.input_audio_transcription.delta", TranscriptUpdateKind::Append},
      {"conversation.item.input_audio_transcription.partial", TranscriptUpdateKind::Append},
      {"transcription.done", TranscriptUpdateKind::Replace},
      {"response.text.done", TranscriptUpdateKind::Merge},
      {"response.output_text.done", TranscriptUpdateKind::Merge},
      {"response.audio_transcript.done", TranscriptUpdateKind::Merge},
      {"conversation.item.input_audio_transcription.done", TranscriptUpdateKind::Merge},
      {"conversation.item.input_audio_transcription.completed", TranscriptUpdateKind::Merge},
      {"response.done", TranscriptUpdateKind::Merge},
      {"response.output_item.added", TranscriptUpdateKind::Merge},
      {"Transcription.Delta", TranscriptUpdateKind::Merge},
      {"", TranscriptUpdateKind::Merge},
  };
  for (auto [type, kind] : cases) EXPECT_EQ(transcript_update_kind(type), kind) << type;
  // A type that is not a string and an event that is not an object both read as the empty type,
  // which the table above maps to Merge.
  EXPECT_EQ(realtime_event_type(parse(R"({"type":7})")), "");
  EXPECT_EQ(realtime_event_type(parse(R"("text")")), "");
}

// Arrays are joined without a separator and skip what holds no text: "a", 1, {"text": "b"}, "",
// null, ["c"] gives "abc". Objects are searched by a fixed preference of keys and not in member
// order, so "text" wins over an earlier "content". A preferred key that is empty or of the wrong
// type passes the turn to the next.
TEST(EventText, FromValues) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("a b")", "a b"},
      {R"("")", std::nullopt},
      {R"(["a", 1, {"text": "b"}, "", null, ["c"]])", "abc"},
      {R"([])", std::nullopt},
      {R"(["", {"text": ""}])", std::nullopt},
      {R"({"content": "c", "text": "t"})", "t"},
      {R"({"text": "", "transcript": "x"})", "x"},
      {R"({"text": 5, "message": "m"})", "m"},
      {R"({"item": {"content": [{"transcript": "a"}, {"transcript": "b"}]}})", "ab"},
      {R"({"unknown": "u"})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(3.5)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_from_value(parse(text)), expected) << text;

  // Members of the event first, then the whole event.
  EXPECT_EQ(event_text(parse(R"({"type":"x","delta":"","item":{"content":[{"transcript":"a"},{"transcript":"b"}]}})")),
            "ab");
  // Just the empty string counts as missing. A delta of blanks must come through, since it may be
  // the space between two words.
  EXPECT_EQ(event_text(parse(R"({"type":"x","delta":"  ","text":"later"})")), "  ") << "a blank delta is text";
  EXPECT_EQ(event_text(parse(R"({"type":"x","output":"whole"})")), "whole");
  // The message inside "error" must not be taken for speech, although a "message" member of a
  // plain value is accepted above.
  EXPECT_EQ(event_text(parse(R"({"type":"error","error":{"message":"bad"}})")), std::nullopt);
  EXPECT_EQ(event_text(parse(R"(["bare", " array"])")), "bare array");
}

// The order is the event itself, its response, its session_debug, then the session_debug under
// payload.response. An unusable value does not end the search: in the third row 1.5 and "2" are
// passed over and 4 is found. A float is refused even when whole, so 5.0 and 1e3 give way to 6.
// Zero is a real index, distinct from none.
TEST(EventCommitIndex, FirstOfFourPlaces) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"commit_index": 3})", 3},
      {R"({"commit_index": -1, "response": {"commit_index": 2}})", 2},
      {R"({"commit_index": 1.5, "response": {"commit_index": "2"}, "session_debug": {"commitIndex": 4}})", 4},
      {R"({"commit_index": 5.0, "session_debug": {"commitIndex": 1e3, "commit_index": 6}})", 6},
      {R"({"payload": {"response": {"session_debug": {"commit_index": 8}}}})", 8},
      {R"({"commit_index": 0})", 0},
      {R"({"commit_index": null, "response": {"commit_index": true}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(event_commit_index(parse(text)), expected) << text;
}

// The order is response, the event itself, payload.response, payload. The value may be of any JSON
// type, and a parent that is not an object, such as "x" or 5, is passed over without an error.
TEST(EventSessionDebug, FirstFoundWins) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"response": {"session_debug": 1}, "session_debug": 2})", "1"},
      {R"({"session_debug": 2, "payload": {"response": {"session_debug": 3}}})", "2"},
      {R"({"payload": {"response": {"session_debug": 3}, "session_debug": 4}})", "3"},
      {R"({"payload": {"session_debug": [4]}})", "[4]"},
      {R"({"response": "x", "payload": 5})", nullptr},
  };
  for (auto [text, expected] : cases) {
    // The event gets a name because the lookup returns a pointer, which is dereferenced further
    // down; a temporary would be gone by then.
    const Json event = parse(text);
    const Json* debug = event_session_debug(event);
    if (expected == nullptr) {
      EXPECT_EQ(debug, nullptr) << text;
    } else {
      // ASSERT and not EXPECT, since the next line dereferences the pointer.
      ASSERT_NE(debug, nullptr) << text;
      EXPECT_EQ(debug->dump(), expected) << text;
    }
  }
}

// Some types end a response by name alone; other events need a terminal status.
// "response.output_item.done" ends it, "response.output_text.done" does not until its status says
// "completed". For "transcription.done" a status on the event itself is ignored, but one inside
// "response" counts. The words "done" and "in_progress" are not terminal, and without a string
// type the status is not considered.
TEST(EventResponseDone, Table) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type": "response.done"})", true},
      {R"({"type": "response.error"})", true},
      {R"({"type": "response.failed"})", true},
      {R"({"type": "response.completed"})", true},
      {R"({"type": "response.output_item.done"})", true},
      {R"({"type": "response.output_text.done"})", false},
      {R"({"type": "response.output_text.done", "status": "completed"})", true},
      {R"({"type": "response.text.done", "status": "cancelled"})", true},
      {R"({"type": "response.text.done", "status": "in_progress"})", false},
      {R"({"type": "transcription.done", "status": "completed"})", false},
      {R"({"type": "transcription.done", "response": {"status": "cancelled"}})", true},
      {R"({"type": "x", "response": {"status": "failed"}})", true},
      {R"({"type": "x", "response": {"status": "done"}})", false},
      {R"({"response": {"status": "failed"}})", false},
      {R"({"type": 1, "response": {"status": "failed"}})", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(event_indicates_response_done(parse(text)), expected) << text;
}

// Merging trims the segment, then picks a case. A blank segment changes nothing, and a blank
// transcript is replaced. A segment that extends the transcript takes its place ("hello" with
// "hello world"), while one the transcript already ends with is dropped ("hello world" with
// "world"). Otherwise the two are joined by one blank, which is left out when the transcript ends
// in white space; the no-break space in the last row counts as such.
TEST(RawTranscript, MergeRules) {
  struct Case {
    const char* raw;
    const char* segment;
    const char* expected;
  };
  const Case cases[] = {
      {"first part", "  ", "first part"},
      {"", " hello ", "hello"},
      {"  ", "hello", "hello"},
      {"hello world", " hello world ", "hello world"},
      {"hello", "hello world", "hello world"},
      {"hello world", "world", "hello world"},
      {"first part", "second part", "first part second part"},
      {"first part ", "second part", "first part second part"},
      {"first part\u00a0", "second", "first part\u00a0second"},
  };
  for (const Case& c : cases) {
    std::string raw = c.raw;
    update_raw_transcript(raw, TranscriptUpdateKind::Merge, c.segment);
    EXPECT_EQ(raw, c.expected) << c.raw << " + " << c.segment;
  }
  std::string raw = "old";
  update_raw_transcript(raw, TranscriptUpdateKind::Replace, " \n ");
  // A blank replacement must not wipe words that were already heard.
  EXPECT_EQ(raw, "old");
  update_raw_transcript(raw, TranscriptUpdateKind::Replace, "  new words ");
  EXPECT_EQ(raw, "new words");
  // Append takes the text as it comes, blanks at both ends included, because a delta may break off
  // next to a space.
  update_raw_transcript(raw, TranscriptUpdateKind::Append, " more ");
  EXPECT_EQ(raw, "new words more ");
}

// With earlier segments set, a replacement covers the words since the pause. In the first row
// "water" is the partial text of the last segment; the final " water today " is trimmed, replaces
// it and is put after "we need more".
TEST(RawTranscript, SegmentsAfterAPauseKeepTheWordsBefore) {
  struct Case {
    const char* earlier;  // the transcript when the pause flush was confirmed
    const char* raw;      // the transcript since
    TranscriptUpdateKind kind;
    const char* text;
    const char* expected;
  };
  using enum TranscriptUpdateKind;
  // The separating blank depends on whether the segment has begun: with raw equal to the earlier
  // text, "more" gets one, but once raw has gone past it, "water" is joined directly to "more". A
  // later delta may continue a word, so no blank can be added there.
  const Case cases[] = {
      // The server's final of the last segment holds only that segment.
      {"we need more", "we need more water", Replace, " water today ", "we need more water today"},
      {"we need more", "we need more", Replace, "water", "we need more water"},
      {"we need more", "we need more", Replace, "  ", "we need more"},
      // A server that answers with the whole recording's text is taken as it stands.
      {"we need more", "we need more water", Replace, "we need more water today", "we need more water today"},
      // The first words of a segment are set off by one blank, once.
      {"we need", "we need", Append, "more", "we need more"},
      {"we need", "we need", Append, " more", "we need more"},
      {"we need", "we need ", Append, "more", "we need more"},
      {"we need", "we need more", Append, "water", "we need morewater"},
      {"we need", "we need", Merge, "more water", "we need more water"},
      // No pause yet: the rules of one segment.
      {"", "we need", Replace, "we need more", "we need more"},
      {"", "we", Append, "need", "weneed"},
  };
  for (const Case& c : cases) {
    RealtimeTranscript transcript{.raw = c.raw, .earlier_segments = c.earlier};
    update_realtime_transcript(transcript, c.kind, c.text);
    EXPECT_EQ(transcript.raw, c.expected) << c.raw << " + " << c.text;
  }
}

// Feeds events one at a time through the same transcript, progress and rules, so a test sees how
// each event builds on those before it. The bus capture collects what was published, and taking
// from it empties it, which lets a test look at a single step.
class ApplyEvents : public ::testing::Test {
 protected:
  // The fixed recording id 42 is what the tests expect to find in the published payloads.
  RealtimeEventOutcome apply(const char* event_text) {
    return apply_realtime_event(parse(event_text), transcript_, *progress_, rules_, 42);
  }
  // The text after the dictation rules, as against `raw_`, which holds the words before them.
  std::optional<std::string> latest_text() { return progress_snapshot(*progress_)->latest_text; }

  BusCapture bus_;
  ProgressHandle progress_ = make_shared_progress(RealtimeProgressStart{});
  RealtimeTranscript transcript_;
  // An alias into `transcript_`, so a test that assigns to it changes what the next event starts
  // from.
  std::string& raw_ = transcript_.raw;
  DictationRules rules_;
};

TEST_F(ApplyEvents, ServerDialect) {
  auto outcome = apply(R"({"type":"transcription.delta","delta":"hello"})");
  EXPECT_TRUE(outcome.text_applied);
  EXPECT_FALSE(outcome.final_transcript);
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "transcript.delta");
  // Comparing the dumped text pins the order of the members too, and that a missing commit index
  // is sent as null.
  EXPECT_EQ(events[0].payload.dump(), R"({"delta":"hello","delta_offset":0,"commit_index":null,"recording_id":42})");

  apply(R"({"type":"transcription.delta","delta":" world","commit_index":3})");
  events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  // The offset 5 is the length of "hello", the text this delta extends.
  EXPECT_EQ(events[0].payload.dump(), R"({"delta":" world","delta_offset":5,"commit_index":3,"recording_id":42})");

  outcome = apply(R"({"type":"transcription.done","transcript":"  hello world again \n"})");
  // The final transcript and the end of the response are separate signals: this event gives the
  // first, the response.done below gives the second.
  EXPECT_TRUE(outcome.final_transcript);
  EXPECT_FALSE(outcome.response_done);
  EXPECT_EQ(raw_, "hello world again");
  events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "transcript.snapshot") << "a replacement is a snapshot even when it extends";
  EXPECT_EQ(events[0].payload.dump(), R"({"text":"hello world again","commit_index":null,"recording_id":42})");

  outcome = apply(R"({"type":"response.done","response":{"commit_index":3,"status":"completed"}})");
  EXPECT_FALSE(outcome.text_applied) << "status is not text";
  EXPECT_TRUE(outcome.response_done);
  EXPECT_FALSE(outcome.final_transcript);
  EXPECT_TRUE(bus_.take().empty());
  EXPECT_EQ(latest_text(), "hello world again");
  EXPECT_EQ(best_raw_progress_transcript(*progress_), "hello world again");
}

// A delta carries only its own text and the length it extends, whatever the transcript's length;
// the stream verb rebuilds from it the same text the transcript has, through corrections, rules
// that empty the text and segments.
TEST_F(ApplyEvents, DeltasCarryOnlyTheNewTextAndTheStreamVerbRebuildsTheTranscript) {
  // Stands in for rules that can empty a text: whatever ends with "erase" becomes nothing, and the
  // next word brings the text back.
  rules_ = [](std::string_view text) { return text.ends_with("erase") ? std::string() : std::string(text); };
  parly::daemon::StreamEventTranslator translator(0, std::nullopt);
  std::uint64_t seq = 0;
  std::size_t largest_payload = 0;
  int partials = 0;
  const std::string word(1024, 'w');
  // Takes one event the whole way: apply it, wrap what was published in an envelope with a rising
  // seq, and pass it to the translator. Each partial line must equal the trimmed, rule-processed
  // transcript at that moment, so a wrong offset or a lost delta shows up at the event that caused
  // it.
  const auto feed = [&](const std::string& event, const char* label) {
    apply(event.c_str());
    for (auto& published : bus_.take()) {
      largest_payload = std::max(largest_payload, published.payload.dump().size());
      const Json envelope = {{"type", published.type}, {"seq", ++seq}, {"at_ms", 10}, {"payload", published.payload}};
      for (const auto& line : translator.on_line(envelope.dump(), 10)) {
        if (line["type"] != "partial") continue;
        ++partials;
        EXPECT_EQ(line["text"], std::string(parly::common::trim_whitespace(rules_(raw_)))) << label;
      }
    }
  };
  feed(R"({"type":"transcription.delta","delta":"Hello"})", "first");
  for (int i = 0; i < 200; ++i) {
    feed(Json{{"type", "transcription.delta"}, {"delta", " " + word}}.dump(), "long");
  }
  // By now the transcript is 5 + 200 × 1025 = 205005 bytes, while a delta has 1025 bytes of text
  // and some JSON around it, below the limit of 1152. The check stands before the correction,
  // whose snapshot does carry the full text.
  EXPECT_LT(largest_payload, word.size() + 128) << "no delta carries the transcript";
  feed(R"({"type":"transcription.done","transcript":"a correction"})", "snapshot");
  feed(R"({"type":"transcription.delta","delta":" then more"})", "after snapshot");
  feed(R"({"type":"transcription.delta","delta":" erase"})", "emptied by the rules");
  feed(R"({"type":"transcription.delta","delta":" start"})", "after the empty text");
  EXPECT_EQ(raw_, "a correction then more erase start");
  // One for "Hello", 200 long words, the correction, " then more" and " start" make 204. The
  // "erase" event adds none, because an empty processed text is not published.
  EXPECT_EQ(partials, 204);
}

// This dialect repeats a finished text in several closing events, so merging has to recognise what
// it already holds. Neither the full repeat nor its last word may add to the transcript or
// publish.
TEST_F(ApplyEvents, ResponseStreamDialect) {
  apply(R"({"type":"response.output_text.delta","delta":"Good "})");
  apply(R"({"type":"response.output_text.delta","delta":"morning"})");
  EXPECT_EQ(bus_.take("transcript.delta").size(), 2u);
  auto outcome = apply(R"({"type":"response.output_text.done","text":"Good morning"})");
  EXPECT_TRUE(outcome.text_applied);
  EXPECT_FALSE(outcome.response_done);
  EXPECT_FALSE(outcome.final_transcript);
  EXPECT_TRUE(bus_.take().empty()) << "the same segment changes nothing";
  apply(R"({"type":"response.output_text.done","text":"morning"})");
  EXPECT_TRUE(bus_.take().empty()) << "a suffix changes nothing";
  // The longer text begins with the transcript, so it replaces it instead of being added behind
  // it.
  apply(R"({"type":"response.audio_transcript.done","transcript":"Good morning, all"})");
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "transcript.snapshot");
  EXPECT_EQ(events[0].payload["text"], "Good morning, all");
  // The text is found deep in the response's output; as it neither extends nor repeats the
  // transcript, it is joined with one blank.
  apply(R"({"type":"response.done","response":{"output":[{"content":[{"text":"Second part."}]}]}})");
  EXPECT_EQ(raw_, "Good morning, all Second part.");
  EXPECT_EQ(bus_.take("transcript.snapshot").size(), 1u);
}

// "completed" is merged and not replaced, yet it still marks the final transcript. "one two three"
// begins with "one two" and therefore takes its place.
TEST_F(ApplyEvents, ConversationDialect) {
  apply(R"({"type":"conversation.item.input_audio_transcription.partial","delta":"one"})");
  apply(R"({"type":"conversation.item.input_audio_transcription.delta","delta":" two"})");
  auto outcome =
      apply(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"one two three"})");
  EXPECT_TRUE(outcome.final_transcript);
  EXPECT_FALSE(outcome.response_done);
  EXPECT_EQ(raw_, "one two three");
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "transcript.delta");
  EXPECT_EQ(events[1].type, "transcript.delta");
  EXPECT_EQ(events[2].type, "transcript.snapshot") << "a merge is a snapshot";
  EXPECT_EQ(latest_text(), "one two three");
  // The type alone makes the event final; it needs no text.
  EXPECT_TRUE(apply(R"({"type":"conversation.item.input_audio_transcription.done"})").final_transcript);
}

// The input covers objects with no text in a known place as well as a bare number and null. None
// may touch the transcript or reach the bus.
TEST_F(ApplyEvents, EventsWithoutTextOnlyCount) {
  raw_ = "kept";
  for (const char* event : {R"({"type":"error","error":{"code":"bad","message":"no"}})",
                            R"({"type":"session.updated","session":{"model":"m"}})", "5", "null"}) {
    const auto outcome = apply(event);
    EXPECT_FALSE(outcome.text_applied) << event;
    EXPECT_FALSE(outcome.response_done) << event;
    EXPECT_FALSE(outcome.final_transcript) << event;
  }
  EXPECT_EQ(raw_, "kept");
  EXPECT_TRUE(bus_.take().empty());
  auto snapshot = progress_snapshot(*progress_);
  EXPECT_EQ(snapshot->latest_text, std::nullopt);
  EXPECT_EQ(snapshot->debug.events_received, 4u) << "still noted in the telemetry";
  // The last event is null and has no type, so the telemetry keeps a placeholder.
  EXPECT_EQ(snapshot->debug.last_event_type, "<unknown>");
}

// Values without a type fall to Merge: the array is first joined to "more words", then added after
// one blank.
TEST_F(ApplyEvents, BareValuesMergeAsText) {
  apply(R"("bare words")");
  EXPECT_EQ(raw_, "bare words");
  apply(R"(["more", " words"])");
  EXPECT_EQ(raw_, "bare words more words");
}

TEST_F(ApplyEvents, RulesRewritingAnEarlierWordTurnADeltaIntoASnapshot) {
  // Turns " full stop" into "." and copies the rest byte by byte. A phrase split over two deltas
  // is recognised once both halves are in the raw transcript, since the rules see the whole text.
  rules_ = [](std::string_view text) {
    constexpr std::string_view phrase = " full stop";
    std::string out;
    while (!text.empty()) {
      if (text.starts_with(phrase)) {
        out += '.';
        text.remove_prefix(phrase.size());
      } else {
        out += text.front();
        text.remove_prefix(1);
      }
    }
    return out;
  };
  apply(R"({"type":"transcription.delta","delta":"hello full"})");
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "transcript.delta");
  // The processed text goes from "hello full" to "hello.", which does not extend what was
  // published. A delta can only add at the end, so the whole text is sent.
  apply(R"({"type":"transcription.delta","delta":" stop"})");
  events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "transcript.snapshot");
  EXPECT_EQ(events[0].payload["text"], "hello.");
  EXPECT_EQ(raw_, "hello full stop") << "the raw transcript keeps the words";
  EXPECT_EQ(latest_text(), "hello.");
  EXPECT_EQ(best_raw_progress_transcript(*progress_), "hello full stop");
}

// Follows one recording over a pause. The flush answer closes "we need more" as an earlier
// segment; "water" then gets its blank, and the final "water today" replaces just that last word.
TEST_F(ApplyEvents, APauseFlushConfirmationEndsTheSegmentAndTheFinalKeepsEverySegment) {
  apply(R"({"type":"transcription.delta","delta":"we need","commit_index":1})");
  apply(R"({"type":"transcription.delta","delta":" more","commit_index":2})");
  // The pause flush's answer; its text still belongs to the first segment.
  apply(R"({"type":"response.done","response":{"commit_index":2,"status":"completed",)"
        R"("session_debug":{"pauseFlush":true,"pauseFlushCommitIndex":2}}})");
  // A plain response end does not end a segment.
  apply(R"({"type":"response.done","response":{"commit_index":3,"status":"completed","session_debug":{}}})");
  EXPECT_EQ(transcript_.earlier_segments, "we need more");
  apply(R"({"type":"transcription.delta","delta":"water","commit_index":4})");
  EXPECT_EQ(raw_, "we need more water");
  // Drops the events so far, so the count below covers the final alone.
  bus_.take();
  const auto outcome = apply(R"({"type":"transcription.done","transcript":"water today","commit_index":5})");
  EXPECT_TRUE(outcome.final_transcript);
  EXPECT_EQ(raw_, "we need more water today");
  EXPECT_EQ(best_raw_progress_transcript(*progress_), "we need more water today");
  auto events = bus_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["text"], "we need more water today");

  // A second pause with nothing said since ends an empty segment: the words stay as they were.
  apply(R"({"type":"response.done","response":{"commit_index":6,"status":"completed",)"
        R"("session_debug":{"pauseFlush":true}}})");
  // The empty transcript holds no text, so the closed segments stay as they are.
  apply(R"({"type":"transcription.done","transcript":"","commit_index":7})");
  EXPECT_EQ(raw_, "we need more water today");
}

// Publishing depends on the processed, trimmed text. Three blanks change the raw transcript to
// "word   " but not the trimmed one, and so send nothing.
TEST_F(ApplyEvents, UnchangedOrBlankResultsPublishNothing) {
  apply(R"({"type":"transcription.delta","delta":"word"})");
  bus_.take();
  apply(R"({"type":"transcription.delta","delta":"   "})");
  EXPECT_TRUE(bus_.take().empty()) << "trimmed, the transcript is the same";
  EXPECT_EQ(raw_, "word   ");
  raw_.clear();
  rules_ = [](std::string_view) { return std::string(); };
  apply(R"({"type":"transcription.delta","delta":"gone"})");
  EXPECT_TRUE(bus_.take().empty()) << "an empty processed transcript";
}

// Sends the events over a real socket, to see that the order of the members survives the way to a
// reader.
TEST(TranscriptEvents, MemberOrderOnARealBusReader) {
  hooks_test::TempDir dir;
  const auto socket = dir.path() / "ui.sock";
  auto runtime = ui_ipc::UiEventRuntime::start(socket);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().chain();
  hooks_test::BusReader reader(socket);
  // The reader connects before anything is published, so it can receive the first event.
  ASSERT_TRUE(reader.connected());
  ui_ipc::install_global_publisher(runtime->publisher());

  auto progress = make_shared_progress(RealtimeProgressStart{});
  RealtimeTranscript transcript;
  const DictationRules none;
  apply_realtime_event(parse(R"({"type":"transcription.delta","delta":"hi"})"), transcript, *progress, none, 9);
  apply_realtime_event(parse(R"({"type":"transcription.done","text":"hi there","commit_index":2})"), transcript,
                       *progress, none, 9);
  // The publisher is global to the process, so it is taken out before the runtime behind it shuts
  // down.
  ui_ipc::clear_global_publisher();
  runtime->shutdown();

  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"transcript.delta", {"delta", "delta_offset", "commit_index", "recording_id"}},
      {"transcript.snapshot", {"text", "commit_index", "recording_id"}},
  };
  for (const auto& [type, keys] : expected) {
    auto line = reader.next_line();
    ASSERT_TRUE(line.has_value());
    const Json envelope = parse(*line);
    EXPECT_EQ(envelope["type"], type);
    EXPECT_EQ(keys_of(envelope["payload"]), keys);
    EXPECT_EQ(envelope["payload"]["recording_id"], 9);
  }
  EXPECT_EQ(reader.next_line(), std::nullopt) << "nothing else was published";
}

}  // namespace
}  // namespace parly::recording
