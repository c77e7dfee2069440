// One realtime WebSocket connection: the session task with its frame loop, the writer task that
// alone writes to the socket, the reader task that alone reads from it, and the decode worker's
// task shell. All of them run on the server's I/O thread; engine calls go through the engine
// thread, so no task here ever blocks the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "serve/error.h"
#include "serve/session/decode_queue.h"
#include "serve/session/event_parse.h"
#include "serve/session/events.h"
#include "serve/session/pause_boundary.h"
#include "serve/session/realtime_session.h"
#include "serve/state.h"

namespace serve::session {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The largest client message the session accepts.
inline constexpr std::size_t kMaxClientMessageBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kSocketBufferBytes = 128u * 1024;
// Client messages taken while the session's stream is still being opened, before the reader is
// held back until the stream is open.
inline constexpr std::size_t kMaxEarlyMessageBytes = 16u * 1024 * 1024;
// Events waiting for a client that does not read; one more ends the session with 1008.
inline constexpr std::size_t kMaxQueuedOutboundEvents = 1024;

struct RealtimeDecodeWorkerState;

// A held-tail timer's message to the decode worker.
struct HeldTailReleaseEvent {
  std::string base;
  std::uint64_t generation = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t n_decodable_tokens = 0;
};

using HeldTailChannel = Mailbox<HeldTailReleaseEvent>;

struct RealtimeDecodeWorkerArgs {
  AppState state;
  std::string model_id;
  std::shared_ptr<OutboundChannel> outbound;
  std::shared_ptr<RealtimeDecodeQueue> queue;
  std::shared_ptr<RealtimePauseBoundaryState> pause_boundaries;
  std::shared_ptr<std::atomic<bool>> live_delta_seen;
  std::shared_ptr<HeldTailChannel> held_tail;  // both the worker's sender and its receiver
  std::shared_ptr<std::atomic<bool>> stop;     // set when the session cancels the worker
  // Set when the client has gone: a whole-recording decode in progress ends at its next step.
  std::shared_ptr<const std::atomic<bool>> client_gone;
  // The worker's own decode state, created by the hooks with their first input.
  std::shared_ptr<RealtimeDecodeWorkerState> worker_state;
  // The session's own engine stream.
  StreamId stream = 0;
};

// What the worker does with a job once it has taken it from the queue and it was not dropped as
// pre-boundary output, and with a held-tail timer message. `remaining_depth` is the queue's
// pending count after the job was taken.
struct DecodeWorkerHooks {
  std::function<boost::asio::awaitable<void>(RealtimeDecodeWorkerArgs&, RealtimeDecodeJob,
                                             std::uint64_t remaining_depth)>
      on_job;
  std::function<boost::asio::awaitable<void>(RealtimeDecodeWorkerArgs&, HeldTailReleaseEvent)> on_held_tail;
};

// Hooks the server runs with (the decode worker, worker.h).
DecodeWorkerHooks default_decode_worker_hooks();

struct SessionOptions {
  DecodeWorkerHooks worker = default_decode_worker_hooks();
};

// Runs the session on an accepted (handshaken) WebSocket until the connection ends.
boost::asio::awaitable<void> realtime_session_loop(WebSocket socket, AppState state, std::string model_id,
                                                   SessionOptions options = {});

// Handles one client text message: failures come back as values for the frame loop to report.
boost::asio::awaitable<std::expected<void, Error>> handle_client_ingest_event(RealtimeSession& session,
                                                                              IngestContext& context,
                                                                              std::string_view text);

// The worker task: takes jobs one at a time and timer messages, until its inputs close.
boost::asio::awaitable<void> realtime_decode_worker_loop(RealtimeDecodeWorkerArgs args, DecodeWorkerHooks hooks);

// The engine stream of one session: opened at its start (none when the backend is unusable),
// reset at utterance and pause boundaries, dropped at its end; all on the engine thread.
boost::asio::awaitable<std::optional<StreamId>> open_backend_stream(const AppState& state);
boost::asio::awaitable<void> reset_backend_stream(const AppState& state, StreamId stream);
boost::asio::awaitable<void> close_backend_stream(const AppState& state, StreamId stream);

// The error event a session beyond the limit gets before its normal close.
std::string busy_event_text(std::size_t limit);

}  // namespace serve::session
