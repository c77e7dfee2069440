// The Tekken reader and the generated-text helpers: a hand-written tokenizer file in the public
// layout, the generator's files, control tokens, characters split across tokens, refused ids,
// the pad-id choice and the token histogram.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/voxparly/generated_text.h"
#include "host/voxparly/tekken_tokenizer.h"
#include "scratch_dir.h"
#include "test_model.h"

namespace voxparly {
namespace {

namespace fs = std::filesystem;

// A small tokenizer in the public Tekken layout: 5 special tokens, then "a" (rank 0), "b", " hi",
// the two halves of "é" (0xC3, 0xA9) and "日" whole. Ids: 5 "a", 6 "b", 7 " hi", 8 0xC3, 9 0xA9,
// 10 "日". The configured vocabulary has room for 12 ids, so id 11 is valid but unknown.
constexpr const char* kHandTekken = R"({
  "config": {
    "pattern": "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+",
    "num_vocab_tokens": 6,
    "default_vocab_size": 12,
    "default_num_special_tokens": 5,
    "version": "v7"
  },
  "vocab": [
    {"rank": 0, "token_bytes": "YQ==", "token_str": "a"},
    {"rank": 1, "token_bytes": "Yg==", "token_str": "b"},
    {"rank": 2, "token_bytes": "IGhp", "token_str": " hi"},
    {"rank": 3, "token_bytes": "ww==", "token_str": null},
    {"rank": 4, "token_bytes": "qQ==", "token_str": null},
    {"rank": 5, "token_bytes": "5pel", "token_str": "日"}
  ],
  "special_tokens": [
    {"rank": 0, "token_str": "<unk>", "is_control": true},
    {"rank": 1, "token_str": "<s>", "is_control": true},
    {"rank": 2, "token_str": "</s>", "is_control": true},
    {"rank": 3, "token_str": "[INST]", "is_control": true},
    {"rank": 4, "token_str": "[STREAMING_PAD]", "is_control": true}
  ],
  "audio": {"sampling_rate": 16000, "transcription_delay_ms": 480}
})";

// Gives each test its own scratch directory, so the tests can all use the name tekken.json without
// seeing one another's files.
class TekkenTest : public ScratchDirTest {};

// An ordinary token's id is the number of special tokens plus its rank, so with five specials rank
// 2 (" hi") is id 7. Control tokens are looked up by text and contribute nothing to decoded text.
TEST_F(TekkenTest, HandWrittenFileDecodes) {
  const auto tokenizer = TekkenTokenizer::from_file(write_file("tekken.json", kHandTekken));
  ASSERT_TRUE(tokenizer) << tokenizer.error().chain();
  EXPECT_EQ(tokenizer->num_special_tokens(), 5u);
  EXPECT_EQ(tokenizer->vocab_size(), 12u);
  EXPECT_EQ(*tokenizer->control_token_id("</s>"), 2u);
  EXPECT_EQ(*tokenizer->control_token_id("[STREAMING_PAD]"), 4u);
  // The text "a" exists only in the ordinary vocabulary, and the control lookup does not search
  // there.
  EXPECT_FALSE(tokenizer->control_token_id("a"));

  struct Case {
    const char* label;
    std::vector<std::uint32_t> ids;
    std::string text;
  };
  // Bytes are joined across the whole id list before they are read as UTF-8. That is why 8 and 9
  // make one "é" even with a control token between them, while converting token by token would
  // give two replacement characters. Reversed, the stray second half and the cut-off first half
  // are replaced one by one.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"controls only", {1, 4, 4, 2, 0}, ""},
      {"plain", {5, 6, 7}, "ab hi"},
      {"controls dropped", {1, 5, 4, 6, 2}, "ab"},
      {"split character joined", {8, 9}, "é"},
      {"control between halves", {8, 4, 9}, "é"},
      {"whole character", {7, 10}, " hi日"},
      {"half alone", {5, 8}, "a\xEF\xBF\xBD"},
      {"halves reversed", {9, 8}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto text = tokenizer->decode(c.ids);
    ASSERT_TRUE(text) << c.label << ": " << text.error().chain();
    EXPECT_EQ(*text, c.text) << c.label;
  }
  // One unknown id fails the whole decode, and the "a" before it is not returned. Id 11 lies
  // inside the configured size but has no entry; id 12 lies past the end.
  EXPECT_FALSE(tokenizer->decode(std::vector<std::uint32_t>{5, 11}));
  EXPECT_FALSE(tokenizer->decode(std::vector<std::uint32_t>{12}));
}

// Wrong JSON and a wrong layout share one error prefix that carries the path, and a file that
// cannot be opened has another.
TEST_F(TekkenTest, MalformedFilesAreRefused) {
  // Ranks must be unique and lie within their list: rank 5 in a list of one entry is refused, as
  // is special rank 3 when the config allows one special. The configured size must at least hold
  // the specials, so 2 with 4 specials fails.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{"},
      {"key twice", R"({"vocab":[],"vocab":[],"special_tokens":[]})"},
      {"no special tokens", R"({"vocab":[]})"},
      {"no vocab", R"({"special_tokens":[]})"},
      {"bad base64", R"({"vocab":[{"rank":0,"token_bytes":"Y"}],"special_tokens":[]})"},
      {"padding inside", R"({"vocab":[{"rank":0,"token_bytes":"Y=Q="}],"special_tokens":[]})"},
      {"rank twice",
       R"({"vocab":[{"rank":0,"token_bytes":"YQ=="},{"rank":0,"token_bytes":"Yg=="}],"special_tokens":[]})"},
      {"rank past list", R"({"vocab":[{"rank":5,"token_bytes":"YQ=="}],"special_tokens":[]})"},
      {"negative rank", R"({"vocab":[{"rank":-1,"token_bytes":"YQ=="}],"special_tokens":[]})"},
      {"special without text", R"({"vocab":[],"special_tokens":[{"rank":0}]})"},
      {"special rank past count",
       R"({"config":{"default_num_special_tokens":1},"vocab":[],"special_tokens":[{"rank":3,"token_str":"x"}]})"},
      {"size below specials",
       R"({"config":{"default_num_special_tokens":4,"default_vocab_size":2},"vocab":[],"special_tokens":[]})"},
  };
  for (const auto& [label, text] : cases) {
    const fs::path path = write_file("tekken.json", text);
    const auto tokenizer = TekkenTokenizer::from_file(path);
    ASSERT_FALSE(tokenizer) << label;
    // Only the prefix is fixed; the detail after the path may change freely.
    EXPECT_TRUE(tokenizer.error().chain().starts_with("failed parsing tokenizer file " + path.string() + ": "))
        << label << ": " << tokenizer.error().chain();
  }
  EXPECT_TRUE(
      TekkenTokenizer::from_file(dir_ / "none.json").error().chain().starts_with("failed reading tokenizer file "));
}

TEST_F(TekkenTest, ConfiguredSizeCutsTheVocabulary) {
  // Two specials and room for one ordinary token: the entry of rank 1 is dropped.
  const auto tokenizer = TekkenTokenizer::from_file(write_file("tekken.json", R"({
        "config": {"default_num_special_tokens": 2, "default_vocab_size": 3},
        "vocab": [{"rank": 0, "token_bytes": "YQ=="}, {"rank": 1, "token_bytes": "Yg=="}],
        "special_tokens": [{"rank": 0, "token_str": "<unk>"}, {"rank": 1, "token_str": "<s>"}]})"));
  ASSERT_TRUE(tokenizer) << tokenizer.error().chain();
  EXPECT_EQ(tokenizer->vocab_size(), 3u);
  // Id 1 is `<s>`, which is dropped although this file gives it no is_control member. Id 2 is the
  // first ordinary token, rank 0.
  EXPECT_EQ(*tokenizer->decode(std::vector<std::uint32_t>{1, 2}), "a");
  // Id 3 would be the "b" of rank 1, had the size of 3 not cut it off.
  EXPECT_FALSE(tokenizer->decode(std::vector<std::uint32_t>{3}));
}

// Broken input never fails; it is replaced by U+FFFD, once for each longest piece that could still
// have begun a valid character. F0 9F 98 is such a piece and gives one mark. In ED A0 80 the
// second byte already cannot follow the first, so each of the three bytes gets its own.
TEST(Utf8LossyTest, MalformedSequences) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", r},                  // truncated at the end
      {"\xF0\x9F\x98x", r + "x"},           // broken before its last byte
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80", r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
  }
}

TEST(Base64Test, DecodesPaddedText) {
  // Empty text is a valid input with an empty result, distinct from the failures below.
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("YQ=="), "a");
  EXPECT_EQ(decode_base64("YWI="), "ab");
  EXPECT_EQ(decode_base64("YWJj"), "abc");
  // The length is given explicitly because a literal "\0" would convert to an empty string and
  // lose the zero byte.
  EXPECT_EQ(decode_base64("AA=="), std::string(1, '\0'));
  // Padding is required, must complete a group of four and may only end the text. Whitespace is
  // refused as well, including a newline within the last group.
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "Y Q=", "YQ=\n"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

// Checks the reader against the test model generator, with the end and pad tokens moved to ranks 7
// and 9. For special tokens the id is the rank itself.
TEST_F(TekkenTest, GeneratedTokenizerRoundTrips) {
  parly_tools::TestModelOptions options;
  options.eos_rank = 7;
  options.pad_rank = 9;
  const auto tekken = parly_tools::test_model_tekken_json(options);
  ASSERT_TRUE(tekken);
  const auto tokenizer = TekkenTokenizer::from_file(write_file("tekken.json", tekken->dump()));
  ASSERT_TRUE(tokenizer) << tokenizer.error().chain();
  EXPECT_EQ(*tokenizer->control_token_id("</s>"), 7u);
  EXPECT_EQ(*tokenizer->control_token_id("[STREAMING_PAD]"), 9u);
  EXPECT_EQ(*tokenizer->control_token_id("<s>"), 1u);

  // Every ordinary token decodes to the bytes the generator gave it (valid UTF-8 ones as is).
  const auto vocab = parly_tools::test_model_vocab(
      static_cast<std::int64_t>(tokenizer->vocab_size() - tokenizer->num_special_tokens()));
  const std::uint32_t first = tokenizer->num_special_tokens();
  // Compares raw bytes instead of decoded text, because some tokens hold only part of a character
  // and would decode to replacement marks.
  for (std::size_t rank = 0; rank < vocab.size(); ++rank) {
    EXPECT_EQ(tokenizer->token_bytes(first + static_cast<std::uint32_t>(rank)), vocab[rank]);
  }
  // "😀" spelled as its 3-byte head token then its last byte, with a pad in between.
  auto id_of = [&](const std::string& bytes) {
    for (std::size_t rank = 0; rank < vocab.size(); ++rank) {
      if (vocab[rank] == bytes) return first + static_cast<std::uint32_t>(rank);
    }
    // This does not stop the test, so an id must still be returned. The 0u keeps the lambda's
    // deduced return type the same as in the loop, which C++ requires.
    ADD_FAILURE() << "no token for the bytes";
    return 0u;
  };
  // Ids 1, 9 and 7 are controls and vanish, leaving F0 9F 98 and 80 to join into one four-byte
  // character.
  const std::vector<std::uint32_t> ids = {1, id_of(" café"), 9, id_of("\xF0\x9F\x98"), 9, id_of("\x80"), 7};
  EXPECT_EQ(*tokenizer->decode(ids), " café😀");
}

// Two levels are checked: the lookup itself succeeds, and the optional inside it is empty. A model
// without an end token is therefore not an error.
TEST_F(TekkenTest, NoEosModelHasNoEndToken) {
  parly_tools::TestModelOptions options;
  options.no_eos = true;
  const auto tekken = parly_tools::test_model_tekken_json(options);
  ASSERT_TRUE(tekken);
  TokenizerSlot slot(write_file("tekken.json", tekken->dump()));
  const auto eos = slot.tokenizer_eos_id();
  ASSERT_TRUE(eos) << eos.error().chain();
  EXPECT_FALSE(eos->has_value());
}

TEST_F(TekkenTest, TokenizerSlot) {
  // Without a path, asking for the end token succeeds with nothing, while decoding is an error
  // because it cannot work without a vocabulary.
  TokenizerSlot no_path;
  const auto eos = no_path.tokenizer_eos_id();
  ASSERT_TRUE(eos);
  EXPECT_FALSE(eos->has_value());
  EXPECT_EQ(no_path.decode_generated_token_ids(std::vector<std::int32_t>{5}).error().chain(),
            "voxparly backend requires a Tekken tokenizer path");
  // Negative ids are refused before the tokenizer is needed.
  EXPECT_EQ(no_path.decode_generated_token_ids(std::vector<std::int32_t>{5, -1, -2}).error().chain(),
            "generated token id out of range: -1");

  const fs::path path = dir_ / "tekken.json";
  // The slot is created before its file exists, so loading happens on first use and not in the
  // constructor.
  TokenizerSlot slot(path);
  EXPECT_TRUE(slot.tokenizer_eos_id().error().chain().starts_with("failed reading tokenizer file "));
  EXPECT_FALSE(slot.loaded());
  write_file("tekken.json", kHandTekken);  // a failed load is retried on the next call
  EXPECT_EQ(*slot.tokenizer_eos_id(), 2);
  EXPECT_TRUE(slot.loaded());
  // Decoding only controls succeeds with empty text, which callers must not take for a failure.
  EXPECT_EQ(*slot.decode_generated_token_ids(std::vector<std::int32_t>{1, 4, 2}), "");
  EXPECT_EQ(*slot.decode_generated_token_ids(std::vector<std::int32_t>{7, 8, 9}), " hié");
  EXPECT_EQ(slot.decode_generated_token_ids(std::vector<std::int32_t>{5, 11}).error().chain(),
            "voxparly tokenizer decode failed: token id 11 is not in the vocabulary of 12 tokens");
  fs::remove(path);  // once loaded, the file is not read again
  EXPECT_EQ(*slot.decode_generated_token_ids(std::vector<std::int32_t>{6}), "b");
}

TEST(SpecPadTokenTest, SwitchThenQuantisation) {
  auto summary = [](std::optional<std::uint64_t> bits, std::optional<std::uint64_t> group,
                    std::optional<std::string> mode) {
    config::ModelConfigSummary s;
    s.quantization_bits = bits;
    s.quantization_group_size = group;
    s.quantization_mode = std::move(mode);
    // Wrapped in an optional so that a row can also pass no summary at all.
    return std::optional<config::ModelConfigSummary>(s);
  };
  struct Case {
    const char* label;
    std::optional<std::int32_t> switch_id;
    std::optional<config::ModelConfigSummary> summary;
    std::optional<std::int32_t> expected;
  };
  // Without a switch, the pad id 32 is chosen only for 4 bits with group size 64 and a mode that
  // is affine or absent. A missing group size gives nothing. A switch value of 0 is a real id, so
  // the choice must test for presence and not for a nonzero value.
  const std::vector<Case> cases = {
      {"switch wins", 7, summary(4, 64, "affine"), 7},
      {"4-bit affine", std::nullopt, summary(4, 64, std::nullopt), 32},
      {"mxfp8", std::nullopt, summary(8, 32, "mxfp8"), std::nullopt},
      {"4-bit other mode", std::nullopt, summary(4, 64, "gptq"), std::nullopt},
      {"no group size", std::nullopt, summary(4, std::nullopt, "affine"), std::nullopt},
      {"no summary", std::nullopt, std::nullopt, std::nullopt},
      {"switch without summary", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spec_pad_token_id(c.switch_id, c.summary), c.expected) << c.label;
  }
}

TEST(TokenHistogramTest, Texts) {
  struct Case {
    std::vector<std::int32_t> ids;
    GeneratedTokenHistogram expected;
  };
  // The runs text describes only the most frequent id. In 5,5,7,5 the id 5 has runs of 2 and 1:
  // the mean is 1.5 and p50 is 2, the upper of the two. In the row starting 2,2,2 the runs are 3,
  // 1 and 2, so p50 is 2 and p90 is 3. Empty input gives empty texts and must not divide by the
  // total of zero.
  const std::vector<Case> cases = {
      {{5, 5, 7, 5}, {4, 2, "5x3(75.0%) 7x1(25.0%)", "id=5 runs=2 mean=1.5 p50=2 p90=2 max=2", "5,5,7,5"}},
      {{}, {0, 0, "", "", ""}},
      {{-3}, {1, 1, "-3x1(100.0%)", "id=-3 runs=1 mean=1.0 p50=1 p90=1 max=1", "-3"}},
      // Ten distinct ids: only eight are shown; equal counts go by ascending id.
      {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
       {10, 10, "0x1(10.0%) 1x1(10.0%) 2x1(10.0%) 3x1(10.0%) 4x1(10.0%) 5x1(10.0%) 6x1(10.0%) 7x1(10.0%)",
        "id=0 runs=1 mean=1.0 p50=1 p90=1 max=1", "9,8,7,6,5,4,3,2,1,0"}},
      {{2, 2, 2, 1, 2, 1, 2, 2},
       {8, 2, "2x6(75.0%) 1x2(25.0%)", "id=2 runs=3 mean=2.0 p50=2 p90=3 max=3", "2,2,2,1,2,1,2,2"}},
      {{4, 4, 1}, {3, 2, "4x2(66.7%) 1x1(33.3%)", "id=4 runs=1 mean=2.0 p50=2 p90=2 max=2", "4,4,1"}},
  };
  for (const auto& c : cases) {
    const auto h = generated_token_histogram(c.ids);
    EXPECT_EQ(h.total, c.expected.total);
    EXPECT_EQ(h.unique, c.expected.unique);
    EXPECT_EQ(h.top, c.expected.top);
    EXPECT_EQ(h.runs, c.expected.runs);
    EXPECT_EQ(h.ids, c.expected.ids);
  }
  // The three counters map in order to specVerifies, specDrafted and specAccepted. The raw string
  // needs its own delimiter because the text contains a parenthesis followed by a quote, which
  // would end a plain one.
  EXPECT_EQ(
      token_histogram_line(generated_token_histogram(std::vector<std::int32_t>{5, 5, 7, 5}),
                           SpeculationCounters{3, 2, 1}),
      R"line({"total":4,"unique":2,"top":"5x3(75.0%) 7x1(25.0%)","runs":"id=5 runs=2 mean=1.5 p50=2 p90=2 max=2","specVerifies":3,"specDrafted":2,"specAccepted":1,"ids":"5,5,7,5"})line");
}

TEST_F(TekkenTest, HistogramFile) {
  const std::vector<std::int32_t> ids = {5, 5, 7, 5};
  const fs::path file = dir_ / "hist.jsonl";
  maybe_log_generated_token_histogram(ids, {}, false, file.string());
  EXPECT_FALSE(fs::exists(file));  // switched off: nothing at all
  maybe_log_generated_token_histogram(ids, {}, true, file.string());
  // Covers two things at once: an empty id list still writes a line, and spaces around the path
  // are trimmed, so the line lands in the same file.
  maybe_log_generated_token_histogram(std::vector<std::int32_t>{}, {1, 1, 1}, true, "  " + file.string() + " ");
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  // Both lines in call order show that the second call appended and did not overwrite the first.
  EXPECT_EQ(all.str(), token_histogram_line(generated_token_histogram(ids), {}) + "\n" +
                           token_histogram_line(generated_token_histogram(std::vector<std::int32_t>{}), {1, 1, 1}) +
                           "\n");
  // A blank path writes nothing and an unwritable one is ignored.
  maybe_log_generated_token_histogram(ids, {}, true, std::string("   "));
  maybe_log_generated_token_histogram(ids, {}, true, (dir_ / "no" / "such" / "dir").string());
  // Missing parent directories are not created on the way to the failed write.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

}  // namespace
}  // namespace voxparly
