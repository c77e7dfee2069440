// Transcript stabilisation, strict base64 and the session's switch readers: tables of cases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/session/base64.h"
#include "serve/session/stabilise.h"
#include "serve/session/switches.h"
#include "test_support.h"

namespace {

using namespace serve::session;

// The last word may still be growing, so it goes, along with the whitespace before it: "two words
// " becomes "two", since a trailing blank does not make the word finished. Text that ends in
// punctuation, as "done;" or "is it?", stays whole.
TEST(SessionText, TrimTrailingPartialWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"word", ""},
      {"two words ", "two"},
      {"done;", "done;"},
      {"", ""},
      {" \t ", ""},
      {"hello, world", "hello,"},
      {"is it?", "is it?"},
      {"one  two   thr", "one  two"},
      {"hello\xC2\xA0wor", "hello"},           // no-break space separates words
      {"see you\xE3\x80\x80tomo", "see you"},  // ideographic space too
      {"caf\xC3\xA9 au lai", "caf\xC3\xA9 au"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(trim_trailing_partial_word(input), expected) << input;
  }
}

// Comparing bytes alone would stop between the two bytes of a character: é is C3 A9 and è is C3
// A8, so the prefix has to be cut back to "caf". The two emoji share three of their four bytes and
// leave an empty prefix.
TEST(SessionText, LongestCommonPrefixNeverSplitsACharacter) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"caf\xC3\xA9", "caf\xC3\xA8", "caf"},  // é and è share their first byte
      {"hello world", "hello there", "hello "},       {"", "abc", ""}, {"same", "same", "same"},
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x81x", ""},
  };
  for (const auto& [a, b, expected] : cases) {
    EXPECT_EQ(longest_common_prefix(a, b), expected) << a << " | " << b;
    EXPECT_EQ(longest_common_prefix(b, a), expected);
  }
}

// The two checks are not opposites: "abc" and "hi yo" are usable and weak at once. Usable asks
// little, but "ab" is too short, "-abc" opens with a dash and "a b c" has no word of two letters.
TEST(SessionText, UsableAndWeakShapes) {
  struct Case {
    std::string text;
    bool usable;
    bool weak;
  };
  // The literal for "über alles" is cut in two because a hex escape takes in as many hex digits as
  // follow, and b and e are hex digits.
  const std::vector<Case> cases = {
      {"", false, true},
      {"ab", false, true},
      {"abc", true, true},
      {"-abc", false, true},
      {"a b c", false, true},  // three letters but no word of two
      {"hello there", true, false},
      {"hi yo", true, true},    // four alphanumerics
      {"hello x", true, true},  // only one word of two or more
      {" \xC3\xBC"
       "ber alles ",
       true, false},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", true, true},  // full-width digits are numeric
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initial_partial_snapshot_looks_usable(c.text), c.usable) << c.text;
    EXPECT_EQ(partial_proposal_is_weak(c.text), c.weak) << c.text;
  }
}

// A step sees the newest decode (candidate), the one before it and the text already shown
// (snapshot). In the first row "jumps" may still change, so the proposal ends at "The quick brown
// fox"; taking off the shown "The quick brown" leaves the delta " fox".
TEST(SessionText, PartialStepTable) {
  struct Case {
    const char* name;
    std::string snapshot, previous, candidate;
    bool batch, relaxed;
    std::string proposal, delta, snapshot_after;
    bool restart;
  };
  // With nothing shown yet, strict mode wants two words in common with the last decode: "hello"
  // alone shows nothing, "hello there" goes out once repeated and "friend" is held back. A full
  // stop at the end lifts the wait. When a decode contradicts the snapshot, live keeps the shown
  // text and sends an empty delta, while batch sends the new text whole. In both restart rows the
  // decodes part after "one two three ", and the word before the split is dropped too, which
  // leaves batch with "one two".
  const std::vector<Case> cases = {
      {"extends agreed text", "The quick brown", "The quick brown fox ju", "The quick brown fox jumps", false, false,
       "The quick brown fox", " fox", "The quick brown fox", false},
      {"sentence end shows at once", "", "", "hello world.", false, false, "hello world.", "hello world.",
       "hello world.", false},
      {"first decode waits", "", "", "hello wor", false, false, "", "", "", false},
      {"one agreed word, strict", "", "hello", "hello there friend", false, false, "", "", "", false},
      {"one agreed word, relaxed", "", "hello", "hello there friend", false, true, "hello there", "hello there",
       "hello there", false},
      {"two agreed words", "", "hello there", "hello there friend", false, false, "hello there", "hello there",
       "hello there", false},
      {"relaxed first decode", "", "", "good morning every", false, true, "good morning every", "good morning every",
       "good morning every", false},
      {"weak regression keeps snapshot", "We will meet tomorrow at noon", "We will meet tomorrow at", "They", false,
       false, "We will meet tomorrow at noon", "", "We will meet tomorrow at noon", false},
      {"live never loses text", "I think so", "I thought so we", "I thought so we can", false, false, "I think so", "",
       "I think so", false},
      {"batch sends the rewrite whole", "I think so", "I thought so we", "I thought so we can", true, false,
       "I thought so we", "I thought so we", "I thought so we", false},
      {"batch restart", "one two three four five six seven eight nine ten", "one two three and more",
       "one two three but different", true, false, "one two", "one two", "one two", true},
      {"live restart keeps the snapshot", "one two three four five six seven eight nine ten", "one two three and more",
       "one two three but different", false, false, "one two three four five six seven eight nine ten", "",
       "one two three four five six seven eight nine ten", true},
      {"empty candidate keeps snapshot", "keep this", "keep this", "", false, false, "keep this", "", "keep this",
       false},
  };
  for (const auto& c : cases) {
    const auto result = partial_step({.candidate = c.candidate,
                                      .stable_snapshot = c.snapshot,
                                      .previous_candidate = c.previous,
                                      .batch = c.batch,
                                      .relaxed = c.relaxed});
    EXPECT_EQ(result.proposal, c.proposal) << c.name;
    EXPECT_EQ(result.delta, c.delta) << c.name;
    EXPECT_EQ(result.snapshot_after, c.snapshot_after) << c.name;
    EXPECT_EQ(result.restart, c.restart) << c.name;
  }
}

// A blank decode must not wipe the remembered candidate, or the next decode would have nothing to
// agree with and would wait as a first decode does.
TEST(SessionText, PartialStepPreviousCandidateFollowsNonBlankText) {
  auto result = partial_step({.candidate = "  ", .stable_snapshot = "", .previous_candidate = "kept"});
  EXPECT_EQ(result.previous_candidate_after, "kept");
  EXPECT_FALSE(result.sets_live_delta_seen);
  result = partial_step({.candidate = "new text here", .stable_snapshot = "", .previous_candidate = "kept"});
  EXPECT_EQ(result.previous_candidate_after, "new text here");
}

TEST(SessionText, RelaxedStartOnlyBeforeAnythingIsShown) {
  // The blanks around yes test that the value is trimmed. With the switch on, either flag or a
  // non-blank shown text turns the relaxed start off; " " still counts as nothing shown.
  serve_test::ScopedEnv on("PARLY_RELAXED_INITIAL_LIVE_PARTIAL", " yes ");
  EXPECT_TRUE(relaxed_initial_live_partial(false, false, " "));
  EXPECT_FALSE(relaxed_initial_live_partial(true, false, ""));
  EXPECT_FALSE(relaxed_initial_live_partial(false, true, ""));
  EXPECT_FALSE(relaxed_initial_live_partial(false, false, "shown"));
}

// In live mode without recompute, shown words stay as they were shown and the final decode may add
// to them: "we kneed more water" against the shown "we need more" gives "we need more water".
// Without a decode the result falls back to the snapshot, then to the previous candidate if the
// snapshot is blank. Batch takes the decode as it is, even when empty.
TEST(SessionText, FinalTranscriptTable) {
  struct Case {
    const char* name;
    std::string candidate, snapshot, previous;
    std::optional<std::string> released;
    bool batch, recompute;
    std::string expected;
  };
  // With recompute, text after the released part may change: "see you" is kept while "tomorrow"
  // becomes "to more". Without it, "see you to" does not grow into "see you tomorrow", because
  // that would alter a word already shown.
  const std::vector<Case> cases = {
      {"batch takes the decode", "", "shown", "prev", std::nullopt, true, false, ""},
      {"live without decode keeps snapshot", "", "see you", "see you to", std::nullopt, false, false, "see you"},
      {"live without decode or snapshot", "", " ", "see you to", std::nullopt, false, false, "see you to"},
      {"nothing at all", "", "", "", std::nullopt, false, false, ""},
      {"rewrite refused without recompute", "other words", "hello world", "", std::nullopt, false, false,
       "hello world"},
      {"rewrite taken with recompute", "other words", "hello world", "", std::nullopt, false, true, "other words"},
      {"extension taken", "hello world again", "hello world", "", std::nullopt, false, false, "hello world again"},
      {"released tail may be revised", "see you to more", "see you tomorrow", "", std::string("see you"), false, true,
       "see you to more"},
      {"a released word spelt otherwise stays", "see you tomorrow at noon", "see you tomorow", "",
       std::string("see you"), false, false, "see you tomorow at noon"},
      {"the final decode adds the last words", " we need more water today", "we need more", "we need more wa",
       std::nullopt, false, false, "we need more water today"},
      {"a shown word spelt otherwise stays, the new ones follow", "we kneed more water", "we need more", "",
       std::nullopt, false, false, "we need more water"},
      {"a shown word is never split", "see you tomorrow", "see you to", "", std::nullopt, false, false, "see you to"},
      {"nothing shown takes the decode", " hello there", "", "hello", std::nullopt, false, false, " hello there"},
      {"shorter text losing the release", "see", "see you tomorrow", "", std::string("see you"), false, false,
       "see you tomorrow"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> released;
    if (c.released) released = *c.released;
    EXPECT_EQ(final_transcript({.candidate = c.candidate,
                                .stable_snapshot = c.snapshot,
                                .previous_candidate = c.previous,
                                .released_tail_base = released,
                                .batch = c.batch,
                                .live_final_recompute = c.recompute}),
              c.expected)
        << c.name;
  }
}

// With last_word_complete set, the last word is shown with the rest and one agreed word is enough,
// where the strict rule in PartialStepTable wants two. A lone first decode still waits, since
// there is nothing to compare it with. The flag makes no difference to the batch row, and a
// doubled last word as in "we need need" is held back.
TEST(SessionText, ADecodeEndingOnThePadShowsItsLastWord) {
  struct Case {
    const char* name;
    std::string snapshot, previous, candidate;
    bool complete, batch;
    std::string proposal, delta;
  };
  const std::vector<Case> cases = {
      {"the pad completes the last word", "we need", "we need", "we need more", true, false, "we need more", " more"},
      {"without the pad it waits", "we need", "we need", "we need more", false, false, "we need", ""},
      {"one agreed word is enough", "", "we", "we need", true, false, "we need", "we need"},
      {"the first decode still waits for a second", "", "", "we", true, false, "", ""},
      {"a decode that disagrees shows nothing new", "we need", "we need mo", "we kneed more", true, false, "we need",
       ""},
      {"batch decodes keep their rule", "we need", "we need", "we need more", true, true, "we need", ""},
      {"a repeated last word waits", "we need", "we need", "we need need", true, false, "we need", ""},
  };
  for (const auto& c : cases) {
    const auto result = partial_step({.candidate = c.candidate,
                                      .stable_snapshot = c.snapshot,
                                      .previous_candidate = c.previous,
                                      .batch = c.batch,
                                      .last_word_complete = c.complete});
    EXPECT_EQ(result.proposal, c.proposal) << c.name;
    EXPECT_EQ(result.delta, c.delta) << c.name;
  }
}

TEST(SessionText, APadRuleSwitchKeepsTheOldRuleReachable) {
  // Relies on the variable not being switched off in the environment the tests run in. The changed
  // answer below shows that the switch is read at the call and not cached.
  EXPECT_TRUE(pad_ends_word());
  serve_test::ScopedEnv off("PARLY_LIVE_PAD_ENDS_WORD", "off");
  EXPECT_FALSE(pad_ends_word());
}

// A flush shows the last word at once and does not need the previous decode to agree: "we need mo"
// does not hold back "more water". The candidate's leading blank is left out of the snapshot but
// kept in previous_candidate_after.
TEST(SessionText, AFlushWithTheRightPadShowsEveryWordItAdds) {
  auto result = flush_step(" we need more water", "we need", "we need mo");
  EXPECT_EQ(result.delta, " more water");
  EXPECT_EQ(result.snapshot_after, "we need more water");
  EXPECT_EQ(result.previous_candidate_after, " we need more water");
  result = flush_step(" hello there", "", "");
  EXPECT_EQ(result.delta, "hello there");
  EXPECT_TRUE(result.sets_live_delta_seen);
  result = flush_step("", "kept words", "kept words");
  EXPECT_EQ(result.delta, "");
  EXPECT_EQ(result.snapshot_after, "kept words");
}

TEST(SessionBase64, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;  // nothing: refused
  };
  // Bits the padding leaves over must be zero: in "QR==" the R is 17, binary 010001, whose low
  // four bits belong to no byte. "AAB=" fails for its low two bits. Otherwise several texts would
  // stand for the same bytes. The length must be a multiple of four.
  const std::vector<Case> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"AAA=", std::vector<std::uint8_t>{0, 0}},
      {"AQID", std::vector<std::uint8_t>{1, 2, 3}},
      {"//8=", std::vector<std::uint8_t>{0xff, 0xff}},
      {"+/+/", std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}},
      {"QQ==", std::vector<std::uint8_t>{'A'}},
      {"QR==", std::nullopt},  // stray bits after the last byte
      {"AAB=", std::nullopt},
      {"AAA", std::nullopt},  // padding missing
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // padding inside the text
      {"AA-_", std::nullopt},      // URL-safe alphabet
      {"AA A", std::nullopt},
      {"AAA=\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64_strict(c.text);
    if (c.bytes) {
      // ASSERT ends the test here, since the next line reads the value. The message is built on
      // failure alone, so error() is not called on a decoded result.
      ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded.has_value()) << c.text;
      // EXPECT_FALSE does not stop the test, and calling error() on a result that holds a value is
      // undefined.
      if (!decoded) {
        EXPECT_FALSE(decoded.error().message().empty());
        EXPECT_EQ(decoded.error().kind(), parly::common::ErrorKind::invalid_input);
      }
    }
  }
}

// The readers differ on a value they do not know: env_bool returns the default,
// env_flag_or_default returns false. So "maybe" with default true gives true from the first and
// false from the second, and the empty string does the same.
TEST(SessionSwitches, ReadersTable) {
  constexpr const char* kName = "PARLY_SESSION_TEST_SWITCH";
  struct Case {
    std::optional<std::string> value;
    bool default_value;
    bool env_bool_result;
    bool flag_result;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true, true}, {std::nullopt, false, false, false},
      {"1", false, true, true},         {"TRUE", false, true, true},
      {" on ", false, true, false},  // only env_bool trims
      {"off", true, false, false},      {" No", true, false, false},
      {"", true, true, false},                                       // empty: env_bool keeps its default
      {"maybe", true, true, false},     {"\xff", true, true, true},  // not text: the default for both
  };
  for (const auto& c : cases) {
    serve_test::ScopedEnv env(kName, c.value);
    EXPECT_EQ(env_bool(kName, c.default_value), c.env_bool_result) << c.value.value_or("<unset>");
    EXPECT_EQ(env_flag_or_default(kName, c.default_value), c.flag_result) << c.value.value_or("<unset>");
  }
}

}  // namespace
