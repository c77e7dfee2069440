// The switch table: its documented list is the table itself, every name appears once per reader,
// and the boolean rules read values as the switches always have.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "common/switch_table.h"

namespace {

using parly::common::SwitchRule;

// Returns the text between the two markers. The begin marker includes its newline, so the result
// starts on the line after it and keeps the newline before the end marker.
std::string documented_rows() {
  std::ifstream in(std::string(PARLY_SOURCE_DIR) + "/docs/switches.md");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const std::string begin = "<!-- switch table begin -->\n";
  const std::string end = "<!-- switch table end -->";
  const auto from = text.find(begin);
  const auto to = text.find(end);
  // A page that cannot be opened reads as empty text and also ends here, so the caller sees a
  // difference from the table rather than a crash.
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  // With the 28-character begin marker at 100 and the end marker at 500, this takes 372 characters
  // from 128.
  return text.substr(from + begin.size(), to - from - begin.size());
}

// The comparison is exact, so a change in spacing or row order in the page counts as a difference
// too.
TEST(SwitchTable, DocumentationListsExactlyTheTable) {
  EXPECT_EQ(documented_rows(), parly::common::switch_table_markdown())
      << "docs/switches.md must list the switch table as switch_table_markdown() renders it";
}

// Every PARLY_* name the programs' sources spell out (a variable they read, or set for a program
// they run) is on the page, in or after the table. Test code and test support are left out.
TEST(SwitchTable, EveryVariableNamedInTheSourcesIsDocumented) {
  namespace fs = std::filesystem;
  std::ifstream doc(std::string(PARLY_SOURCE_DIR) + "/docs/switches.md");
  std::stringstream page;
  page << doc.rdbuf();
  const std::string text = page.str();
  // Stops at once when the page is missing; otherwise every name in the sources would be reported
  // as undocumented.
  ASSERT_FALSE(text.empty());
  const std::set<std::string> left_out{"tests", "engine_tests", "testing", "fuzz", "benchmarks"};
  const std::set<std::string> extensions{".cpp", ".h", ".c", ".cc", ".in"};
  // A quoted name, or one that starts an environment entry ("PARLY_EVENT=..."); a prefix ending in
  // "_" is no name.
  const std::regex quoted("\"(PARLY_[A-Z0-9_]*[A-Z0-9])[\"=]");
  // Holds name and file together, so a name used many times in one file is listed once, but each
  // file that uses it is shown.
  std::set<std::string> missing;
  std::size_t names = 0;
  for (const char* top : {"common", "server", "client", "apps", "engine", "tools"}) {
    const fs::path dir = fs::path(PARLY_SOURCE_DIR) / top;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && left_out.contains(it->path().filename().string())) {
        // Must come before the loop's increment, which would otherwise step into the folder. The
        // match is on the folder's own name, at any depth.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !extensions.contains(it->path().extension().string())) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream source;
      source << in.rdbuf();
      const std::string code = source.str();
      for (auto m = std::sregex_iterator(code.begin(), code.end(), quoted); m != std::sregex_iterator(); ++m) {
        ++names;
        // Group 1 is the bare name: `"PARLY_EVENT=` gives PARLY_EVENT, without the quote or the
        // equals sign.
        const std::string name = (*m)[1];
        // The backticks keep a short name from being found inside a longer one: PARLY_LIVE is not
        // documented by `PARLY_LIVE_METRICS`.
        if (text.find("`" + name + "`") == std::string::npos) {
          missing.insert(name + " (" + fs::relative(it->path(), PARLY_SOURCE_DIR).string() + ")");
        }
      }
    }
  }
  // Counts every occurrence, not distinct names. Without this floor, a scan that matched nothing
  // would leave `missing` empty and pass.
  EXPECT_GT(names, 100u) << "the scan found almost no names; are the folders still there?";
  std::string list;
  for (const auto& name : missing) list += "\n  " + name;
  EXPECT_TRUE(missing.empty()) << "docs/switches.md lacks:" << list;
}

TEST(SwitchTable, OneEntryPerNameAndReaderWithAFlagDefault) {
  // The key is the pair, so one name may have an entry for each program that reads it, but not two
  // for the same reader.
  std::set<std::pair<std::string_view, parly::common::SwitchReader>> seen;
  for (const auto& spec : parly::common::switch_table()) {
    EXPECT_TRUE(spec.name.starts_with("PARLY_")) << spec.name;
    EXPECT_TRUE(seen.emplace(spec.name, spec.reader).second) << spec.name << " is listed twice";
    EXPECT_FALSE(spec.description.empty()) << spec.name;
    if (spec.type == parly::common::SwitchType::Flag) {
      EXPECT_TRUE(spec.default_value == "on" || spec.default_value == "off") << spec.name;
    }
  }
  // The lookup runs at compile time, so a different rule for this switch stops the build.
  static_assert(parly::common::switch_spec("PARLY_LIVE_METRICS", parly::common::SwitchReader::Server).rule ==
                SwitchRule::SwitchWord);
}

// The rules differ in how they treat a word they don't know: the TrueWord and ExactlyOne rules
// answer false, the SwitchWord rules give no value. Of these rows, only SwitchWord drops the
// blanks around a word; `" 1"` is false under TrueWord.
TEST(SwitchTable, FlagRules) {
  struct Case {
    SwitchRule rule;
    std::string text;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {SwitchRule::TrueWord, "TRUE", true},
      {SwitchRule::TrueWord, " 1", false},
      {SwitchRule::TrueWord, "off", false},
      {SwitchRule::TrueWordExact, "yes", true},
      {SwitchRule::TrueWordExact, "Yes", false},
      {SwitchRule::SwitchWord, " On ", true},
      {SwitchRule::SwitchWord, "No", false},
      {SwitchRule::SwitchWord, "maybe", std::nullopt},
      {SwitchRule::SwitchWord, "", std::nullopt},
      {SwitchRule::SwitchWordExact, "on", true},
      {SwitchRule::SwitchWordExact, "OFF", std::nullopt},
      {SwitchRule::SwitchWordExact, "0", false},
      {SwitchRule::ExactlyOne, "1", true},
      {SwitchRule::ExactlyOne, "true", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parly::common::flag_word(c.rule, c.text), c.value)
        << parly::common::to_string(c.rule) << " '" << c.text << "'";
  }
  const auto& first_delta =
      parly::common::switch_spec("PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT", parly::common::SwitchReader::Server);
  // This switch is on by default, so an absent, malformed or unknown value gives true. The last
  // check, `" off"`, shows that a real word still overrides the default.
  EXPECT_TRUE(parly::common::flag_value(first_delta, std::nullopt));
  EXPECT_TRUE(parly::common::flag_value(first_delta, std::string("\xff")));  // not text: default
  EXPECT_TRUE(parly::common::flag_value(first_delta, std::string("maybe")));
  EXPECT_FALSE(parly::common::flag_value(first_delta, std::string(" off")));
}

}  // namespace
