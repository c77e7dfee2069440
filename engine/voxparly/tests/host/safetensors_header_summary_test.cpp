// Header summaries of single files and sharded indexes: counts, sample keys, layout hints, and
// the messages of files that are short, lie about their header length or hold broken JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/voxparly/safetensors_header_summary.h"
#include "scratch_dir.h"
#include "test_model.h"

namespace voxparly {
namespace {

namespace fs = std::filesystem;

// The file tests write chosen bytes to the scratch directory, read them with
// read_safetensors_header_summary and check the summary or the start of the error chain, while
// LayoutHints hands names straight to safetensors_layout_hint. For a good single file, header_with
// makes the JSON and write_safetensors puts its true length in front. Failure cases call
// length_field themselves, so that the announced length can differ from the bytes that follow.
// Index files are plain JSON with no length field, yet go through the same reading function.
class HeaderSummaryTest : public ScratchDirTest {
 protected:
  // Gives the eight-byte little-endian length that opens a safetensors file, whatever the byte
  // order of the host: 258 is 0x102 and becomes 02 01 and six zero bytes.
  static std::string length_field(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  }

  // The file name is fixed, so a second call in one test replaces the first file.
  fs::path write_safetensors(const std::string& header) {
    return write_file("w.safetensors", length_field(header.size()) + header);
  }

  // Names go in without escaping, so they must hold no quotes or backslashes. The tensors are
  // empty, with offsets 0 to 0, so no data has to follow the header. Order is kept, and an empty
  // list gives "{}".
  static std::string header_with(const std::vector<std::string>& names) {
    std::string h = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      h.append(i ? "," : "").append("\"").append(names[i]);
      h.append("\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[0,0]}");
    }
    return h + "}";
  }
};

TEST_F(HeaderSummaryTest, LayoutHints) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::uint8_t hint;
  };
  // Mistral names together with either other kind give the mixed hint, as does a list with no
  // known name. Realtime names count as converted when no Mistral name is present. For layer
  // weights the layer 0 prefix is what counts, so a list with layer 1 alone stays mixed.
  const std::vector<Case> cases = {
      {"nothing", {}, kMixedLayoutHint},
      {"mistral alone", {"layers.0.attention.wq.weight", "norm.weight"}, kMistralLayoutHint},
      {"whisper encoder", {"whisper_encoder.conv1.weight"}, kMistralLayoutHint},
      {"converted alone", {"language_model.model.norm.weight"}, kConvertedLayoutHint},
      {"adapter", {"adapter.w_in.weight"}, kConvertedLayoutHint},
      {"realtime alone", {"decoder.tok_embeddings.weight"}, kConvertedLayoutHint},
      {"realtime encoder", {"encoder.conv_layers_0_conv.conv.weight"}, kConvertedLayoutHint},
      {"mistral and realtime", {"tok_embeddings.weight", "decoder.tok_embeddings.weight"}, kMixedLayoutHint},
      {"mistral and converted", {"tok_embeddings.weight", "adapter.x"}, kMixedLayoutHint},
      {"converted beats realtime", {"language_model.x", "decoder.layers.0.attention.wq.weight"}, kConvertedLayoutHint},
      // A prefix without its final dot is no match.
      {"name equal to prefix stem", {"decoder.tok_embeddings"}, kMixedLayoutHint},
      {"case matters", {"Tok_embeddings.weight"}, kMixedLayoutHint},
      {"later layer only", {"layers.1.attention.wq.weight"}, kMixedLayoutHint},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safetensors_layout_hint(c.names), c.hint) << c.label;
  }
}

TEST_F(HeaderSummaryTest, SingleFileCountsAndSamples) {
  std::vector<std::string> names;
  // Names are written from 119 down to 100, so samples in rising order prove that the reader
  // sorts. Starting at 100 keeps three digits throughout, which makes text order equal number
  // order.
  for (int i = 19; i >= 0; --i) {
    names.push_back("decoder.layers.0.attention.w" + std::to_string(100 + i));
  }
  // Inserting at 1 puts the metadata right after the opening brace. Its trailing comma needs at
  // least one tensor behind it. The count must stay 20, since __metadata__ is not a tensor.
  auto summary = read_safetensors_header_summary(
      write_safetensors(header_with(names).insert(1, "\"__metadata__\":{\"format\":\"pt\"},")));
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->tensor_count, 20u);
  // Samples stop at eight of the twenty names. ASSERT is needed because the loop below indexes up
  // to 7.
  ASSERT_EQ(summary->sample_keys.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(summary->sample_keys[i], "decoder.layers.0.attention.w" + std::to_string(100 + i));
  }
  EXPECT_EQ(summary->format_hint, kConvertedLayoutHint);

  // A header with metadata alone is valid and gives no samples, a count of 0 and the mixed hint.
  summary = read_safetensors_header_summary(write_safetensors(R"({"__metadata__":{"a":"b"}})"));
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(*summary, (SafetensorsHeaderSummary{{}, 0, kMixedLayoutHint}));
}

TEST_F(HeaderSummaryTest, SingleFileFailures) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* message_start;
  };
  // The stages are the length, the header bytes and the JSON. The parse cases announce their exact
  // size, so they fail for their content: the doubled key is 13 characters plus 4 blanks, hence
  // 17. A length of UINT64_MAX must come back as an ordinary read error.
  const std::vector<Case> cases = {
      {"five bytes", "\x01\x02\x03\x04\x05", "failed reading safetensors header length "},
      {"empty file", "", "failed reading safetensors header length "},
      {"length past end", length_field(100) + "{}", "failed reading safetensors header "},
      {"huge length", length_field(UINT64_MAX) + "{}", "failed reading safetensors header "},
      {"bad json", length_field(5) + "{\"a\":", "failed parsing safetensors header "},
      {"array root", length_field(2) + "[]", "failed parsing safetensors header "},
      {"key twice", length_field(17) + R"({"a":1,"a":2}    )", "failed parsing safetensors header "},
      {"trailing text", length_field(4) + "{} x", "failed parsing safetensors header "},
  };
  for (const auto& c : cases) {
    const fs::path path = write_file("bad.safetensors", c.bytes);
    const auto summary = read_safetensors_header_summary(path);
    ASSERT_FALSE(summary) << c.label;
    EXPECT_TRUE(summary.error().chain().starts_with(std::string(c.message_start) + path.string() + ": "))
        << c.label << ": " << summary.error().chain();
  }
  const auto missing = read_safetensors_header_summary(dir_ / "missing.safetensors");
  ASSERT_FALSE(missing);
  // Compared in full, unlike the cases above, so this also fixes the system's reason at the end of
  // the chain.
  EXPECT_EQ(missing.error().chain(), "failed opening safetensors file " + (dir_ / "missing.safetensors").string() +
                                         ": No such file or directory");
}

TEST_F(HeaderSummaryTest, ShardedIndex) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t count;
    std::vector<std::string> samples;
    std::uint8_t hint;
  };
  // The count is of weight map entries, not of shard files: three names in two shards give 3. A
  // missing or null map is an empty summary, not an error. In the array form the first element is
  // the weight map itself.
  const std::vector<Case> cases = {
      {"three entries out of order",
       R"({"metadata":{"total_size":3},"weight_map":{"tok_embeddings.weight":"b.safetensors","layers.0.attention.wq.weight":"a.safetensors","norm.weight":"a.safetensors"}})",
       3,
       {"layers.0.attention.wq.weight", "norm.weight", "tok_embeddings.weight"},
       kMistralLayoutHint},
      {"no weight map", R"({"metadata":{}})", 0, {}, kMixedLayoutHint},
      {"null weight map", R"({"weight_map":null})", 0, {}, kMixedLayoutHint},
      {"positional form", R"([{"adapter.x":"a.safetensors"}])", 1, {"adapter.x"}, kConvertedLayoutHint},
      {"empty array", "[]", 0, {}, kMixedLayoutHint},
  };
  for (const auto& c : cases) {
    const auto summary = read_safetensors_header_summary(write_file("model.safetensors.index.json", c.text));
    ASSERT_TRUE(summary) << c.label << ": " << summary.error().chain();
    // The whole summary is compared, so the samples must be sorted and complete.
    EXPECT_EQ(*summary, (SafetensorsHeaderSummary{c.samples, c.count, c.hint})) << c.label;
  }
}

TEST_F(HeaderSummaryTest, ShardedIndexFailures) {
  const std::vector<std::pair<const char*, std::string>> parse_failures = {
      {"weight map twice", R"({"weight_map":{},"weight_map":{}})"},
      {"shard not text", R"({"weight_map":{"a":1}})"},
      {"weight map not object", R"({"weight_map":[]})"},
      {"two array elements", R"([{}, {}])"},
      {"text root", R"("x")"},
      {"malformed", R"({"weight_map":)"},
      {"trailing value", R"({} {})"},
  };
  const fs::path path = dir_ / "model.safetensors.index.json";
  for (const auto& [label, text] : parse_failures) {
    // Writes to the same place as path above, so each text replaces the one before.
    write_file("model.safetensors.index.json", text);
    const auto summary = read_safetensors_header_summary(path);
    ASSERT_FALSE(summary) << label;
    EXPECT_TRUE(summary.error().chain().starts_with("failed parsing sharded safetensors index " + path.string() + ": "))
        << label << ": " << summary.error().chain();
  }
  write_file("model.safetensors.index.json", R"({"weight_map":)");
  // The position found by the JSON parser must survive into the chain. The loop above has already
  // shown that this text is refused.
  EXPECT_NE(read_safetensors_header_summary(path).error().chain().find("line 1"), std::string::npos);

  // The byte 0xFF does not occur in UTF-8, so this fails as a read, before any parsing.
  write_file("model.safetensors.index.json", "{\"weight_map\":{\"\xff\":\"a\"}}");
  const auto not_text = read_safetensors_header_summary(path);
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().chain().starts_with("failed reading sharded safetensors index "));
  // A missing index reports the reading stage, whereas a missing single file reports that it could
  // not be opened.
  fs::remove(path);
  EXPECT_TRUE(
      read_safetensors_header_summary(path).error().chain().starts_with("failed reading sharded safetensors index "));
}

TEST_F(HeaderSummaryTest, GeneratedModelIsConvertedLayout) {
  parly_tools::TestModelOptions options;
  ASSERT_TRUE(parly_tools::write_test_model(dir_ / "model", options));
  // The same options give the same plan, so the expected count follows the generator and needs no
  // fixed number here.
  const auto planned = parly_tools::plan_test_model_tensors(options);
  ASSERT_TRUE(planned);
  const auto summary = read_safetensors_header_summary(dir_ / "model" / "consolidated.safetensors");
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->tensor_count, planned->size());
  EXPECT_EQ(summary->format_hint, kConvertedLayoutHint);
  ASSERT_EQ(summary->sample_keys.size(), 8u);
  // Samples are sorted, so this holds as long as the plan lists the name that sorts lowest first.
  EXPECT_EQ(summary->sample_keys.front(), planned->front().name);
}

}  // namespace
}  // namespace voxparly
