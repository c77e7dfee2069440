// Client events parsed with bounded work: the text is parsed into a document only as long as it
// stays within the limits (nesting depth, count of JSON values, and the size of events that
// carry no audio), and parsing ends at the first value beyond them. A 64 MiB message of empty
// objects therefore costs no more than its first hundred thousand.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "serve/error.h"

namespace serve::session {

// JSON nested deeper than this is no event.
inline constexpr std::size_t kMaxEventNesting = 128;
// The most JSON values (objects, arrays, strings, numbers, literals) one client message may hold.
inline constexpr std::size_t kMaxEventElements = 100'000;
// Only `input_audio_buffer.append` carries audio: any other event (`session.update`, a commit)
// is refused beyond this size.
inline constexpr std::size_t kMaxEventBytesWithoutAudio = 1024 * 1024;
// Messages beyond this size are parsed off the I/O thread.
inline constexpr std::size_t kParseAsideBytes = 256 * 1024;

inline constexpr std::string_view kAppendEventType = "input_audio_buffer.append";

// At most the first 64 bytes of a client's event type, for messages that name it.
std::string shown_event_type(std::string_view type);

// The event, or why the text is none: "invalid JSON event" (not JSON, or nested too deep), or the
// limit it passes, named in the message.
std::expected<nlohmann::json, Error> parse_client_event(std::string_view text);

}  // namespace serve::session
