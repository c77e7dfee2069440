// A reader of multipart/form-data bodies held whole in memory: the boundary from the request's
// content type, then the parts in order, each one's headers first and its content on request.
// It decides nothing about the parts; the route handler does.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "serve/error.h"

namespace serve::multipart {

// The rejection when the request is not multipart form data with a boundary, and the error text
// of a malformed body.
inline constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kParseError = "Error parsing `multipart/form-data` request";

// The boundary of a "multipart/form-data" content type (type and parameter names without case,
// the value a token or a quoted string); none for any other type or an empty boundary.
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

struct PartHeaders {
  std::optional<std::string> name;  // from Content-Disposition
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

class Reader {
 public:
  // `body` must outlive the reader and every view it hands out.
  Reader(std::string_view body, std::string boundary);

  // The next part's headers (skipping the content of a part that was not read), or none after
  // the closing delimiter; kParseError when the body does not go on as multipart data should.
  std::expected<std::optional<PartHeaders>, Error> next_part();

  // The content of the part whose headers came last; kParseError when it never ends in a
  // delimiter (a truncated body).
  std::expected<std::string_view, Error> read_content();

 private:
  // Finds the end of the current part's content and moves past its delimiter.
  std::expected<std::string_view, Error> finish_part();

  std::string_view body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t position_ = 0;
  bool started_ = false;
  bool in_part_ = false;
  bool finished_ = false;
};

}  // namespace serve::multipart
