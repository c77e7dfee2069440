// TOML basic strings and keys as both the client's configuration writer and the application's
// writer of the client configuration print them: one escaping rule, so what one writes the other
// reads back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace parly::common {

// A basic string in double quotes: the two quote characters and \b \t \n \f \r escaped, other
// control characters and DEL as \u00XX; bytes that are not UTF-8 become U+FFFD, since TOML cannot
// hold them.
std::string toml_quoted(std::string_view text);

// A key bare when it is only ASCII letters, digits, "_" and "-", else quoted.
bool toml_is_bare_key(std::string_view key);
std::string toml_key(std::string_view key);

}  // namespace parly::common
