// The multipart reader over bodies built by hand: boundaries from content types, parts with their
// names, file names and types, skipped parts, and bodies that end too early or break the form.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/multipart.h"

namespace {

namespace mp = serve::multipart;

// Type and parameter names match in any case, spaces around names and values are dropped, and a
// quoted value may hold a semicolon. An empty boundary, quoted or not, counts as none, and so does
// any type but multipart/form-data, even multipart/mixed with a good boundary.
TEST(MultipartBoundary, FromContentType) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"Multipart/Form-Data;BOUNDARY=\"quoted; with semicolon\"", "quoted; with semicolon"},
      {"multipart/form-data; charset=utf-8; boundary=----x", "----x"},
      {"  multipart/form-data ; boundary = spaced ", "spaced"},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mp::boundary_from_content_type(c.content_type), c.boundary) << c.content_type;
}

// Reads every part, taking the content of each (or skipping those listed).
struct ReadPart {
  // Stays empty for a part without a Content-Disposition header; such a part is still returned,
  // not rejected.
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  // An empty string is a different result: the part was read and held no bytes.
  std::optional<std::string> content;  // none when skipped
};

// Drives the reader as a server would: ask for a part, then read or ignore its content. The error
// text starts with the step that failed, "next" or "read", and the parts gathered up to then are
// dropped.
std::expected<std::vector<ReadPart>, std::string> read_all(std::string_view body, const std::string& boundary,
                                                           const std::vector<std::string>& skip = {}) {
  mp::Reader reader(body, boundary);
  std::vector<ReadPart> parts;
  for (;;) {
    auto next = reader.next_part();
    if (!next) return std::unexpected("next: " + next.error().message());
    // The result has two layers: an error means a malformed body, while a success without a part
    // means the closing delimiter was reached.
    if (!next->has_value()) return parts;
    ReadPart part{(*next)->name, (*next)->file_name, (*next)->content_type, std::nullopt};
    // A part without a name cannot match the skip list, so its content is read. For a listed part
    // nothing is called here, and the next next_part has to get past the unread bytes itself.
    if (!part.name || std::find(skip.begin(), skip.end(), *part.name) == skip.end()) {
      auto content = reader.read_content();
      if (!content) return std::unexpected("read: " + content.error().message());
      // Builds a string of its own, so the returned parts do not depend on the reader, which ends
      // with this function.
      part.content = std::string(*content);
    }
    parts.push_back(std::move(part));
  }
}

TEST(MultipartReader, PartsInOrder) {
  // The line break before a delimiter belongs to the delimiter, not to the content. Spaces after a
  // delimiter and a lower-case header name are both accepted.
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n"
      "\r\n"
      "voxtral\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
      "Content-Type: audio/wav\r\n"
      "\r\n"
      "RIFF\r\n--XY not a delimiter\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "X-Other: no disposition\r\n"
      "\r\n"
      "nameless\r\n"
      "--XyZ--\r\n"
      "epilogue";
  const auto parts = read_all(body, "XyZ");
  ASSERT_TRUE(parts.has_value()) << parts.error();
  // Neither the preamble nor the epilogue counts as a part.
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "model");
  EXPECT_EQ((*parts)[0].content, "voxtral");
  EXPECT_EQ((*parts)[0].file_name, std::nullopt);
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].file_name, "a \"b\".wav");
  EXPECT_EQ((*parts)[1].content_type, "audio/wav");
  // "--XY" differs from "--XyZ" at its second letter, so it stays content together with the line
  // break before it; only the last line break is cut off.
  EXPECT_EQ((*parts)[1].content, "RIFF\r\n--XY not a delimiter");
  EXPECT_EQ((*parts)[2].name, "empty");
  EXPECT_EQ((*parts)[2].content, "");
  EXPECT_EQ((*parts)[3].name, std::nullopt);
  EXPECT_EQ((*parts)[3].content, "nameless");
}

TEST(MultipartReader, UnreadPartsAreSkipped) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\nlong content\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"keep\"\r\n\r\nkept\r\n--b--";
  // The closing "--b--" has no line break after it and still ends the body properly.
  const auto parts = read_all(body, "b", {"skip"});
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].content, std::nullopt);
  EXPECT_EQ((*parts)[1].content, "kept");
}

TEST(MultipartReader, MalformedBodies) {
  const std::string part = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // which step fails
  };
  // A cut inside the content fails in "read"; a cut or a bad line in headers or delimiters fails
  // in "next". In the last row "x" is read without error, because "--b" ends it, and the failure
  // comes one call later, when neither a line end nor "--" follows.
  const Case cases[] = {
      {"no delimiter at all", "just bytes", "next"},
      {"empty body", "", "next"},
      {"content never ends", "--b\r\n" + part + "truncated upload", "read"},
      {"headers never end", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n", "next"},
      {"header line without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--", "next"},
      {"delimiter followed by junk", "--b junk\r\n" + part + "x\r\n--b--", "next"},
      {"body ends after a delimiter", "--b\r\n" + part + "x\r\n--b", "next"},
  };
  for (const auto& c : cases) {
    const auto parts = read_all(c.body, "b");
    ASSERT_FALSE(parts.has_value()) << c.what;
    EXPECT_EQ(parts.error(), c.error + ": " + std::string(mp::kParseError)) << c.what;
  }
}

// A closing delimiter alone is a valid body with no parts, unlike the empty body above, which is
// an error.
TEST(MultipartReader, ClosingDelimiterRightAway) {
  const auto parts = read_all("--b--\r\n", "b");
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_TRUE(parts->empty());
}

}  // namespace
