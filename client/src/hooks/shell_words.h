// Splitting a hook command into program words by POSIX shell quoting, and nothing more: no
// variables, globbing, pipes or redirections, so a configured command can never turn the
// transcript or anything else into shell code.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hooks {

// Words separated by blanks, tabs and line feeds; single quotes keep everything literally, double
// quotes let a backslash escape only $ ` " \ and a line feed; outside quotes a backslash escapes
// any character, and a backslash before a line feed joins the lines (outside single quotes). A word
// that begins with an unquoted "#" starts a comment that runs to the end of the text. Errors: an
// unterminated quote, or a backslash that ends the text.
std::expected<std::vector<std::string>, parly::common::Error> split_shell_words(std::string_view text);

}  // namespace hooks
