// The tasks of one realtime connection. The reader hands one message at a time to the session's
// inbox and waits until it was handled (so a fast client is held back by TCP, not buffered here);
// the writer reports delivered finals to the same inbox. The pending read is never cancelled to
// wait for something else: it ends only when the connection is torn down.
#include "serve/session/session.h"

#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

#include "serve/engine_thread.h"
#include "serve/logging.h"

namespace serve::session {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kClosingHandshakeTime = std::chrono::seconds(5);

// Completion of a spawned task, awaited at the session's end.
struct TaskDone {
  explicit TaskDone(asio::any_io_executor executor) : signal(std::move(executor)) {}
  bool done = false;
  WakeSignal signal;
};

void spawn_tracked(asio::any_io_executor executor, asio::awaitable<void> task, std::shared_ptr<TaskDone> done,
                   const char* what) {
  asio::co_spawn(executor, std::move(task), [done = std::move(done), what](std::exception_ptr escaped) {
    if (escaped) {
      try {
        std::rethrow_exception(escaped);
      } catch (const std::exception& e) {
        log_target("parly_serve::session")->error("realtime {} task failed: {}", what, e.what());
      } catch (...) {
        log_target("parly_serve::session")->error("realtime {} task failed", what);
      }
    }
    done->done = true;
    done->signal.notify();
  });
}

asio::awaitable<void> wait_done(TaskDone& task) {
  while (!task.done) co_await task.signal.wait();
}

// What reaches the session's frame loop, from the reader or the writer.
struct InboxItem {
  enum class Kind {
    text,
    binary,
    closed,
    end_of_stream,
    receive_error,
    final_delivered,
    writer_ended,
    outbound_full,  // the client does not read what is sent: the session ends with 1008
    going_away,     // the server stops: the session ends with 1001
    stream_opened,  // the session's engine stream is open (see open_session_stream)
  };
  Kind kind = Kind::text;
  std::string payload;  // message text, or the receive error's description
  std::uint64_t epoch = 0;
};

using Inbox = Mailbox<InboxItem>;

struct ReaderControl {
  explicit ReaderControl(asio::any_io_executor executor) : handled(std::move(executor)) {}
  WakeSignal handled;  // the session finished with the last message
  bool stop = false;
  bool discard = false;  // the session is closing: messages are read (and pings answered) but dropped
};

// The next message is read while the previous one is handled, so pings are answered during a
// long commit; it is handed over only once the previous one is done (one message ahead at most).
asio::awaitable<void> reader_task(std::shared_ptr<WebSocket> ws, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<ReaderControl> control) {
  beast::flat_buffer buffer;
  bool previous_pending = false;
  for (;;) {
    buffer.clear();
    auto [ec, bytes] = co_await ws->async_read(buffer, kUseTuple);
    (void)bytes;
    if (control->stop) co_return;
    if (control->discard && !ec) continue;
    // The end of the connection is handed over at once, also while the previous message is being
    // handled: a session still waiting for its stream learns that its client has gone.
    if (previous_pending && !ec) {
      co_await control->handled.wait();
      previous_pending = false;
      if (control->stop) co_return;
      if (control->discard && !ec) continue;
    }
    if (ec) {
      InboxItem end;
      if (ec == beast::websocket::error::closed) {
        end.kind = InboxItem::Kind::closed;
      } else if (ec == asio::error::eof) {
        end.kind = InboxItem::Kind::end_of_stream;
      } else {
        end.kind = InboxItem::Kind::receive_error;
        end.payload = ec.message();
      }
      inbox->send(std::move(end));
      co_return;
    }
    InboxItem item;
    item.kind = ws->got_text() ? InboxItem::Kind::text : InboxItem::Kind::binary;
    if (item.kind == InboxItem::Kind::text) item.payload = beast::buffers_to_string(buffer.data());
    if (!inbox->send(std::move(item))) {
      if (control->discard) continue;
      co_return;
    }
    previous_pending = true;
  }
}

asio::awaitable<void> writer_task(std::shared_ptr<WebSocket> ws, std::shared_ptr<OutboundChannel> outbound,
                                  std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto event = co_await outbound->receive();
    if (!event) break;
    ws->text(true);
    auto [ec, written] = co_await ws->async_write(asio::buffer(event->text), kUseTuple);
    (void)written;
    if (ec) break;
    if (event->kind == RealtimeOutboundEvent::Kind::final_message) {
      inbox->send(InboxItem{.kind = InboxItem::Kind::final_delivered, .payload = {}, .epoch = event->epoch});
    }
  }
  // Later sends fail with "websocket writer closed"; the session learns the writer is gone.
  outbound->close(true);
  inbox->send(InboxItem{.kind = InboxItem::Kind::writer_ended, .payload = {}, .epoch = 0});
}

asio::awaitable<void> handle_worker_job(RealtimeDecodeWorkerArgs& args, DecodeWorkerHooks& hooks,
                                        RealtimeDecodeJob job) {
  const std::uint64_t remaining = args.queue->decrement_pending();
  struct Done {
    RealtimeDecodeQueue& queue;
    ~Done() { queue.job_done(); }
  } done{*args.queue};
  if (args.pause_boundaries->should_drop_pre_boundary_output(job)) {
    (void)send_dropped_decode_response(*args.outbound, args.model_id, job, "pause_boundary", false);
    co_return;
  }
  if (hooks.on_job) co_await hooks.on_job(args, std::move(job), remaining);
}

// The session's stream, opened on the engine thread while the session keeps listening to its
// client. When the client goes first, the open still queued is skipped at its turn (or a stream
// it opened meanwhile is closed again), so a session closed while opening holds nothing.
struct StreamOpening {
  std::optional<StreamId> stream;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> open_session_stream(AppState state, std::shared_ptr<StreamOpening> opening,
                                          std::shared_ptr<Inbox> inbox) {
  auto opened = co_await engine_call<std::expected<StreamId, Error>>(
      state, [](RealtimeBackend& backend) { return backend.open_stream(); }, opening->abandoned);
  const std::optional<StreamId> stream =
      opened && *opened ? std::optional<StreamId>(**opened) : std::optional<StreamId>();
  if (opening->abandoned->load()) {
    if (stream) co_await close_backend_stream(state, *stream);
    co_return;
  }
  opening->stream = stream;
  inbox->send(InboxItem{.kind = InboxItem::Kind::stream_opened, .payload = {}, .epoch = 0});
}

bool ends_connection(InboxItem::Kind kind) {
  return kind == InboxItem::Kind::closed || kind == InboxItem::Kind::end_of_stream ||
         kind == InboxItem::Kind::receive_error || kind == InboxItem::Kind::writer_ended ||
         kind == InboxItem::Kind::going_away;
}

asio::awaitable<std::expected<void, Error>> handle_commit(RealtimeSession& session, IngestContext& context,
                                                          const nlohmann::json& event) {
  auto start = begin_commit(session, context, event, Clock::now());
  if (!start) co_return std::unexpected(std::move(start.error()));
  co_return finish_commit(session, context, std::move(*start), context.state.backend_facts, Clock::now());
}

asio::awaitable<std::expected<void, Error>> handle_session_update(RealtimeSession& session, IngestContext& context,
                                                                  const nlohmann::json& event) {
  auto requested = requested_session_mode(session, context.state, event);
  if (!requested) co_return std::unexpected(std::move(requested.error()));
  if (*requested) session.mode_override = **requested;
  co_return send_outbound_json(*context.outbound,
                               session_updated_event(context.state, context.state.backend_facts.name,
                                                     session.effective_mode(context.state), context.model_id));
}

}  // namespace

asio::awaitable<std::optional<StreamId>> open_backend_stream(const AppState& state) {
  auto opened = co_await engine_call<std::expected<StreamId, Error>>(
      state, [](RealtimeBackend& backend) { return backend.open_stream(); });
  if (!opened || !*opened) co_return std::nullopt;
  co_return **opened;
}

asio::awaitable<void> close_backend_stream(const AppState& state, StreamId stream) {
  (void)co_await engine_call<void>(state, [stream](RealtimeBackend& backend) { backend.close_stream(stream); });
}

asio::awaitable<void> reset_backend_stream(const AppState& state, StreamId stream) {
  (void)co_await engine_call<void>(state, [stream](RealtimeBackend& backend) { backend.reset_stream(stream); });
}

std::string busy_event_text(std::size_t limit) {
  return error_event(fmt::format("too many open realtime sessions ({})", limit), "server_busy").dump();
}

asio::awaitable<std::expected<void, Error>> handle_client_ingest_event(RealtimeSession& session, IngestContext& context,
                                                                       std::string_view text) {
  // A large message is parsed on the decode pool while the I/O thread serves everyone else, and
  // an append's audio is decoded there too; the session waits for it, so its events keep their
  // order.
  using Parsed = std::expected<nlohmann::json, Error>;
  using Samples = std::expected<std::vector<std::int16_t>, Error>;
  struct Aside {
    Parsed parsed = std::unexpected(Error("invalid JSON event"));
    std::optional<Samples> samples;  // an append's audio, decoded
  };
  Aside aside;
  if (text.size() > kParseAsideBytes && context.state.decode_pool) {
    auto parse_aside = [text]() -> asio::awaitable<Aside> {
      Aside out;
      out.parsed = parse_client_event(text);
      if (out.parsed && event_type(*out.parsed) == kAppendEventType) {
        out.samples = decode_append_audio(*out.parsed);
        out.parsed->erase("audio");  // its text is done with
      }
      co_return out;
    };
    aside = co_await asio::co_spawn(context.state.decode_pool->get_executor(), parse_aside, asio::use_awaitable);
  } else {
    aside.parsed = parse_client_event(text);
  }
  Parsed& parsed = aside.parsed;
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& event = *parsed;

  const std::string_view type = event_type(event);
  if (type == kAppendEventType && aside.samples) {
    if (!*aside.samples) co_return std::unexpected(std::move(aside.samples->error()));
    co_return append_samples(session, context, std::move(**aside.samples), Clock::now());
  }
  if (type == kAppendEventType) co_return handle_append(session, context, event, Clock::now());
  if (type == "input_audio_buffer.commit") co_return co_await handle_commit(session, context, event);
  if (type == "session.update") co_return co_await handle_session_update(session, context, event);
  // Only a short prefix of an unknown type is echoed: the warning must not cost what the message did.
  (void)send_outbound_json(*context.outbound, warning_event("unsupported event type: " + shown_event_type(type)));
  co_return std::expected<void, Error>{};
}

asio::awaitable<void> realtime_decode_worker_loop(RealtimeDecodeWorkerArgs args, DecodeWorkerHooks hooks) {
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    if (args.stop->load()) co_return;
    // When both inputs are ready neither may starve the other: the order is chosen at random.
    const bool job_first = (rng() & 1u) == 0;
    bool handled = false;
    for (int turn = 0; turn < 2 && !handled; ++turn) {
      if ((turn == 0) == job_first) {
        if (auto job = args.queue->try_pop()) {
          co_await handle_worker_job(args, hooks, std::move(*job));
          handled = true;
        }
      } else if (auto message = args.held_tail->try_receive()) {
        if (hooks.on_held_tail) co_await hooks.on_held_tail(args, std::move(*message));
        handled = true;
      }
    }
    if (handled) continue;
    if (args.queue->closed_and_empty() || args.held_tail->closed()) co_return;
    co_await (args.queue->job_ready.wait() || args.held_tail->signal().wait());
  }
}

asio::awaitable<void> realtime_session_loop(WebSocket socket, AppState state, std::string model_id,
                                            SessionOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WebSocket>(std::move(socket));
  beast::get_lowest_layer(*ws).expires_never();

  // Every open session holds an engine stream until it ends; beyond the limit a session is told
  // so and closed normally.
  const std::shared_ptr<RealtimeStreamSlots> slots = state.realtime_slots;
  if (slots && !slots->try_acquire()) {
    const std::string busy = busy_event_text(slots->limit());
    ws->text(true);
    (void)co_await ws->async_write(asio::buffer(busy), kUseTuple);
    (void)co_await ws->async_close(beast::websocket::close_code::normal, kUseTuple);
    co_return;
  }
  // The slot is given back once the connection is over for the client (at the latest when the
  // session ends): the engine work still to finish for it does not keep a new session out.
  struct SlotRelease {
    std::shared_ptr<RealtimeStreamSlots> slots;
    void now() {
      if (slots) slots->release();
      slots.reset();
    }
    ~SlotRelease() { now(); }
  } slot_release{slots};

  ws->read_message_max(kMaxClientMessageBytes);
  ws->write_buffer_bytes(kSocketBufferBytes);
  if (state.lifecycle) {
    // A peer that answers neither messages nor the pings sent while it is quiet is dropped.
    beast::websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = state.lifecycle->limits().websocket_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
  }

  // The reader starts before the session's stream is opened: that call may wait behind other
  // engine work, and the pending read answers the client's pings meanwhile.
  auto inbox = std::make_shared<Inbox>(executor);
  auto reader_control = std::make_shared<ReaderControl>(executor);
  auto reader_done = std::make_shared<TaskDone>(executor);
  spawn_tracked(executor, reader_task(ws, inbox, reader_control), reader_done, "reader");

  ServerLifecycle::Subscription stop_watch = 0;
  if (state.lifecycle) {
    stop_watch = state.lifecycle->on_stop(
        [inbox] { inbox->send(InboxItem{.kind = InboxItem::Kind::going_away, .payload = {}, .epoch = 0}); });
  }

  // The stream is opened while the session listens: messages that come meanwhile wait their turn,
  // and a client that goes (or a server that stops) ends the wait at once, so its slot is given
  // back without waiting for the engine. Without a stream (the backend mutex is poisoned) every
  // call fails and says so.
  // Messages taken while opening are acknowledged to the reader up to a bound, so that a close
  // sent after them is still seen at once; past it the client waits for the stream like anyone.
  struct Early {
    InboxItem item;
    bool acknowledged = false;
  };
  std::deque<Early> early;
  std::size_t early_bytes = 0;
  auto opening = std::make_shared<StreamOpening>();
  asio::co_spawn(executor, open_session_stream(state, opening, inbox), asio::detached);
  for (;;) {
    auto item = co_await inbox->receive();
    if (!item) break;
    if (item->kind == InboxItem::Kind::stream_opened) break;
    if (ends_connection(item->kind)) {
      opening->abandoned->store(true);
      early.clear();  // the client's messages are of no use any more
      early.push_back(Early{.item = std::move(*item), .acknowledged = true});
      break;
    }
    early_bytes += item->payload.size();
    const bool acknowledged = early_bytes <= kMaxEarlyMessageBytes;
    early.push_back(Early{.item = std::move(*item), .acknowledged = acknowledged});
    if (acknowledged) reader_control->handled.notify();
  }
  const bool stream_open = opening->stream.has_value();
  const StreamId stream = opening->stream.value_or(0);
  IngestContext context{
      .outbound = std::make_shared<OutboundChannel>(executor),
      .queue = std::make_shared<RealtimeDecodeQueue>(executor),
      .pause_boundaries = std::make_shared<RealtimePauseBoundaryState>(),
      .live_delta_seen = std::make_shared<std::atomic<bool>>(false),
      .state = state,
      .model_id = model_id,
  };
  context.outbound->limit(kMaxQueuedOutboundEvents, [inbox] {
    inbox->send(InboxItem{.kind = InboxItem::Kind::outbound_full, .payload = {}, .epoch = 0});
  });
  auto held_tail = std::make_shared<HeldTailChannel>(executor);
  auto worker_stop = std::make_shared<std::atomic<bool>>(false);
  auto client_gone = std::make_shared<std::atomic<bool>>(false);
  // When the stop's grace has passed with this session's decode still running, the decode is
  // cancelled at its next step as for a client that has gone, and the client is told why before
  // the 1001 close (if the socket still takes writes).
  ServerLifecycle::Subscription give_up_watch = 0;
  auto gave_up = std::make_shared<bool>(false);
  auto worker_done = std::make_shared<TaskDone>(executor);
  if (state.lifecycle) {
    give_up_watch = state.lifecycle->on_give_up([client_gone, outbound = context.outbound, gave_up, worker_done] {
      client_gone->store(true);
      (void)send_outbound_error(*outbound, kServerShuttingDown, "service_unavailable");
      *gave_up = true;
      worker_done->signal.notify();  // the session's wait for its worker ends
    });
  }

  auto writer_done = std::make_shared<TaskDone>(executor);
  spawn_tracked(executor, writer_task(ws, context.outbound, inbox), writer_done, "writer");

  RealtimeDecodeWorkerArgs worker_args{.state = state,
                                       .model_id = model_id,
                                       .outbound = context.outbound,
                                       .queue = context.queue,
                                       .pause_boundaries = context.pause_boundaries,
                                       .live_delta_seen = context.live_delta_seen,
                                       .held_tail = held_tail,
                                       .stop = worker_stop,
                                       .client_gone = client_gone,
                                       .worker_state = nullptr,
                                       .stream = stream};
  spawn_tracked(executor, realtime_decode_worker_loop(std::move(worker_args), std::move(options.worker)), worker_done,
                "decode worker");

  RealtimeSession session = RealtimeSession::from_environment();

  bool running = true;
  std::optional<beast::websocket::close_code> close_code;
  while (running) {
    std::optional<InboxItem> item;
    bool acknowledged = false;
    if (!early.empty()) {
      item = std::move(early.front().item);
      acknowledged = early.front().acknowledged;
      early.pop_front();
    } else {
      item = co_await inbox->receive();
    }
    if (!item) break;
    switch (item->kind) {
      case InboxItem::Kind::text: {
        auto handled = co_await handle_client_ingest_event(session, context, item->payload);
        if (!handled) {
          (void)send_outbound_error(*context.outbound, "failed processing client event: " + handled.error().message(),
                                    "server_error");
        }
        if (!acknowledged) reader_control->handled.notify();
        break;
      }
      case InboxItem::Kind::binary:
        if (!acknowledged) reader_control->handled.notify();
        break;
      case InboxItem::Kind::closed:
      case InboxItem::Kind::end_of_stream:
      case InboxItem::Kind::writer_ended:
        client_gone->store(true);
        running = false;
        break;
      case InboxItem::Kind::receive_error:
        (void)send_outbound_error(*context.outbound, "websocket receive failed: " + item->payload, "transport_error");
        client_gone->store(true);
        running = false;
        break;
      case InboxItem::Kind::final_delivered:
        if (session.final_pending_epoch == item->epoch) start_new_utterance(session);
        break;
      case InboxItem::Kind::outbound_full:
        log_target("parly_serve::session")->warn("realtime client does not read its events; closing the session");
        close_code = beast::websocket::close_code::policy_error;
        client_gone->store(true);
        running = false;
        break;
      case InboxItem::Kind::going_away:
        close_code = beast::websocket::close_code::going_away;
        running = false;
        break;
      case InboxItem::Kind::stream_opened:
        break;
    }
  }
  if (state.lifecycle) state.lifecycle->forget(stop_watch);
  // Closed by the client, or broken: its socket is done with.
  if (!close_code) slot_release.now();

  // End of session: the queue first, so the worker stops taking jobs; then the worker (a job in
  // hand is finished, or stopped at the engine's next step when the client has gone), then the
  // writer and the reader; the session's stream is dropped before the socket closes.
  inbox->close(true);
  context.queue->close();
  worker_stop->store(true);
  held_tail->close(true);
  // Once a stop has given up, the engine call in hand is not waited for (it stops at the engine's
  // next step, and the server does not wait for it): the client gets its close now.
  while (!worker_done->done && !*gave_up) co_await worker_done->signal.wait();
  if (state.lifecycle) state.lifecycle->forget(give_up_watch);

  if (close_code) {
    // A closing handshake with the code: what is queued goes out first (for a client that does not
    // read, nothing more is queued), while the reader keeps the input drained. Bounded in time.
    reader_control->discard = true;
    reader_control->handled.notify();
    context.outbound->close(*close_code == beast::websocket::close_code::policy_error);
    beast::get_lowest_layer(*ws).expires_after(kClosingHandshakeTime);
    co_await wait_done(*writer_done);
    if (ws->is_open()) (void)co_await ws->async_close(*close_code, kUseTuple);
    slot_release.now();
  }

  context.outbound->close(true);
  reader_control->stop = true;
  reader_control->handled.notify();
  beast::get_lowest_layer(*ws).cancel();
  co_await wait_done(*writer_done);
  co_await wait_done(*reader_done);

  // (After a stop gave up, the engine thread ends with the server and the stream with it.)
  if (stream_open && !*gave_up) co_await close_backend_stream(state, stream);
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace serve::session
