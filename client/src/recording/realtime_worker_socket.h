// The realtime worker's one WebSocket to the transcription server, over plain TCP (ws) or TLS
// (wss), behind a small interface so the writer and the reader never see which. Every operation
// runs on the worker's strand; Beast allows one read and one write in flight, which are the
// reader's and the writer's halves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "common/time_scale.h"
#include "server_client/server_client.h"

namespace parly::recording {

namespace net = boost::asio;
using Strand = net::strand<net::io_context::executor_type>;

enum class WsMessageKind { Text, Binary, Ping, Pong, Close };

// One WebSocket message as the writer forwards it unchanged.
struct WsMessage {
  WsMessageKind kind = WsMessageKind::Text;
  std::string payload;
};

// What one read gave: a data message (text or binary) or the error that ended the stream.
struct WsReadResult {
  boost::system::error_code error;
  bool text = true;
  std::string payload;
};

class RealtimeSocket {
 public:
  virtual ~RealtimeSocket() = default;

  // Writes one message and waits until it is flushed.
  virtual net::awaitable<boost::system::error_code> write(const WsMessage& message) = 0;
  // The next data message; control frames are answered inside (pings get their pong).
  virtual net::awaitable<WsReadResult> read() = 0;
  // Writes the close frame and waits at most the close time-out for the peer's. A connection
  // that is already closed, or a peer that never answers once the frame went out, counts as
  // closed: only a failure to write the frame is an error.
  virtual net::awaitable<boost::system::error_code> close() = 0;
  // Drops the transport at once (the worker's last step); pending operations end aborted.
  virtual void abort() = 0;
};

// Whether a read error means the peer ended the connection (not an error for the reader).
bool is_end_of_stream(const boost::system::error_code& error);

// How long a close waits for the peer's close frame (longer in an instrumented build, as the
// other waits of a recording's end).
inline constexpr std::chrono::milliseconds kRealtimeCloseTimeout = common::scaled(std::chrono::seconds(1));

// Resolves, connects (TLS with the system's roots, peer and host-name checks and SNI for wss)
// and performs the client handshake with the request's headers. The error's message is the text
// that goes after "failed connecting realtime websocket: "; its kind says what failed: `invalid_input`
// (the URL), `unreachable` (no such host, nothing listening), `timed_out` (the connect's time-out),
// `rejected` (the server declined the upgrade), else `protocol`.
net::awaitable<std::expected<std::shared_ptr<RealtimeSocket>, parly::common::Error>> connect_realtime_socket(
    Strand strand, server_client::RealtimeWsRequest request);

}  // namespace parly::recording
