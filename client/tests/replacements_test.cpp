// The dictation rules: one table of configurations with the texts they turn into others, each
// compilation error once, and the pattern cap.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "replacements/post_processor.h"

namespace {

using replacements::DictationPostProcessor;

// Feeds small TOML configurations to the dictation post-processor and compares the text or the
// error that comes back. The helper parses a configuration and builds a processor through
// from_config; if that fails it records a test failure and returns an empty processor, so the
// caller goes on without reading a missing value. The error table calls from_config directly,
// because there a failed build is the expected result. Two tests look below apply at the compiled
// matchers, for unchanged text and for the pattern cap.
DictationPostProcessor compile(const std::string& toml_text) {
  const toml::table root = toml::parse(toml_text);
  auto processor = DictationPostProcessor::from_config(root);
  EXPECT_TRUE(processor.has_value()) << processor.error().chain();
  return processor ? std::move(*processor) : DictationPostProcessor{};
}

struct RuleCase {
  std::string config;
  std::vector<std::pair<std::string, std::string>> texts;  // input, expected output
};

TEST(DictationRules, ApplyTable) {
  // Matching ignores case, respects word ends and lets punctuation or nothing stand where a
  // pattern has a space: "b r b" finds "B.R.B." and "k k" finds "kk", while "cat" leaves
  // "concatenate" and "cats" alone. The longer pattern wins in either rule order, but "new yorker"
  // has no whole word "york", so "new" alone matches and gives "N yorker". Where two aliases come
  // down to the same pattern, as "clash" and "c-lash" do, the first rule keeps it.
  const std::vector<RuleCase> cases = {
      {R"([dictation]
replacements = [{ term = "GitHub", aliases = ["git hub"] }])",
       {{"use git hub.", "use GitHub."},
        {"use Git-Hub.", "use GitHub."},
        {"githubs", "githubs"},
        {"GITHUB rocks", "GitHub rocks"}}},
      {R"(dictation.replacements = ["iOS"])", {{"ios", "iOS"}, {"IOS and ios", "iOS and iOS"}}},
      {R"(dictation.replacements = [{ term = "newline", aliases = ["new line", "dont"] }])",
       {{"a newline b", "a newline b"},
        {"a new-line b", "a newline b"},
        {"New Line", "newline"},
        {"I don't know", "I newline know"}}},
      {R"(dictation.replacements = [{ term = "kitty", aliases = ["cat"] }])",
       {{"concatenate", "concatenate"}, {"cat, concatenate", "kitty, concatenate"}, {"cats", "cats"}}},
      {R"(dictation.replacements = [{ term = "N", aliases = ["new"] }, { term = "NY", aliases = ["new york"] }])",
       {{"new york city", "NY city"}, {"new yorker", "N yorker"}}},
      {R"(dictation.replacements = [{ term = "NYC", aliases = ["new york city"] }, { term = "N", aliases = ["new"] }])",
       {{"new york", "N york"}, {"new york city!", "NYC!"}}},
      {R"(dictation.replacements = [{ term = "7", aliases = ["seven", "a"] }, "I"])", {{"seven a I 7", "7 a I 7"}}},
      {R"(dictation.replacements = [{ term = "First", aliases = ["clash"] }, { term = "Second", aliases = ["c-lash"] }])",
       {{"clash", "First"}}},
      {R"([dictation]
replacements = [{ term = "GitHub", aliases = ["git hub"] }]
expansions = [{ trigger = "github", text = "https://github.com" }])",
       {{"open git hub now", "open https://github.com now"}}},
      {R"(dictation.expansions = [{ trigger = "sig", text = "   " }, { from = ["brb", "b r b"], to = "be right back" }])",
       {{"sig brb", "sig be right back"}, {"B.R.B.", "be right back."}}},
      {R"(dictation.expansions = [{ text = "ok", triggers = ["okay"], aliases = ["o k"], trigger = 5, from = "k k" }])",
       {{"okay o-k kk", "ok ok ok"}}},
      {R"(dictation.replacements = ["Straße", { term = "Ölçek", aliases = ["ÖLÇEK test"] }])",
       {{"STRASSE strasse straße STRAẞE", "STRASSE strasse Straße Straße"}, {"ölçek TEST", "Ölçek"}}},
      {R"(dictation.replacements = ["İstanbul"])", {{"İSTANBUL", "İstanbul"}, {"istanbul", "istanbul"}}},
      {R"(dictation.replacements = ["x2", "abc"])", {{"", ""}, {"?!, ...", "?!, ..."}, {"X2 ABC", "x2 abc"}}},
      {R"(dictation = "not a table")", {{"anything", "anything"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const DictationPostProcessor processor = compile(c.config);
    // apply runs the replacements first and the expansions on their result: "git hub" becomes
    // "GitHub", and that fires the "github" trigger. An expansion with blank text is dropped
    // without an error, which is why "sig" comes out unchanged.
    for (const auto& [input, expected] : c.texts) EXPECT_EQ(processor.apply(input), expected) << input;
  }
}

TEST(DictationRules, UnchangedTextMakesNoCopy) {
  const DictationPostProcessor processor = compile(R"(dictation.replacements = ["iOS"])");
  // An empty optional means that the text stands as it is. "..." covers a text without words, and
  // the default-built processor covers a matcher without patterns.
  EXPECT_FALSE(processor.replacements().matcher.apply_cow("nothing here").has_value());
  EXPECT_FALSE(processor.replacements().matcher.apply_cow("...").has_value());
  EXPECT_FALSE(DictationPostProcessor{}.expansions().apply_cow("ios").has_value());
}

TEST(DictationRules, PatternsBeyondFiveHundredAreIgnored) {
  std::string replacements = "dictation.replacements = [";
  std::string expansions = "dictation.expansions = [";
  // One rule past the cap, so the expansions, with a single trigger per rule, lose exactly their
  // last one. TOML allows the comma this leaves after the last array entry.
  for (int k = 1; k <= 501; ++k) {
    // fmt turns doubled braces into single ones, so k = 7 adds { term = "R7", aliases = ["rep7"] }
    // and a comma.
    replacements += fmt::format("{{ term = \"R{0}\", aliases = [\"rep{0}\"] }},", k);
    expansions += fmt::format("{{ text = \"E{0}\", trigger = \"exp{0}\" }},", k);
  }
  // 501 replacement rules give 1002 candidates: the 250th rule's alias is the 500th pattern.
  const DictationPostProcessor processor = compile(replacements + "]\n" + expansions + "]\n");
  EXPECT_EQ(processor.replacements().matcher.pattern_count(), 500u);
  EXPECT_EQ(processor.expansions().pattern_count(), 500u);
  // Rule 251 has lost both its patterns: "rep251" is not replaced and "r251" keeps its small
  // letter. The two lists are capped separately, as "exp500" still expands after the replacements
  // have used up their 500.
  EXPECT_EQ(processor.apply("rep250 rep251 r251 exp500 exp501"), "R250 rep251 r251 E500 exp501");
}

TEST(DictationRules, CompilationErrors) {
  // A wrong type is treated differently by key: trigger = 5 is skipped and ends in the complaint
  // that no trigger was given, while from = 1 is refused for its type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(dictation.replacements = "x")", "dictation.replacements must be an array"},
      {R"(dictation.replacements = [{ aliases = ["a"] }])",
       "dictation.replacements table entries require a term string"},
      {R"(dictation.replacements = [{ term = "T", aliases = "a" }])",
       "dictation replacements aliases must be an array"},
      {R"(dictation.replacements = [{ term = "T", aliases = [1] }])", "dictation replacements aliases must be strings"},
      {R"(dictation.replacements = [3])", "dictation.replacements entries must be strings or tables"},
      {R"(dictation.expansions = { a = 1 })", "dictation.expansions must be an array"},
      {R"(dictation.expansions = ["x"])", "dictation.expansions entries must be tables"},
      {R"(dictation.expansions = [{ text = 42, trigger = "x" }])",
       "dictation.expansions table entries require a text or to string"},
      {R"(dictation.expansions = [{ trigger = "x" }])",
       "dictation.expansions table entries require a text or to string"},
      {R"(dictation.expansions = [{ text = "t", from = 1 }])",
       "dictation expansions from must be a string or array of strings"},
      {R"(dictation.expansions = [{ text = "t", from = ["a", 1] }])",
       "dictation expansions from must be a string or array of strings"},
      {R"(dictation.expansions = [{ text = "t", triggers = "a" }])", "dictation expansions triggers must be an array"},
      {R"(dictation.expansions = [{ text = "t", triggers = [true] }])",
       "dictation expansions triggers must be strings"},
      {R"(dictation.expansions = [{ text = "t", aliases = "a" }])", "dictation expansions aliases must be an array"},
      {R"(dictation.expansions = [{ text = "t", aliases = [1.5] }])", "dictation expansions aliases must be strings"},
      {R"(dictation.expansions = [{ text = "t", trigger = 5 }])",
       "dictation.expansions table entries require a trigger, from, or triggers value"},
      {R"(dictation.expansions = [{ text = "t", triggers = ["  "] }])",
       "dictation.expansions table entries require a trigger, from, or triggers value"},
      // The replacement list compiled, the expansion list did not: nothing is built.
      {R"([dictation]
replacements = ["iOS"]
expansions = [3])",
       "dictation.expansions entries must be tables"},
  };
  for (const auto& [config, message] : cases) {
    SCOPED_TRACE(config);
    const auto processor = DictationPostProcessor::from_config(toml::parse(config));
    // This must be an ASSERT, since error() may be read only when there is no value. It ends the
    // whole table at the first configuration that compiles.
    ASSERT_FALSE(processor.has_value());
    EXPECT_EQ(processor.error().chain(), message);
  }
}

}  // namespace
