// Model configuration reading: every candidate key of every field (walking the reader's own
// table), the conversions of written numbers, the quantisation derived from a summary, and each
// way a file can be refused.

#include "host/voxparly/config/model_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "scratch_dir.h"

namespace {

using voxparly::config::count_field_candidates;
using voxparly::config::kEncoderArgsPrefix;
using voxparly::config::model_config_summary_from_json;
using voxparly::config::ModelConfigSummary;
using voxparly::config::NumberField;
using voxparly::config::QuantizationConfig;
using voxparly::config::QuantizationMode;
using voxparly::config::read_model_config_summary;
using voxparly::config::rope_field_candidates;

// These tests drive the config reader at two levels: JSON documents built in memory go through
// summary_of, and files written to a scratch directory go through read_model_config_summary, which
// adds the source file name and the error prefix. The candidate tests take keys and member
// pointers from the reader's tables, so a key added there is tested with no change here. Number
// conversion is checked on NumberField alone, and QuantizationConfig mostly on summaries filled by
// hand. An expected nullopt stands for an absent or unusable value, and kMax is where counts too
// large for 64 bits end up.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets a dotted path in a document, creating the objects on the way.
void set_path(nlohmann::json& doc, std::string_view path, const nlohmann::json& value) {
  nlohmann::json* node = &doc;
  while (true) {
    const auto dot = path.find('.');
    // With no dot left, dot is npos and substr takes the whole rest, so the last key needs no
    // special case.
    const std::string key(path.substr(0, dot));
    // The last key is assigned, not merged, so a value set earlier at the same path is replaced.
    // FirstUsableCandidateWins relies on this when it overwrites a good value with -5.
    if (dot == std::string_view::npos) {
      (*node)[key] = value;
      return;
    }
    // operator[] turns a null node into an object and adds a missing key as null, which is how
    // parents come into being. On a node that already holds a number it throws, so no path set in
    // a document may run through another path's value.
    node = &(*node)[key];
    // Drops the key and its dot: "decoder.dim" has its dot at 7, so removing 8 characters leaves
    // "dim".
    path.remove_prefix(dot + 1);
  }
}

// A candidate key as a real path, with the encoder arguments taken from the top level.
std::string concrete(std::string_view key) {
  // A key with this prefix is not a document path as it stands, because encoder arguments may sit
  // at the top level or under multimodal.whisper_model_args. The choice between those two places
  // is tested in NestedLayoutsAndPrecedence.
  if (key.starts_with(kEncoderArgsPrefix)) {
    return "encoder_args." + std::string(key.substr(kEncoderArgsPrefix.size()));
  }
  return std::string(key);
}

ModelConfigSummary summary_of(const nlohmann::json& doc) {
  auto summary = model_config_summary_from_json(doc);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // summary that holds a value.
  EXPECT_TRUE(summary.has_value()) << doc.dump() << ": " << summary.error().chain();
  // EXPECT_TRUE does not leave the function, so a failed read still reaches this line. The empty
  // summary lets the caller go on and report its own mismatch instead of using a missing value.
  return summary.value_or(ModelConfigSummary{});
}

TEST(ModelConfigCandidates, FirstUsableCandidateWins) {
  // The keys of a field are in order of precedence, and this test fixes that order as the one the
  // reader follows.
  for (const auto& field : count_field_candidates()) {
    for (std::size_t first = 0; first < field.keys.size(); ++first) {
      // Candidates before `first` are absent; from `first` on each holds its own value.
      nlohmann::json doc = nlohmann::json::object();
      for (std::size_t k = first; k < field.keys.size(); ++k) {
        // The value carries the index of its key, so a mismatch shows which candidate was taken.
        // With three keys and first = 1 the document holds 101 and 102, and 101 must win.
        set_path(doc, concrete(field.keys[k]), 100 + k);
      }
      EXPECT_EQ(summary_of(doc).*field.member, 100 + first) << field.field << " " << doc;

      // An unusable value at the first candidate passes the turn to the next one.
      set_path(doc, concrete(field.keys[first]), -5);
      // For a field with two keys, spoiling key 0 must give 101 from key 1. Spoiling key 1 leaves
      // nothing after it, so the field must be empty rather than an error.
      const std::optional<std::uint64_t> next =
          first + 1 < field.keys.size() ? std::optional<std::uint64_t>(101 + first) : std::nullopt;
      EXPECT_EQ(summary_of(doc).*field.member, next) << field.field << " " << doc;
    }
  }
  // Rope fields get no step with a negative value, since a negative rope value is usable and would
  // not pass the turn on.
  for (const auto& field : rope_field_candidates()) {
    for (std::size_t first = 0; first < field.keys.size(); ++first) {
      nlohmann::json doc = nlohmann::json::object();
      for (std::size_t k = first; k < field.keys.size(); ++k) {
        // Halves of this size are exact in float32, so the comparison below can be for equality
        // without a tolerance.
        set_path(doc, concrete(field.keys[k]), 1000.5 + static_cast<double>(k));
      }
      EXPECT_EQ(summary_of(doc).*field.member, 1000.5f + static_cast<float>(first)) << field.field << " " << doc;
    }
  }
}

TEST(ModelConfigCandidates, EveryFieldIsAbsentInAnEmptyDocument) {
  // An empty object is a valid document: summary_of expects the read to succeed with all fields
  // unset.
  const ModelConfigSummary summary = summary_of(nlohmann::json::object());
  for (const auto& field : count_field_candidates()) {
    EXPECT_FALSE((summary.*field.member).has_value()) << field.field;
  }
  for (const auto& field : rope_field_candidates()) {
    EXPECT_FALSE((summary.*field.member).has_value()) << field.field;
  }
  // The mode is text and so has no entry in the two number tables walked above.
  EXPECT_FALSE(summary.quantization_mode.has_value());
}

// One layout case: a document and a check on the summary it gives.
struct LayoutCase {
  const char* name;
  // Parsed with nlohmann::json::parse, which throws on malformed text, so cases of broken JSON
  // belong in the file tests below.
  const char* json;
  // Returns void, which gtest needs for the ASSERT macros. A failed ASSERT leaves just this check,
  // and the loop goes on to the next case.
  std::function<void(const ModelConfigSummary&)> check;
};

TEST(ModelConfigLayouts, NestedLayoutsAndPrecedence) {
  // Most fields fall through key by key, but for the downsample factor and mel bins the
  // encoder_args section is chosen as a whole. An empty top-level object therefore hides the
  // multimodal one, while null lets it through. The encoder rope differs: the multimodal value
  // wins even when the top level has one.
  const LayoutCase cases[] = {
      {"flat", R"({"dim": 3072, "n_layers": 26})",
       [](const ModelConfigSummary& s) {
         EXPECT_EQ(s.dim, 3072u);
         EXPECT_EQ(s.n_layers, 26u);
       }},
      {"long keys", R"({"text_config": {"hidden_size": 3072, "num_hidden_layers": 26}})",
       [](const ModelConfigSummary& s) {
         EXPECT_EQ(s.dim, 3072u);
         EXPECT_EQ(s.n_layers, 26u);
       }},
      {"negative then good", R"({"dim": -1, "hidden_size": 3072})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.dim, 3072u); }},
      {"text count", R"({"dim": "3072"})", [](const ModelConfigSummary& s) { EXPECT_EQ(s.dim, 3072u); }},
      {"fraction truncates", R"({"dim": 3071.9})", [](const ModelConfigSummary& s) { EXPECT_EQ(s.dim, 3071u); }},
      {"null is absent", R"({"dim": null, "decoder": {"dim": 8}})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.dim, 8u); }},
      {"decoder window prefers sections", R"({"sliding_window": 8192, "decoder": {"sliding_window": 4096}})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.decoder_sliding_window, 4096u); }},
      {"encoder rope prefers multimodal",
       R"({"encoder_args": {"rope_theta": 10000},
             "multimodal": {"whisper_model_args": {"encoder_args": {"rope_theta": 1000000}}}})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.encoder_rope_theta, 1000000.0f); }},
      {"empty top-level encoder_args hides the multimodal factor",
       R"({"encoder_args": {},
             "multimodal": {"whisper_model_args": {"encoder_args": {"downsample_factor": 4}}}})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.downsample_factor, std::nullopt); }},
      {"null top-level encoder_args falls back to multimodal",
       R"({"encoder_args": null,
             "multimodal": {"whisper_model_args": {"encoder_args": {"downsample_factor": 4,
                 "audio_encoding_args": {"num_mel_bins": 128}}}}})",
       [](const ModelConfigSummary& s) {
         EXPECT_EQ(s.downsample_factor, 4u);
         EXPECT_EQ(s.mel_bins, 128u);
       }},
      {"downsample args first",
       R"({"downsample_factor": 2, "encoder_args": {"downsample_factor": 3},
             "multimodal": {"whisper_model_args": {"downsample_args": {"downsample_factor": 4}}}})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.downsample_factor, 4u); }},
      {"rope text that does not parse", R"({"rope_theta": "abc", "decoder": {"rope_theta": 1e6}})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.rope_theta, 1000000.0f); }},
      {"negative rope used as written", R"({"rope_theta": -2.5})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.rope_theta, -2.5f); }},
      {"quantization sections merge per key",
       R"({"quantization": {"bits": 4}, "quantization_config": {"bits": 8, "group_size": 64}})",
       [](const ModelConfigSummary& s) {
         // Both sections have bits and the first one wins with 4. Only the second has group_size,
         // so 64 is taken from there.
         EXPECT_EQ(s.quantization_bits, 4u);
         EXPECT_EQ(s.quantization_group_size, 64u);
         // The summary records that no mode was written. The default to Affine is made later, in
         // from_model_summary.
         EXPECT_EQ(s.quantization_mode, std::nullopt);
         const auto q = QuantizationConfig::from_model_summary(s);
         ASSERT_TRUE(q.has_value());
         EXPECT_EQ(q->mode, QuantizationMode::Affine);
         EXPECT_EQ(q->bits, 4);
         EXPECT_EQ(q->group_size, 64u);
       }},
      {"mode kept as written", R"({"quantization_config": {"mode": " MXFP8 ", "bits": 8, "group_size": 32}})",
       [](const ModelConfigSummary& s) {
         // The summary keeps blanks and capitals, so code that compares modes must go through
         // QuantizationConfig, which trims and ignores case.
         EXPECT_EQ(s.quantization_mode, " MXFP8 ");
         EXPECT_EQ(QuantizationConfig::from_model_summary(s)->mode, QuantizationMode::Mxfp8);
       }},
      {"first mode wins", R"({"quantization": {"mode": "affine"},
                                "quantization_config": {"mode": "mxfp8"}})",
       [](const ModelConfigSummary& s) { EXPECT_EQ(s.quantization_mode, "affine"); }},
      {"unknown keys ignored at every level",
       R"({"dim": 64, "whatever": [1, {"x": true}], "decoder": {"extra": {"deep": null}},
             "multimodal": {"other": "text", "whisper_model_args": {"more": false}},
             "quantization": {"extra": [], "bits": 4, "group_size": 32}})",
       [](const ModelConfigSummary& s) {
         // The unknown keys hold arrays, booleans and null on purpose: their types must not
         // matter, even inside sections the reader knows.
         EXPECT_EQ(s.dim, 64u);
         EXPECT_EQ(s.quantization_bits, 4u);
       }},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures raised inside the check, whose own line does not tell which
    // document was read.
    SCOPED_TRACE(c.name);
    c.check(summary_of(nlohmann::json::parse(c.json)));
  }
}

TEST(NumberField, CountConversion) {
  struct Case {
    nlohmann::json value;
    std::optional<std::uint64_t> expected;
  };
  // Fractions are cut off and values past the range stop at kMax. Anything below zero is refused
  // before the cut, so -0.5 gives nothing although truncation would make it 0, while -0.0 counts
  // as 0. Text may have one leading plus but no blanks. The double 18446744073709551615.0 rounds
  // up to 2^64, one past the largest count, so it tests the upper limit too.
  const Case cases[] = {
      {26, 26},
      {0, 0},
      {kMax, kMax},
      {-3, std::nullopt},
      {26.99, 26},
      {0.5, 0},
      {-0.0, 0},
      {-0.5, std::nullopt},
      {1e300, kMax},
      {18446744073709551615.0, kMax},
      {"26", 26},
      {"+26", 26},
      {"2.6e1", 26},
      {"26.9", 26},
      {"-3", std::nullopt},
      {" 26", std::nullopt},
      {"26 ", std::nullopt},
      {"-0", 0},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++26", std::nullopt},
      {"+-26", std::nullopt},
      {"0x1A", std::nullopt},
      {"abc", std::nullopt},
      {"inf", kMax},
      {"+Infinity", kMax},
      {"-inf", std::nullopt},
      {"NaN", std::nullopt},
      {"nan(1)", std::nullopt},
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},  // too large for an integer, read as a float
      {"1e400", kMax},
      {"1e-400", 0},
      {".5", 0},
      {"7.", 7},
      {"1e", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto field = NumberField::from_json(c.value);
    // Even "abc" makes a field; it fails later, in as_u64. That split lets an unusable text pass
    // the turn to the next candidate key, where a wrong JSON type fails the whole document.
    ASSERT_TRUE(field.has_value()) << c.value;
    EXPECT_EQ(field->as_u64(), c.expected) << c.value;
  }
  // These types make no field at all. In a document, though, a null value is treated as an absent
  // key.
  for (const auto& bad :
       {nlohmann::json(true), nlohmann::json::array(), nlohmann::json::object(), nlohmann::json(nullptr)}) {
    EXPECT_FALSE(NumberField::from_json(bad).has_value()) << bad;
  }
}

TEST(NumberField, Float32Conversion) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    nlohmann::json value;
    std::optional<float> expected;
  };
  // Unlike counts, negative and infinite results are kept. 16777217 is 2^24 + 1, halfway between
  // two float32 values, and goes to the even one, 16777216. The text 3.4028236e38 lies just past
  // the largest float32 and becomes infinity.
  const Case cases[] = {
      {1000000, 1e6f}, {-7, -7.0f},           {16777217, 16777216.0f},  // nearest float32
      {0.1, 0.1f},     {1e300, inf},          {"1e6", 1e6f},           {"+2.5", 2.5f},       {"-inf", -inf},
      {"0.1", 0.1f},   {"3.4028236e38", inf}, {"abc", std::nullopt},   {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberField::from_json(c.value)->as_f32(), c.expected) << c.value;
  }
  // NaN is not equal to itself, so it cannot stand in the table, which compares with EXPECT_EQ.
  const auto nan = NumberField::from_json("NaN")->as_f32();
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(QuantizationConfigFromSummary, NeedsUsableBitsAndGroupSize) {
  struct Case {
    std::optional<std::uint64_t> bits;
    std::optional<std::uint64_t> group_size;
    std::optional<std::string> mode;
    std::optional<QuantizationConfig> expected;
  };
  // Bits are cut to their low byte before the zero test: 260 is 0x104 and gives 4, while 256 is
  // 0x100, gives 0 and so no config. A blank mode counts as Affine, and an unknown one gives Other
  // rather than a failure. Blanks are trimmed at the ends alone, so "mx fp8" is Other.
  const Case cases[] = {
      {4, 64, std::nullopt, QuantizationConfig{64, 4, QuantizationMode::Affine}},
      {8, 32, "mxfp8", QuantizationConfig{32, 8, QuantizationMode::Mxfp8}},
      {8, 32, "\tMxFp8\n", QuantizationConfig{32, 8, QuantizationMode::Mxfp8}},
      {4, 64, "AFFINE", QuantizationConfig{64, 4, QuantizationMode::Affine}},
      {4, 64, "  ", QuantizationConfig{64, 4, QuantizationMode::Affine}},
      {4, 64, "nf4", QuantizationConfig{64, 4, QuantizationMode::Other}},
      {4, 64, "mx fp8", QuantizationConfig{64, 4, QuantizationMode::Other}},
      {260, 64, std::nullopt, QuantizationConfig{64, 4, QuantizationMode::Affine}},  // low byte
      {0, 64, std::nullopt, std::nullopt},
      {256, 64, std::nullopt, std::nullopt},
      {4, 0, std::nullopt, std::nullopt},
      {std::nullopt, 64, std::nullopt, std::nullopt},
      {4, std::nullopt, "affine", std::nullopt},
  };
  for (const auto& c : cases) {
    ModelConfigSummary summary;
    summary.quantization_bits = c.bits;
    summary.quantization_group_size = c.group_size;
    summary.quantization_mode = c.mode;
    EXPECT_EQ(QuantizationConfig::from_model_summary(summary), c.expected)
        << c.bits.value_or(999) << " " << c.group_size.value_or(999) << " " << c.mode.value_or("<none>");
    // The overload for an optional summary must agree with the plain one whenever a summary is
    // present.
    EXPECT_EQ(QuantizationConfig::from_model_summary(std::optional(summary)), c.expected);
  }
  EXPECT_EQ(QuantizationConfig::from_model_summary(std::optional<ModelConfigSummary>()), std::nullopt);
}

// Supplies dir_ and write_file, since read_model_config_summary takes a path and not text.
class ModelConfigFile : public ScratchDirTest {};

TEST_F(ModelConfigFile, ReadsAFileAndNamesIt) {
  // The blank after the closing brace is accepted; the trailing.json case below shows that a comma
  // there is not.
  const auto path = write_file("params.json", R"({"dim": 3072, "n_layers": 26,
        "multimodal": {"whisper_model_args": {"encoder_args": {
            "audio_encoding_args": {"num_mel_bins": 128}}}},
        "quantization": {"mode": "affine", "bits": 4, "group_size": 64}} )");
  auto summary = read_model_config_summary(path);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  // Just the file name is kept, without the scratch directory in front.
  EXPECT_EQ(summary->source_file, "params.json");
  EXPECT_EQ(summary->dim, 3072u);
  EXPECT_EQ(summary->mel_bins, 128u);
  EXPECT_EQ(summary->quantization_mode, "affine");

  // A copy is a full, independent value.
  ModelConfigSummary copy = *summary;
  summary->quantization_mode->assign("mxfp8");
  EXPECT_EQ(copy.quantization_mode, "affine");
}

TEST_F(ModelConfigFile, SourceFileIsUnknownWithoutAUsableName) {
  // The byte 0xE9 followed by a dot is not valid UTF-8. Such a name must not fail the read; it
  // only leaves the source unknown.
  const auto odd = write_file("caf\xe9.json", "{}");
  auto summary = read_model_config_summary(odd);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->source_file, "unknown");

  write_file("config.json", "{}");
  const std::filesystem::path dotted = dir_ / "config.json" / ".";
  EXPECT_FALSE(read_model_config_summary(dotted).has_value());  // not a directory
  // A dot in the middle of the path does not matter, because the name comes from the last
  // component.
  summary = read_model_config_summary(dir_ / "." / "config.json");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->source_file, "config.json");
}

TEST_F(ModelConfigFile, RefusesBrokenFilesWithTheirMessages) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    const char* prefix;
    const char* detail;
  };
  // The prefix tells the stage: a missing file or bytes that are not UTF-8 fail while reading, the
  // rest while parsing. Duplicate keys are refused even inside sections that are otherwise
  // ignored. Wrong types name the dotted path of the value, as in `decoder.n_layers`.
  const Case cases[] = {
      {"missing.json", nullptr, "failed reading model config", "No such file or directory"},
      {"latin1.json", "{\"quantization\": {\"mode\": \"caf\xe9\"}}", "failed reading model config", "UTF-8"},
      {"empty.json", "", "failed parsing model config", "line 1"},
      {"truncated.json", "{\"dim\": 30", "failed parsing model config", "line 1"},
      {"two.json", "{\"dim\": 1}\n{\"dim\": 2}", "failed parsing model config", "line 2"},
      {"trailing.json", "{\"dim\": 1} ,", "failed parsing model config", "column"},
      {"twice.json", "{\"dim\": 1, \"dim\": 2}", "failed parsing model config", "duplicate key `dim`"},
      {"twice-ignored.json", "{\"extra\": {\"a\": 1, \"a\": 1}}", "failed parsing model config", "duplicate key `a`"},
      {"bool.json", "{\"dim\": true}", "failed parsing model config",
       "data did not match any variant of untagged enum NumberField"},
      {"array.json", "{\"decoder\": {\"n_layers\": [26]}}", "failed parsing model config",
       "data did not match any variant of untagged enum NumberField at `decoder.n_layers`"},
      {"object.json", "{\"vocab_size\": {}}", "failed parsing model config", "untagged enum NumberField"},
      {"section-string.json", "{\"decoder\": \"big\"}", "failed parsing model config",
       "invalid type: string \"big\", expected struct DecoderDoc at `decoder`"},
      {"section-number.json", "{\"multimodal\": {\"whisper_model_args\": 3}}", "failed parsing model config",
       "expected struct WhisperModelArgsDoc"},
      {"section-array.json", "{\"text_config\": [1]}", "failed parsing model config", "expected struct TextConfigDoc"},
      {"mode-number.json", "{\"quantization\": {\"mode\": 4}}", "failed parsing model config",
       "expected a string at `quantization.mode`"},
      {"top-array.json", "[]", "failed parsing model config", "expected struct ModelConfigDoc"},
      {"top-null.json", "null", "failed parsing model config", "expected struct ModelConfigDoc"},
  };
  for (const auto& c : cases) {
    // Without bytes the path is still built, but nothing is created there, so the open itself
    // fails.
    const auto path = c.bytes ? write_file(c.name, c.bytes) : dir_ / c.name;
    auto summary = read_model_config_summary(path);
    ASSERT_FALSE(summary.has_value()) << c.name;
    // The message must begin with stage and full path, so that a user can tell which file was
    // refused; the detail may stand anywhere after that.
    const std::string expected_start = std::string(c.prefix) + " " + path.string() + ": ";
    EXPECT_TRUE(summary.error().message().starts_with(expected_start)) << summary.error().message();
    EXPECT_NE(summary.error().message().find(c.detail), std::string::npos) << summary.error().message();
  }
}

}  // namespace
