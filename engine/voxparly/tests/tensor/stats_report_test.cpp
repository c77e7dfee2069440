// The engine's statistics: the keys and value types of both reports, their sorted order, what a
// fresh runtime and a decoded stream report, and the per-layer profile recorders with saturation.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "stream_test_support.h"

namespace voxparly::stream_tests {
namespace {

using nlohmann::json;

// Checks the JSON that a runtime builds from its decode state, first by shape and then by value.
// The key tables pair each expected key with one of these kinds, and expect_keys compares a report
// object against a table while has_kind judges the single value. Tests without a model write to
// the state directly or through the profile recorders, then ask for a report; the last test feeds
// audio and decodes before it reads one. Both reports are built from the state passed in at the
// call, so a test has to finish its changes before it takes the JSON. Each test makes its own
// runtime, so counts do not carry over from one to the next.
enum class Kind { Count, Signed, Flag, Text, TextOrNull, Ids, Counts, Object, ObjectOrNull };

// The JSON library remembers whether an integer was stored as signed or unsigned, and the kinds
// depend on that. Count takes only unsigned storage, so a counter written from a plain int fails
// even when it is 0. Signed takes both storages, because is_number_integer is true for unsigned
// values too.
bool has_kind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::Count:
      return value.is_number_unsigned();
    case Kind::Signed:
      return value.is_number_integer();
    case Kind::Flag:
      return value.is_boolean();
    case Kind::Text:
      return value.is_string();
    case Kind::TextOrNull:
      return value.is_string() || value.is_null();
    case Kind::Ids:
      // An empty array passes for Ids and Counts alike, since the loop then finds nothing to
      // reject. That lets a fresh runtime's empty lists satisfy the same tables as filled ones.
      if (!value.is_array()) return false;
      for (const json& v : value) {
        if (!v.is_number_integer()) return false;
      }
      return true;
    case Kind::Counts:
      if (!value.is_array()) return false;
      for (const json& v : value) {
        if (!v.is_number_unsigned()) return false;
      }
      return true;
    case Kind::Object:
      return value.is_object();
    case Kind::ObjectOrNull:
      return value.is_object() || value.is_null();
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum. A new kind without a case would end here and fail its keys.
  return false;
}

using KeyTable = std::map<std::string, Kind>;

// Requires the exact key set: a missing key and an extra key both fail. The object and the table
// each iterate in sorted key order, so the two name lists can be compared directly as vectors. The
// assertion on the object type leaves only this helper, and the calling test goes on.
void expect_keys(const json& object, const KeyTable& table, const std::string& where) {
  ASSERT_TRUE(object.is_object()) << where;
  std::vector<std::string> got;
  for (const auto& [key, value] : object.items()) got.push_back(key);
  std::vector<std::string> want;
  for (const auto& [key, kind] : table) want.push_back(key);
  EXPECT_EQ(got, want) << where;
  for (const auto& [key, kind] : table) {
    // Indexing a const object by an absent key is undefined, so the kind is checked only for keys
    // that are there. An absent one was already reported by the list comparison above.
    if (object.contains(key)) {
      EXPECT_TRUE(has_kind(object[key], kind)) << where << "." << key << " = " << object[key];
    }
  }
}

// A key added to or dropped from the summary must change here as well, because the comparison is
// exact.
const KeyTable kSummaryKeys = {
    {"decodeCalls", Kind::Count},
    {"finalDecodeCalls", Kind::Count},
    {"lastForwardDecodeBudget", Kind::Count},
    {"lastForwardGeneratedTokenIdsTail", Kind::Ids},
    {"lastForwardGeneratedTokens", Kind::Count},
    {"lastForwardStopReason", Kind::Text},
    {"lastStep", Kind::Object},
};

const KeyTable kSummaryStepKeys = {
    {"attemptedDecode", Kind::Flag},   {"decodeReady", Kind::Flag},       {"decodeReason", Kind::Text},
    {"promptTokensUsed", Kind::Count}, {"transcriptEmitted", Kind::Flag},
};

// lastDecode and lastError may be null, as they are before anything has been decoded or has
// failed. Nested objects are only checked to be objects here; their own keys need a separate
// expect_keys call with their own table.
const KeyTable kDebugKeys = {
    {"backend", Kind::Text},
    {"decodeCalls", Kind::Count},
    {"finalDecodeCalls", Kind::Count},
    {"lastDecode", Kind::ObjectOrNull},
    {"lastDecodeBudget", Kind::Count},
    {"lastError", Kind::TextOrNull},
    {"lastGeneratedTokenIds", Kind::Ids},
    {"lastGeneratedTokens", Kind::Count},
    {"lastStep", Kind::Object},
    {"lastStopReason", Kind::Text},
    {"lastTranscriptLen", Kind::Count},
    {"mlxMemory", Kind::Object},
    {"realtime", Kind::Object},
};

// Same keys as the summary's step plus "error", which is null when the step had none.
const KeyTable kDebugStepKeys = {
    {"attemptedDecode", Kind::Flag}, {"decodeReady", Kind::Flag},       {"decodeReason", Kind::Text},
    {"error", Kind::TextOrNull},     {"promptTokensUsed", Kind::Count}, {"transcriptEmitted", Kind::Flag},
};

// Only the types are checked for memory, with no expected byte counts in these tests.
const KeyTable kMemoryKeys = {{"activeBytes", Kind::Count}, {"cacheBytes", Kind::Count}, {"peakBytes", Kind::Count}};

const KeyTable kLastDecodeKeys = {
    {"cacheLayers", Kind::Count},    {"decoderLayersRan", Kind::Count}, {"encoderLayersRan", Kind::Count},
    {"finalCacheKShape", Kind::Ids}, {"finalCacheVShape", Kind::Ids},   {"finalContextTokens", Kind::Count},
    {"lastLogitsShape", Kind::Ids},  {"prefixShape", Kind::Ids},
};

// Applies only once a decoder cache exists. Before that the report holds the single entry
// "present": false, which would fail this table.
const KeyTable kDecoderCacheKeys = {
    {"audioTokensAvailable", Kind::Count}, {"cacheLayers", Kind::Count},
    {"cachePositionOffset", Kind::Count},  {"cachedTokens", Kind::Count},
    {"contextTokens", Kind::Count},        {"decoderSlidingWindowTokens", Kind::Count},
    {"generatedTokens", Kind::Count},      {"pendingGpuToken", Kind::Flag},
    {"prefixTokens", Kind::Count},         {"present", Kind::Flag},
    {"ringCapacityTokens", Kind::Count},
};

// Builds the table from name lists grouped by kind, since most entries share a few kinds.
// Assignment by key means a name listed twice collapses into one entry, and the later kind wins.
KeyTable realtime_keys() {
  KeyTable t;
  for (const char* key : {"accumulatedMelValues",
                          "audioEmbeddingPendingSegments",
                          "audioEmbeddingPendingTokens",
                          "conv1TailFrames",
                          "conv2TailFrames",
                          "conv2TotalConv1Frames",
                          "decoderAttentionCoreTotalUs",
                          "decoderAttentionLastUs",
                          "decoderAttentionTotalUs",
                          "decoderCacheEvalInterval",
                          "decoderCacheHits",
                          "decoderCacheMisses",
                          "decoderCacheResets",
                          "decoderEmbeddingLastUs",
                          "decoderEmbeddingTotalUs",
                          "decoderFfnDownTotalUs",
                          "decoderFfnGateUpTotalUs",
                          "decoderFfnLastUs",
                          "decoderFfnTotalUs",
                          "decoderLastUs",
                          "decoderLayerEvalInterval",
                          "decoderLayerLastUs",
                          "decoderLayerTotalUs",
                          "decoderLogitsLastUs",
                          "decoderLogitsTotalUs",
                          "decoderPrefillLastUs",
                          "decoderPrefillTotalUs",
                          "decoderProfiledTokens",
                          "decoderQkvTotalUs",
                          "decoderTokenLoopLastUs",
                          "decoderTokenLoopTotalUs",
                          "decoderTotalUs",
                          "decoderWoTotalUs",
                          "encoderCacheLayersWithKv",
                          "encoderDsBufFrames",
                          "encoderLastUs",
                          "encoderLayersRan",
                          "encoderTotalUs",
                          "ingestCalls",
                          "melBins",
                          "melChunks",
                          "melFrames",
                          "melValues",
                          "mlxCacheLimitMb",
                          "specAcceptedTokens",
                          "specDraftedTokens",
                          "specVerifyCalls"}) {
    t[key] = Kind::Count;
  }
  // One number per layer, unlike the scalar totals above. The encoder's two lists share the kind
  // with the decoder's timing lists.
  for (const char* key : {"decoderAttentionCoreTotalUsByLayer", "decoderAttentionTotalUsByLayer",
                          "decoderFfnDownTotalUsByLayer", "decoderFfnGateUpTotalUsByLayer", "decoderFfnTotalUsByLayer",
                          "decoderLayerTotalUsByLayer", "decoderQkvTotalUsByLayer", "decoderWoTotalUsByLayer",
                          "encoderCachePosOffsetsPerLayer", "encoderCacheTokensPerLayer"}) {
    t[key] = Kind::Counts;
  }
  for (const char* key : {"audioEmbeddingMaterialized",
                          "decoderCacheEvalEachToken",
                          "decoderOpProfilingEnabled",
                          "evalAudioEmbeddingsEachAppend",
                          "gpuPendingTokenCacheEnabled",
                          "gpuTokenQ4EmbeddingEnabled",
                          "incrementalEncoderEnabled",
                          "mmapWeightsEnabled",
                          "mmapWeightsLoaded",
                          "nativeDecoderAttentionEnabled",
                          "nativeDecoderChainedMultiTokenEnabled",
                          "nativeDecoderEmbeddingEnabled",
                          "nativeDecoderEnabled",
                          "nativeDecoderFusedTokenEnabled",
                          "nativeDecoderLayerStepEnabled",
                          "nativeDecoderLiveEnabled",
                          "nativeDecoderLogitsEnabled",
                          "nativeDecoderMultiTokenEnabled",
                          "nativeDecoderPrebindEnabled",
                          "nativeDecoderPrewarmEnabled",
                          "nativeMetalAvailable",
                          "segmentAudioEmbeddings"}) {
    t[key] = Kind::Flag;
  }
  t["audioEmbeddingShape"] = Kind::Ids;
  // Signed rather than Count, so the report may store this number as a signed integer.
  t["audioEmbeddingTokens"] = Kind::Signed;
  t["decoderCache"] = Kind::Object;
  t["decoderCacheLastEvent"] = Kind::Text;
  t["mmapWeightsMode"] = Kind::Text;
  t["mmapWeightsPath"] = Kind::TextOrNull;
  t["nativeDecoderCache"] = Kind::Object;
  t["nativeDecoderPlan"] = Kind::Object;
  return t;
}

// A runtime built from four empty optionals. It is enough for tests that touch only the decode
// state, the recorders and the reports.
TestRuntime bare_runtime() {
  return TestRuntime(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

TEST(StatsReportTest, FreshRuntimeReportsNothingYet) {
  // Pins the switches before the runtime is built and for the whole test, so the reported
  // settings, such as the "auto_existing" mode below, come from the defaults.
  switches::ScopedEngineSwitches fixed(default_switch_values());
  const TestRuntime rt = bare_runtime();
  const json summary = rt.summary_stats(rt.state);
  expect_keys(summary, kSummaryKeys, "summary");
  expect_keys(summary["lastStep"], kSummaryStepKeys, "summary.lastStep");
  EXPECT_EQ(summary["decodeCalls"], 0);
  EXPECT_EQ(summary["lastForwardGeneratedTokenIdsTail"], json::array());
  EXPECT_EQ(summary["lastForwardGeneratedTokens"], 0);
  EXPECT_EQ(summary["lastForwardStopReason"], "unknown");

  const json debug = rt.debug_stats(rt.state);
  expect_keys(debug, kDebugKeys, "debug");
  expect_keys(debug["lastStep"], kDebugStepKeys, "debug.lastStep");
  expect_keys(debug["mlxMemory"], kMemoryKeys, "debug.mlxMemory");
  expect_keys(debug["realtime"], realtime_keys(), "debug.realtime");
  // The table adds up as 47 counts, 10 count lists, 22 flags and 8 single entries, 87 in total.
  // Adding a realtime key means changing this number along with the table.
  EXPECT_EQ(debug["realtime"].size(), 87u);
  EXPECT_EQ(debug["backend"], "voxparly");
  EXPECT_TRUE(debug["lastDecode"].is_null());
  EXPECT_TRUE(debug["lastError"].is_null());
  EXPECT_EQ(debug["lastStopReason"], "unknown");
  for (const char* key : {"decoderCache", "nativeDecoderCache", "nativeDecoderPlan"}) {
    // The braces make an object with one key, not an array. The extra parentheses keep the comma
    // inside from splitting the macro's arguments.
    EXPECT_EQ(debug["realtime"][key], (json{{"present", false}})) << key;
  }
  EXPECT_EQ(debug["realtime"]["mmapWeightsMode"], "auto_existing");
  EXPECT_TRUE(debug["realtime"]["mmapWeightsPath"].is_null());
  EXPECT_EQ(debug["realtime"]["audioEmbeddingTokens"], 0);
}

TEST(StatsReportTest, TailHoldsTheNewestIdsAndKeysComeOutSorted) {
  TestRuntime rt = bare_runtime();
  RuntimeDecodeState& s = rt.state;
  // Only the id list is filled, with no separate counter set, so the count of 30 expected below
  // has to follow from the list itself.
  for (std::int32_t id = 1; id <= 30; ++id) s.last_generated_token_ids.push_back(id);
  s.last_stop_reason = "lm_l0_budget_exhausted";
  s.last_step_output = RuntimeStepOutput{"runtime_forward_tokenizer", "hi", std::nullopt, 3, true, true};

  const json summary = rt.summary_stats(rt.state);
  std::vector<std::int32_t> tail;
  // Of the ids 1 to 30 the summary keeps the newest 24, which are 7 to 30, oldest first. The debug
  // report is expected to carry all 30.
  for (std::int32_t id = 7; id <= 30; ++id) tail.push_back(id);
  EXPECT_EQ(summary["lastForwardGeneratedTokenIdsTail"], json(tail));
  EXPECT_EQ(summary["lastForwardGeneratedTokens"], 30);
  EXPECT_EQ(summary["lastForwardStopReason"], "lm_l0_budget_exhausted");
  EXPECT_EQ(summary["lastStep"]["transcriptEmitted"], true);
  EXPECT_EQ(rt.debug_stats(rt.state)["lastGeneratedTokenIds"], json(s.last_generated_token_ids));

  const std::string text = summary.dump();
  // Checks the order in the written text. The first pair differs at "I" against "s", the second at
  // "d" against "s", and the capital sorts first in byte order. The closing quotes make each
  // search match a whole key.
  EXPECT_LT(text.find("\"lastForwardGeneratedTokenIdsTail\""), text.find("\"lastForwardGeneratedTokens\""));
  EXPECT_LT(text.find("\"decodeReady\""), text.find("\"decodeReason\""));
}

// ---- Recorders ----

struct RecorderCase {
  const char* name;
  // Takes the state, the layer index and the microseconds to add. A plain function pointer fits
  // because the recorders are static members.
  void (*record)(RuntimeDecodeState&, std::uint64_t, std::uint64_t);
  const char* last_key;  // nullptr: the stage keeps no last value
  const char* total_key;
  const char* by_layer_key;
};

// Serves twice: as the parameter list of the suite and as the list of other stages that must stay
// untouched.
const RecorderCase kRecorders[] = {
    {"layer", &Model::record_decoder_layer_profile_us, "decoderLayerLastUs", "decoderLayerTotalUs",
     "decoderLayerTotalUsByLayer"},
    {"attention", &Model::record_decoder_attention_profile_us, "decoderAttentionLastUs", "decoderAttentionTotalUs",
     "decoderAttentionTotalUsByLayer"},
    {"attention_core", &Model::record_decoder_attention_core_profile_us, nullptr, "decoderAttentionCoreTotalUs",
     "decoderAttentionCoreTotalUsByLayer"},
    {"wo", &Model::record_decoder_wo_profile_us, nullptr, "decoderWoTotalUs", "decoderWoTotalUsByLayer"},
    {"ffn", &Model::record_decoder_ffn_profile_us, "decoderFfnLastUs", "decoderFfnTotalUs", "decoderFfnTotalUsByLayer"},
    {"ffn_gate_up", &Model::record_decoder_ffn_gate_up_profile_us, nullptr, "decoderFfnGateUpTotalUs",
     "decoderFfnGateUpTotalUsByLayer"},
    {"ffn_down", &Model::record_decoder_ffn_down_profile_us, nullptr, "decoderFfnDownTotalUs",
     "decoderFfnDownTotalUsByLayer"},
};

class RecorderTest : public ::testing::TestWithParam<RecorderCase> {};

// Layer 5 comes first, so the list must grow to six entries with zeros in the gaps. Layer 2 then
// gets 3 without growing it, and layer 5 goes from 40 to 42. The total is 40 + 3 + 2 = 45, while
// the last value is the newest call's 2, not a sum.
TEST_P(RecorderTest, GrowsThePerLayerListAndAddsToOneEntry) {
  const RecorderCase& c = GetParam();
  TestRuntime rt = bare_runtime();
  c.record(rt.state, 5, 40);
  c.record(rt.state, 2, 3);
  c.record(rt.state, 5, 2);
  const json realtime = rt.debug_stats(rt.state)["realtime"];
  EXPECT_EQ(realtime[c.by_layer_key], (json{0, 0, 3, 0, 0, 42}));
  EXPECT_EQ(realtime[c.total_key], 45);
  if (c.last_key != nullptr) {
    EXPECT_EQ(realtime[c.last_key], 2);
  }
  // Only this stage moved.
  for (const RecorderCase& other : kRecorders) {
    // Compares pointers, not text. The parameter is a copy of a table row, so its key still points
    // at the same literal and the stage recognises itself.
    if (other.total_key == c.total_key) continue;
    EXPECT_EQ(realtime[other.total_key], 0) << other.name;
    EXPECT_EQ(realtime[other.by_layer_key], json::array()) << other.name;
  }
}

// Plain unsigned addition of kMax - 10 and 100 would wrap round to 89. The stage total and the
// layer's entry must each stop at the maximum.
TEST_P(RecorderTest, TotalsStayAtTheTopInsteadOfWrapping) {
  const RecorderCase& c = GetParam();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  TestRuntime rt = bare_runtime();
  c.record(rt.state, 0, kMax - 10);
  c.record(rt.state, 0, 100);
  const json realtime = rt.debug_stats(rt.state)["realtime"];
  EXPECT_EQ(realtime[c.total_key].get<std::uint64_t>(), kMax);
  EXPECT_EQ(realtime[c.by_layer_key][0].get<std::uint64_t>(), kMax);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(AllStages, RecorderTest, ::testing::ValuesIn(kRecorders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatsReportTest, DecodedStreamReportsItsDecoderStateAndLastDecode) {
  runtime_tests::ReturningMlxErrors errors;
  switches::ScopedEngineSwitches fixed(default_switch_values());
  const GeneratedModel& model =
      shared_model("stats_q4", ModelSpec{parly_tools::QuantMode::Q4, parly_tools::WeightsMode::Random, 2, 7});
  auto rt = model.runtime();
  const std::vector<std::int16_t> padded = padded_recording(8000);
  // Every chunk goes in before the decode, because the row count below is read from the embedding
  // shape these steps leave in the state. They must not look up the decoder cache either, as a
  // single miss is expected at the end.
  for (const audio::LogMelChunk& chunk : streamed_mel(padded, 4)) {
    rt->decode_step(rt->state, chunk, false, 0, std::nullopt);
  }
  const std::vector<std::int32_t> prompt = model.prompt();
  const std::size_t rows = static_cast<std::size_t>(rt->state.audio_embedding_shape[0]);
  rt->state.decoder_window_override = 64;
  // Asks for one token for each audio row beyond the prompt, so the context should end exactly at
  // the row count. The subtraction is unsigned and needs at least as many rows as prompt tokens.
  const RuntimeStepOutput partial =
      rt->decode_realtime_audio_embeddings_step(rt->state, rows - prompt.size(), prompt, false);
  // Cleared before the report is taken, yet the cache must still show a window of 64: it reports
  // the window it was decoded with, not the current override.
  rt->state.decoder_window_override = std::nullopt;
  // Stops here when no text came out, showing the step's error if it has one, since the checks
  // below need a finished decode.
  ASSERT_TRUE(partial.transcript.has_value()) << partial.error.value_or("");

  const json debug = rt->debug_stats(rt->state);
  expect_keys(debug["lastDecode"], kLastDecodeKeys, "debug.lastDecode");
  EXPECT_EQ(debug["lastDecode"]["prefixShape"], (json{39, 64}));
  const json& cache = debug["realtime"]["decoderCache"];
  expect_keys(cache, kDecoderCacheKeys, "debug.realtime.decoderCache");
  EXPECT_EQ(cache["audioTokensAvailable"], rows);
  EXPECT_EQ(cache["contextTokens"], rows);
  EXPECT_EQ(cache["generatedTokens"], rows - prompt.size());
  EXPECT_EQ(cache["decoderSlidingWindowTokens"], 64);
  EXPECT_EQ(cache["cacheLayers"], 2);
  EXPECT_EQ(cache["prefixTokens"], 39);
  // The first decode finds no cache to continue from, which counts as one miss with this event
  // name.
  EXPECT_EQ(debug["realtime"]["decoderCacheLastEvent"], "miss_empty");
  EXPECT_EQ(debug["realtime"]["decoderCacheMisses"], 1);
  EXPECT_EQ(debug["realtime"]["encoderLayersRan"], 32);
  EXPECT_EQ(debug["realtime"]["audioEmbeddingTokens"], rows);
  EXPECT_EQ(debug["lastStep"]["decodeReason"], partial.reason);
  EXPECT_EQ(debug["decodeCalls"], rt->state.decode_calls);
}

}  // namespace
}  // namespace voxparly::stream_tests
