// UTF-8 validation and trimming decide whether an environment value is text and what a switch
// sees after its surrounding blanks are gone.

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using parly::common::is_valid_utf8;
using parly::common::trim_whitespace;

TEST(Utf8, Validates) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x8e\x99", true},
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {std::string("a\0b", 3), true},   // NUL is a valid code point
      {"\xe9", false},                  // Latin-1 byte
      {"\xc3", false},                  // truncated
      {"\xe2\x82", false},              // truncated
      {"\x80", false},                  // lone continuation
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong
      {"\xf0\x80\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"ok\xc3\xa9\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" yes ", "yes"},
      {"\t\n\r\v\fon\n", "on"},
      {"\xc2\xa0"
       "1\xe3\x80\x80",
       "1"},                               // NBSP, ideographic space
      {"\xe2\x80\x83x\xe2\x80\xa8", "x"},  // em space, line separator
      {"\xc2\x85"
       "a b\xe2\x80\xaf",
       "a b"},                             // NEL, narrow NBSP
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {" \xff ", "\xff"},                  // malformed bytes are kept
      {"x\xa0", "x\xa0"},                  // a lone continuation byte is not NBSP
      {" caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(trim_whitespace(c.in)), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
