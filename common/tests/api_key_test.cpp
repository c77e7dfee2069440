// The one key rule: trimmed of ASCII white space, visible ASCII inside, refusals that never echo
// the key.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/api_key.h"

namespace {

using parly::common::ApiKey;

// Runs setting texts through ApiKey and compares the key read, or the refusal's whole chain, with
// a table. The two refusal texts are spelled out here, so a change of wording in the code under
// test fails these tests.
constexpr const char* kBlank = "the API key is empty or blank; give a key of visible ASCII characters";
constexpr const char* kNotAscii =
    "the API key holds characters other than visible ASCII, which no client can send in a header";

TEST(ApiKey, OneRuleForEverySetting) {
  struct Case {
    std::string text;
    // None together with a null error means the text was accepted as no key set, which differs
    // from a refusal.
    std::optional<std::string> key;  // the key read, or none
    const char* error;               // the refusal, when refused
  };
  // The literal with \x7f is split in two because a hex escape takes in every hex digit after it,
  // and the c of "cret" is one.
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"secret", "secret", nullptr},
      {"  secret  ", "secret", nullptr},
      {"\tsecret\r\n", "secret", nullptr},
      {"se cret", "se cret", nullptr},
      {" ", std::nullopt, kBlank},
      {"\n\t ", std::nullopt, kBlank},
      {"caf\xc3\xa9", std::nullopt, kNotAscii},
      {"se\tcret", std::nullopt, kNotAscii},
      {"se\x7f"
       "cret",
       std::nullopt, kNotAscii},
      // Unicode white space is not trimmed: it is not ASCII.
      {"\xc2\xa0secret", std::nullopt, kNotAscii},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = ApiKey::from_setting(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().chain(), c.error);
      // The tail shared by the "secret" rows, which neither refusal text contains.
      EXPECT_EQ(read.error().chain().find("cret"), std::string::npos) << "the refusal never holds the key";
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    EXPECT_EQ(read->has_value(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ((*read)->text(), *c.key);
      EXPECT_EQ((*read)->bearer(), "Bearer " + *c.key);
    }
  }
}

TEST(ApiKey, AKeyThatMustBeThereRefusesTheEmptyText) {
  ASSERT_FALSE(ApiKey::parse("").has_value());
  // The same empty text that from_setting accepts as no key is refused by parse.
  EXPECT_EQ(ApiKey::parse("").error().chain(), kBlank);
  EXPECT_EQ(ApiKey::parse(" k ").value().text(), "k");
  EXPECT_FALSE(ApiKey::from_optional_setting(std::optional<std::string>()).value().has_value());
}

}  // namespace
