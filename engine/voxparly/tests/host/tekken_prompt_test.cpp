// The prompt's special tokens and audio settings from `tekken.json`, the choice of the
// transcription delay, and the prompt sequence built from them.

#include "host/voxparly/config/tekken_prompt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "host/voxparly/types/prompt_tokens.h"
#include "scratch_dir.h"

namespace {

using voxparly::config::is_supported_transcription_delay_ms;
using voxparly::config::load_tekken_prompt_info;
using voxparly::config::resolve_transcription_delay_ms;
using voxparly::config::TekkenAudioConfig;
using voxparly::types::build_prompt_token_sequence;
using voxparly::types::PromptTokenCounts;

// Writes small tokenizer files into the scratch directory, loads them with
// load_tekken_prompt_info, and compares the ids, audio settings or error text that come back. The
// plain tests below need no files: they check which transcription delay is chosen and how the BOS
// and pad ids are laid out. Each test is a table of cases run through one loop, so a new case is
// normally one more row. Rows that expect an error also pin its wording, so rewording a message in
// the loader or the resolver means editing these tables.
class TekkenPromptFile : public ScratchDirTest {};

// A tokenizer file in the public layout, trimmed to what matters here, with the given special
// tokens and trailing top-level members.
std::string tekken(const std::string& specials, const std::string& rest = "") {
  // The specials land inside the array brackets, while the rest lands after the closing bracket.
  // The rest must therefore bring its own leading comma, as in `, "audio": null`, or the file
  // stops being valid JSON.
  return R"({"config": {"pattern": "x", "num_vocab_tokens": 3, "default_vocab_size": 5},
  "vocab": [{"rank": 0, "token_bytes": "YQ==", "token_str": "a"},
            {"rank": 1, "token_bytes": "Yg==", "token_str": null}],
  "special_tokens": [)" +
         specials + "]" + rest + "}";
}

// The pad sits at index 3 but has rank 32, so a loader that took the position for the id would
// fail. The list has four entries, which is why an entry appended to it is reported as
// `special_tokens[4]` further down.
const std::string kBoth =
    R"({"rank": 0, "token_str": "<unk>", "is_control": true},
       {"rank": 1, "token_str": "<s>", "is_control": true},
       {"rank": 2, "token_str": "</s>", "is_control": true},
       {"rank": 32, "token_str": "[STREAMING_PAD]", "is_control": true})";

// Ids are found by the exact token text and taken from the rank. When a text occurs twice the
// later entry wins: `<s>` with rank 1 and then rank 5 gives 5.
TEST_F(TekkenPromptFile, ReadsSpecialTokensAndAudio) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t bos;
    std::uint32_t pad;
    // An absent or null audio member gives nullopt, while an empty object gives a config that is
    // present with both members unset. The comparison below keeps these two apart.
    std::optional<TekkenAudioConfig> audio;
  };
  // The rank 4294967295 is the largest 32-bit value and must come through whole. The delay
  // 480.0004 must also stay fractional here, since rounding is left to
  // resolve_transcription_delay_ms.
  const Case cases[] = {
      {"no audio", tekken(kBoth), 1, 32, std::nullopt},
      {"null audio", tekken(kBoth, R"(, "audio": null)"), 1, 32, std::nullopt},
      {"empty audio", tekken(kBoth, R"(, "audio": {})"), 1, 32, TekkenAudioConfig{}},
      {"full audio", tekken(kBoth, R"(, "audio": {"sampling_rate": 16000, "transcription_delay_ms": 480,
                                     "streaming_n_left_pad_tokens": 32})"),
       1, 32, TekkenAudioConfig{480.0f, 32}},
      {"float delay, null pad", tekken(kBoth, R"(, "audio": {"transcription_delay_ms": 480.0004,
                                     "streaming_n_left_pad_tokens": null})"),
       1, 32, TekkenAudioConfig{480.0004f, std::nullopt}},
      {"later duplicate text wins",
       tekken(R"({"rank": 1, "token_str": "<s>"}, {"rank": 7, "token_str": "[STREAMING_PAD]"},
                   {"rank": 5, "token_str": "<s>"})"),
       5, 7, std::nullopt},
      {"largest rank", tekken(R"({"rank": 4294967295, "token_str": "<s>"},
                                   {"rank": 0, "token_str": "[STREAMING_PAD]"})"),
       4294967295u, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same file. This works because the stream in write_file truncates the
    // old content and is closed before the path is returned.
    auto info = load_tekken_prompt_info(write_file("tekken.json", c.text));
    // A fatal check, because the lines below dereference the result.
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().message();
    EXPECT_EQ(info->bos_id, c.bos) << c.name;
    EXPECT_EQ(info->streaming_pad_id, c.pad) << c.name;
    EXPECT_EQ(info->audio, c.audio) << c.name;
    // The accessor flattens two levels: no audio, and audio without a delay, both read as nullopt.
    EXPECT_EQ(info->transcription_delay_ms(), c.audio ? c.audio->transcription_delay_ms : std::nullopt) << c.name;
  }
}

// Three kinds of failure are told apart: the file cannot be read as text, its JSON or layout is
// wrong, or the layout is fine but a needed token is missing. Only the first two name the file in
// their message.
TEST_F(TekkenPromptFile, RefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::string message;              // whole message, or the part after "{path}: "
    // When false, the message is only a prefix in which `{}` stands for the file's path, so
    // whatever follows it, such as a parser position, is not compared.
    bool whole;
  };
  const std::string read = "failed reading tekken file ";
  const std::string parse = "failed parsing tekken JSON ";
  // Numbers are not coerced: 1.0 and "1" are both refused as a rank although their value would
  // fit, and 4294967296 is refused as one past the 32-bit range. Duplicate keys are refused even
  // in the vocabulary, which supplies nothing to the prompt. The truncated case stops after 120
  // characters, inside the first vocabulary entry.
  const Case cases[] = {
      {"empty list", tekken(""), "tekken special token <s> not found", true},
      {"neither token", tekken(R"({"rank": 0, "token_str": "<unk>"})"), "tekken special token <s> not found", true},
      {"no pad", tekken(R"({"rank": 1, "token_str": "<s>"})"), "tekken special token [STREAMING_PAD] not found", true},
      {"case matters", tekken(R"({"rank": 1, "token_str": "<S>"},
                                   {"rank": 2, "token_str": "[STREAMING_PAD]"})"),
       "tekken special token <s> not found", true},
      {"missing file", std::nullopt, read + "{}: No such file or directory", false},
      {"not UTF-8", std::string("{\"special_tokens\": [], \"x\": \"\xff\"}"), read + "{}: file is not valid UTF-8 text",
       false},
      {"truncated", tekken(kBoth).substr(0, 120), parse + "{}: parse error at line", false},
      {"trailing text", tekken(kBoth) + " {}", parse + "{}: parse error", false},
      {"no special_tokens", R"({"vocab": []})", parse + "{}: missing field `special_tokens`", false},
      {"special_tokens null", R"({"special_tokens": null})",
       parse + "{}: invalid type: null, expected a sequence at `special_tokens`", false},
      {"entry not an object", tekken("[1]"), parse + "{}: invalid type: sequence, expected struct TekkenSpecialToken",
       false},
      {"no rank", tekken(R"({"token_str": "<s>"})"), parse + "{}: missing field `rank` at `special_tokens[0]`", false},
      {"no text", tekken(kBoth + R"(, {"rank": 9})"), parse + "{}: missing field `token_str` at `special_tokens[4]`",
       false},
      {"text not a string", tekken(R"({"rank": 9, "token_str": 9})"),
       parse + "{}: invalid type: integer `9`, expected a string at `special_tokens[0].token_str`", false},
      {"negative rank", tekken(R"({"rank": -1, "token_str": "<s>"})"),
       parse + "{}: invalid value: integer `-1`, expected u32 at `special_tokens[0].rank`", false},
      {"fractional rank", tekken(R"({"rank": 1.5, "token_str": "<s>"})"),
       parse + "{}: invalid type: floating point `1.5`, expected u32", false},
      {"whole float rank", tekken(R"({"rank": 1.0, "token_str": "<s>"})"),
       parse + "{}: invalid type: floating point `1.0`, expected u32", false},
      {"rank too large", tekken(R"({"rank": 4294967296, "token_str": "<s>"})"),
       parse + "{}: invalid value: integer `4294967296`, expected u32", false},
      {"rank as text", tekken(R"({"rank": "1", "token_str": "<s>"})"),
       parse + "{}: invalid type: string \"1\", expected u32", false},
      {"audio not an object", tekken(kBoth, R"(, "audio": [480])"),
       parse + "{}: invalid type: sequence, expected struct TekkenAudioConfig at `audio`", false},
      {"delay as text", tekken(kBoth, R"(, "audio": {"transcription_delay_ms": "480"})"),
       parse + "{}: invalid type: string \"480\", expected f32 at `audio.transcription_delay_ms`", false},
      {"negative left pad", tekken(kBoth, R"(, "audio": {"streaming_n_left_pad_tokens": -32})"),
       parse + "{}: invalid value: integer `-32`, expected u32", false},
      {"fractional left pad", tekken(kBoth, R"(, "audio": {"streaming_n_left_pad_tokens": 32.5})"),
       parse + "{}: invalid type: floating point `32.5`, expected u32", false},
      {"duplicate in a special token", tekken(R"({"rank": 1, "rank": 2, "token_str": "<s>"})"),
       parse + "{}: duplicate key `rank` in object `/special_tokens/0`", false},
      {"duplicate in the vocabulary", R"({"vocab": [{"rank": 0, "rank": 0}], "special_tokens": [])",
       parse + "{}: duplicate key `rank` in object `/vocab/0`", false},
      {"duplicate top-level key", tekken(kBoth, R"(, "special_tokens": [])"),
       parse + "{}: duplicate key `special_tokens`", false},
      // A layout error is reported before a missing token.
      {"layout before tokens", tekken("", R"(, "audio": 5)"),
       parse + "{}: invalid type: integer `5`, expected struct TekkenAudioConfig", false},
  };
  for (const auto& c : cases) {
    // The case name becomes the file name, so it must not contain a slash. No case writes
    // absent.json, which makes it the missing file.
    const auto path = c.text ? write_file(std::string(c.name) + ".json", *c.text) : dir_ / "absent.json";
    auto info = load_tekken_prompt_info(path);
    ASSERT_FALSE(info.has_value()) << c.name;
    if (c.whole) {
      EXPECT_EQ(info.error().message(), c.message) << c.name;
    } else {
      std::string expected = c.message;
      // Replaces the two characters of the placeholder with the real path. A row with whole set to
      // false must contain `{}`, otherwise find returns npos and replace throws.
      expected.replace(expected.find("{}"), 2, path.string());
      EXPECT_TRUE(info.error().message().starts_with(expected)) << c.name << ": " << info.error().message();
    }
  }
}

TEST(TranscriptionDelay, SupportedValues) {
  // The sweep runs past 2400 so that the multiples of 80 between 1280 and 2960 are shown to be
  // refused, with 2400 as the one exception.
  for (std::uint32_t ms = 0; ms <= 3000; ++ms) {
    // The lower bound is what excludes 0, which is itself a multiple of 80. Sixteen values pass in
    // all: the fifteen from 80 to 1200, and 2400.
    const bool expected = (ms >= 80 && ms <= 1200 && ms % 80 == 0) || ms == 2400;
    ASSERT_EQ(is_supported_transcription_delay_ms(ms), expected) << ms;
  }
  EXPECT_FALSE(is_supported_transcription_delay_ms(4294967295u));
}

// The order is explicit value, then tokenizer value, then default. A bad explicit value is an
// error with no fallback, a tokenizer value that cannot be used is passed over silently, and the
// default is checked only when it is reached.
TEST(TranscriptionDelay, ResolvesFromExplicitTokenizerAndDefault) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<std::uint32_t> explicit_ms;
    std::optional<float> tokenizer_ms;
    std::uint32_t default_ms;
    std::optional<std::uint32_t> expected;  // nothing: error naming `error_value`
    // The value the message must name. With a tokenizer delay of 100 and a default of 500 it is
    // 500, because the tokenizer's value was skipped and the default is what failed.
    std::uint32_t error_value;
  };
  // A tokenizer delay may miss a whole number by a little: 480.0004 and 479.9996 both count as
  // 480, but 480.002 falls back to 160. NaN, infinity, negative values and 5e9 must be screened
  // before any conversion to an unsigned integer, which C++ leaves undefined for values out of
  // range.
  const Case cases[] = {
      {480, std::nullopt, 480, 480, 0},
      {2400, 160.0f, 480, 2400, 0},
      {80, std::nullopt, 500, 80, 0},  // an explicit value never looks at the default
      {0, 480.0f, 480, std::nullopt, 0},
      {40, 480.0f, 480, std::nullopt, 40},
      {1240, 480.0f, 480, std::nullopt, 1240},
      {1280, 480.0f, 480, std::nullopt, 1280},
      {std::nullopt, 480.0004f, 160, 480, 0},
      {std::nullopt, 479.9996f, 160, 480, 0},
      {std::nullopt, 480.002f, 160, 160, 0},
      {std::nullopt, 100.0f, 160, 160, 0},
      {std::nullopt, -80.0f, 160, 160, 0},
      {std::nullopt, -0.0f, 160, 160, 0},
      {std::nullopt, 1200.0f, 160, 1200, 0},
      {std::nullopt, 2400.0f, 160, 2400, 0},
      {std::nullopt, 5e9f, 160, 160, 0},
      {std::nullopt, nan, 160, 160, 0},
      {std::nullopt, inf, 160, 160, 0},
      {std::nullopt, std::nullopt, 480, 480, 0},
      {std::nullopt, std::nullopt, 500, std::nullopt, 500},
      {std::nullopt, 100.0f, 500, std::nullopt, 500},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_transcription_delay_ms(c.explicit_ms, c.tokenizer_ms, c.default_ms);
    // The 9999 and -1 only mark a missing value in the failure label; they are not passed to the
    // resolver.
    const std::string label = std::to_string(c.explicit_ms.value_or(9999)) + " / " +
                              std::to_string(c.tokenizer_ms.value_or(-1.0f)) + " / " + std::to_string(c.default_ms);
    if (c.expected) {
      ASSERT_TRUE(resolved.has_value()) << label << ": " << resolved.error().message();
      EXPECT_EQ(*resolved, *c.expected) << label;
    } else {
      ASSERT_FALSE(resolved.has_value()) << label;
      EXPECT_EQ(resolved.error().message(), "invalid transcription delay ms=" + std::to_string(c.error_value) +
                                                "; expected multiples of 80 in [80..1200], or 2400")
          << label;
    }
  }
}

TEST(PromptTokenSequence, BosThenPads) {
  struct Case {
    PromptTokenCounts counts;
    std::size_t length;
  };
  // The length is one BOS plus both counts, so {32, 6} gives 1 + 32 + 6 = 39, and {0, 0} still
  // leaves the BOS alone.
  const Case cases[] = {{{32, 6}, 39}, {{0, 0}, 1}, {{0, 6}, 7}, {{32, 0}, 33}};
  for (const auto& c : cases) {
    const auto ids = build_prompt_token_sequence(c.counts, 1, 32);
    // Must be fatal, since front() on an empty vector is undefined.
    ASSERT_EQ(ids.size(), c.length);
    EXPECT_EQ(ids.front(), 1u);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], 32u) << i;
  }
  // The overload with plain counts: 2 + 1 = 3 pads of id 9 after the BOS 7.
  EXPECT_EQ(build_prompt_token_sequence(2, 1, 7, 9), (std::vector<std::uint32_t>{7, 9, 9, 9}));
  // The same id for both is allowed; the first entry is still the BOS.
  EXPECT_EQ(build_prompt_token_sequence(PromptTokenCounts{1, 0}, 5, 5), (std::vector<std::uint32_t>{5, 5}));

  // Sizes whose total does not fit in 64 bits must throw instead of wrapping to a short sequence.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(build_prompt_token_sequence(PromptTokenCounts{max, 0}, 1, 2), std::bad_alloc);
  // The two counts add up to exactly max without overflowing; it is the extra one for the BOS that
  // would wrap the total to 0. Checking only the sum of the counts would miss this.
  EXPECT_THROW(build_prompt_token_sequence(PromptTokenCounts{max / 2, max / 2 + 1}, 1, 2), std::bad_alloc);
  EXPECT_THROW(build_prompt_token_sequence(PromptTokenCounts{0, max}, 1, 2), std::bad_alloc);
}

}  // namespace
