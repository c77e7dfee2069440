// UTF-8 checks and white-space trimming shared by the file readers and the environment switches.
// Environment values and model files arrive as raw bytes; these helpers decide whether they are
// text at all and strip the white space a person may have typed around a value.
#pragma once

#include <string>
#include <string_view>

namespace parly::common {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property: ASCII blanks and controls 9-13, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
// Bytes that are not well-formed UTF-8 are never treated as white space.
std::string_view trim_whitespace(std::string_view text);

// True when the text is empty or only Unicode white space (the set trim_whitespace removes).
bool is_whitespace_only(std::string_view text);

// The bytes as text: every byte that does not start a well-formed sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace parly::common
