// The daemon's control protocol: one connection carries one request line and one reply line of
// compact JSON over daemon.sock. The records, their JSON forms, the framing helpers both sides
// use, and the client's two calls (`send_request`, `status_response`).
#pragma once

#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/records/daemon_response.h"
#include "common/records/record_codec.h"

namespace parly::daemon {

using parly::common::Error;
// The record codec the protocol's records share with the telemetry record (common/records).
namespace codec = records::codec;

struct DaemonRequest {
  std::string cmd{};
  std::optional<std::string> mode{};
  std::optional<std::string> hook_mode{};
  std::optional<bool> include_debug{};  // absent counts as true
  std::optional<bool> hooks_enabled{};  // absent counts as true
  std::optional<std::string> stop_reason{};
  std::optional<std::uint64_t> recording_id{};

  friend bool operator==(const DaemonRequest&, const DaemonRequest&) = default;
};

// The reply record, defined with the application's reader in common/records.
using records::DaemonResponse;

// Compact lines (no line feed) and the decoders of the daemon and of the client; the reply's
// compact and pretty forms come with its record.
std::string to_json_line(const DaemonRequest& request);
using records::to_json_line;
std::expected<DaemonRequest, Error> decode_request(std::string_view line);
using records::decode_response;
using records::pretty_response;

// The pretty form the verbs print for --json of a value tree (as built, so widened).
std::string pretty_json(const codec::Tree& tree);

// Framing. One line up to the first line feed or the end of the stream, read through an
// 8192-byte buffer, trailing white space removed; it must be UTF-8 text.
std::expected<std::string, Error> read_line(int fd);
// The whole text and one line feed in one write; a peer that went away is an error, never
// SIGPIPE.
std::expected<void, Error> write_line(int fd, std::string_view text);

// Connects to the socket and checks that its owner is this user. Failures: "failed connecting
// to socket {}" with the cause (the system's error, "socket path too long: {}" for a path that
// does not fit, "socket belongs to another user").
std::expected<parly::common::FileDescriptor, Error> connect_daemon_socket(const std::filesystem::path& socket);

// How long a client waits for the daemon: to connect, and for the reply once the request is sent
// (a stop may run its fallback upload, at most 600 s, and its hooks). Stated in `parly-cli --help`.
inline constexpr std::chrono::seconds kDaemonConnectTimeout{5};
inline constexpr std::chrono::seconds kDaemonReplyTimeout{60};
inline constexpr std::chrono::seconds kDaemonStopReplyTimeout{660};
// The reply bound of a command. Pure.
std::chrono::milliseconds daemon_reply_timeout(std::string_view cmd);

// One conversation with the daemon at the runtime folder's daemon.sock, bounded as above ("no
// reply from the daemon within N s" when the reply does not come). A reply with `ok` false is
// returned as a value.
std::expected<DaemonResponse, Error> send_request(DaemonRequest request);
// The same over a given socket path.
std::expected<DaemonResponse, Error> send_request_to(const std::filesystem::path& socket, DaemonRequest request);

// The daemon's answer to "status", or, when none answers, a reply made up here: ok, not running,
// the pid recorded in daemon.pid (null without one).
DaemonResponse status_response();

// Codec hooks.
PARLY_RECORD_CODEC_DECLARATIONS(DaemonRequest);

}  // namespace parly::daemon
