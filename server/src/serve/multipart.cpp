// Multipart form data over a body in memory: delimiter lines, part headers and the parameters of
// Content-Type and Content-Disposition (tokens or quoted strings with backslash escapes).
#include "serve/multipart.h"

#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/try.h"

namespace serve::multipart {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

using parly::common::ascii_iequals;

// Optional white space of HTTP header values.
bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// The result is a view into the same characters, so it lives no longer than the text passed in.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

// `; name=value; name="quoted \" value"` after a header's first word. A parameter without "="
// is kept with an empty value; an unterminated quoted string runs to the end.
Params parse_params(std::string_view text) {
  Params params;
  std::size_t i = 0;
  // Each round reads one parameter: separators, a name up to "=" or ";", then the value if "="
  // follows. For `name="a"; filename=b.txt` it yields ("name", "a") and ("filename", "b.txt").
  while (i < text.size()) {
    while (i < text.size() && (is_space_or_tab(text[i]) || text[i] == ';')) ++i;
    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    std::string name(trim(text.substr(name_start, i - name_start)));
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && is_space_or_tab(text[i])) ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') {
          // A backslash is dropped and the character after it taken as it is, so `a\"b` becomes
          // `a"b` and the escaped quote does not end the string. A backslash that is the very last
          // character has nothing to escape and is kept.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          value += text[i++];
        }
        if (i < text.size()) ++i;  // the closing quote
        while (i < text.size() && text[i] != ';') ++i;
      } else {
        const std::size_t value_start = i;
        while (i < text.size() && text[i] != ';') ++i;
        value = std::string(trim(text.substr(value_start, i - value_start)));
      }
    }
    // An empty name, as left by a trailing ";" or by "=x", adds nothing, but the scan has still
    // moved past its text.
    if (!name.empty()) params.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

std::optional<std::string> param(const Params& params, std::string_view name) {
  // With a repeated parameter the first one wins.
  for (const auto& [key, value] : params) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::unexpected<Error> parse_error() {
  return std::unexpected(Error(std::string(kParseError), parly::common::ErrorKind::invalid_input));
}

}  // namespace

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  const std::string_view media = trim(content_type.substr(0, semicolon));
  // Without a ";" the whole text is the media type and there can be no boundary; the test also has
  // to come before semicolon + 1 is used below.
  if (!ascii_iequals(media, "multipart/form-data") || semicolon == std::string_view::npos) return std::nullopt;
  auto boundary = param(parse_params(content_type.substr(semicolon + 1)), "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

// The line break before a delimiter belongs to the delimiter, so it is searched for as part of it
// and never ends up in a part's content.
Reader::Reader(std::string_view body, std::string boundary) : body_(body), delimiter_("\r\n--" + boundary) {}

std::expected<std::string_view, Error> Reader::finish_part() {
  // With "abc\r\n--X" at position_ and boundary X, the content is "abc" and position_ ends just
  // after the X, where next_part expects the closing "--" or a line end. On failure neither
  // position_ nor in_part_ changes, so another call fails the same way.
  const auto found = body_.find(delimiter_, position_);
  if (found == std::string_view::npos) return parse_error();
  const std::string_view content = body_.substr(position_, found - position_);
  position_ = found + delimiter_.size();
  in_part_ = false;
  return content;
}

std::expected<std::optional<PartHeaders>, Error> Reader::next_part() {
  if (finished_) return std::nullopt;
  // The caller did not read the last part; its content must be passed over first, because
  // position_ still stands at its start.
  if (in_part_) {
    PARLY_TRY_VOID(finish_part());
  }
  if (!started_) {
    // The first delimiter may open the body or follow a preamble line.
    const std::string_view opening = std::string_view(delimiter_).substr(2);
    // A body that opens with the delimiter has no line break in front of it, so the leading "\r\n"
    // is left out of this comparison.
    if (body_.starts_with(opening)) {
      position_ = opening.size();
    } else {
      const auto found = body_.find(delimiter_);
      if (found == std::string_view::npos) return parse_error();
      position_ = found + delimiter_.size();
    }
    started_ = true;
  }
  // After a delimiter: "--" closes the body, otherwise optional padding and a line end.
  const std::string_view rest = body_.substr(position_);
  // Once finished_ is set, later calls return none again, and whatever follows the closing
  // delimiter is not looked at.
  if (rest.starts_with("--")) {
    finished_ = true;
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < rest.size() && is_space_or_tab(rest[i])) ++i;
  // This also rejects a line that merely begins with the boundary: with boundary X, "--Xabc"
  // leaves "abc" here, which is no line end.
  if (!rest.substr(i).starts_with("\r\n")) return parse_error();
  position_ += i + 2;

  PartHeaders headers;
  for (;;) {
    const auto line_end = body_.find("\r\n", position_);
    if (line_end == std::string_view::npos) return parse_error();
    const std::string_view line = body_.substr(position_, line_end - position_);
    position_ = line_end + 2;
    // The blank line ends the headers, and position_ is then at the first content byte. A part may
    // have no header lines at all; its PartHeaders are then empty.
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A header line needs a colon with something before it; one bad line fails the whole call.
    if (colon == std::string_view::npos || colon == 0) return parse_error();
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    // The word before the first ";" is not checked. If the header is repeated, the later one
    // replaces both name and file name, even with none. Headers of other names are ignored.
    if (ascii_iequals(name, "content-disposition")) {
      const auto semicolon = value.find(';');
      const Params params = semicolon == std::string_view::npos ? Params{} : parse_params(value.substr(semicolon + 1));
      headers.name = param(params, "name");
      headers.file_name = param(params, "filename");
    } else if (ascii_iequals(name, "content-type")) {
      headers.content_type = std::string(value);
    }
  }
  in_part_ = true;
  return headers;
}

std::expected<std::string_view, Error> Reader::read_content() {
  // finish_part clears in_part_, so a part's content can be read once; a second call, or one
  // before next_part, gives the parse error. The returned view points into the body and copies
  // nothing.
  if (!in_part_) return parse_error();
  return finish_part();
}

}  // namespace serve::multipart
