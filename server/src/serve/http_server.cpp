// Route table, listener and per-connection coroutines. Everything here runs on the one I/O
// thread; a handler that needs the engine awaits the engine thread instead of blocking it.
#include "serve/http_server.h"

#include <mutex>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/ascii.h"

#include "serve/calibration_routes.h"
#include "serve/header_bytes.h"
#include "serve/logging.h"
#include "serve/multipart.h"
#include "serve/session/upgrade.h"
#include "serve/transcription_route.h"

namespace serve::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Adapts a plain handler to the coroutine form.
Handler sync_route(routes::Reply (*handler)(const AppState&, const routes::RequestHeaders&)) {
  return [handler](AppState state, Request request) -> asio::awaitable<routes::Reply> {
    co_return handler(state, request.headers);
  };
}

// GET /v1/realtime: the upgrade checks, then the switched connection belongs to a session.
UpgradeHandler realtime_route() {
  return
      [](AppState state, const HttpRequest& request, const routes::RequestHeaders& headers, beast::tcp_stream& stream,
         std::string early_bytes, std::function<void()> taken) -> asio::awaitable<std::optional<routes::Reply>> {
        auto upgrade = session::realtime_ws_handler(state, request, headers);
        if (upgrade.refusal) co_return std::move(upgrade.refusal);
        taken();
        // A named options value: GCC 12 can destroy a defaulted temporary argument of a coroutine
        // twice when the call sits inside co_await.
        session::SessionOptions options{};
        co_await session::run_realtime_upgrade(std::move(stream), std::move(state), std::move(upgrade),
                                               std::move(options), std::move(early_bytes));
        co_return std::nullopt;
      };
}

Handler calibration_route() {
  return [](AppState state, Request request) -> asio::awaitable<routes::Reply> {
    return routes::calibrate_live_handler(std::move(state), std::move(request.headers), std::move(request.body));
  };
}

Handler transcription_route() {
  return [](AppState state, Request request) -> asio::awaitable<routes::Reply> {
    return routes::audio_transcriptions_handler(std::move(state), std::move(request.headers), std::move(request.body),
                                                std::move(request.client_gone));
  };
}

std::string_view path_of(std::string_view target) {
  const auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

std::string methods_text(const std::vector<Route>& table, std::string_view path) {
  std::string out;
  for (const auto& route : table) {
    if (route.path != path) continue;
    if (!out.empty()) out += ",";
    out += std::string(bhttp::to_string(route.method));
    if (route.method == bhttp::verb::get) out += ",HEAD";
  }
  return out;
}

routes::RequestHeaders headers_of(const bhttp::request<bhttp::string_body>& request) {
  routes::RequestHeaders headers;
  for (const auto& field : request) {
    headers.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

// The router's own answers: a status and no body.
routes::Reply bare_reply(unsigned status, std::vector<std::pair<std::string, std::string>> headers) {
  routes::Reply reply;
  reply.status = status;
  reply.json = false;
  reply.headers = std::move(headers);
  return reply;
}

}  // namespace

struct ListenerShared {
  // The state each request gets a copy of; replaced when a model made ready after the start is
  // put in place.
  AppState current_state() const {
    std::lock_guard lock(state_mutex);
    return state;
  }
  mutable std::mutex state_mutex;
  AppState state;
  std::vector<Route> table;
  std::size_t largest_body_limit = kBodyLimit;
  std::shared_ptr<ServerLifecycle> lifecycle;
  bool loopback_bound = false;  // only then is the Host header held to loopback names
};

namespace {

using Shared = ListenerShared;

bhttp::response<bhttp::string_body> to_response(const routes::Reply& reply, unsigned version, bool head) {
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), version};
  if (reply.json) response.set(bhttp::field::content_type, "application/json");
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.content_length(reply.body.size());
  // A HEAD answer announces the GET body's length but carries no body.
  if (!head) response.body() = reply.body;
  return response;
}

asio::awaitable<routes::Reply> answer(const Shared& shared, bhttp::request<bhttp::string_body>& request,
                                      routes::RequestHeaders headers, std::shared_ptr<std::atomic<bool>> client_gone) {
  // The body moves on to the handler: uploads can be tens of megabytes.
  Request in{.headers = std::move(headers), .body = std::move(request.body()), .client_gone = std::move(client_gone)};
  if (!routes::origin_allowed(in.headers)) co_return routes::forbidden_origin_response();
  const RouteDecision decision = decide(shared.table, request.method(), request.target());
  switch (decision.kind) {
    case RouteDecision::Kind::not_found:
      co_return bare_reply(404, {});
    case RouteDecision::Kind::method_not_allowed:
      co_return bare_reply(405, {{"allow", decision.allow}});
    case RouteDecision::Kind::found:
      break;
  }
  co_return co_await shared.table[decision.index].handler(shared.current_state(), std::move(in));
}

// What the client still sends after a final answer is read and dropped for a short while: closing
// with unread data resets the connection, and the client could lose the answer before reading it.
asio::awaitable<void> linger_and_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 64 * 1024> scratch{};
  for (;;) {
    auto [read_error, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
    (void)n;
    if (read_error) break;
  }
  stream.expires_never();
}

// An answer after which the connection ends, with its body (if any) left unread. Without
// `linger` (a stop that gave up) the connection ends as soon as the answer is written.
asio::awaitable<void> reply_and_close(beast::tcp_stream& stream, const routes::Reply& reply, unsigned version,
                                      bool linger = true) {
  auto response = to_response(reply, version, false);
  response.keep_alive(false);
  stream.expires_after(std::chrono::seconds(10));
  auto [write_error, written] = co_await bhttp::async_write(stream, response, kUseTuple);
  stream.expires_never();
  (void)written;
  if (write_error) co_return;
  if (linger) co_await linger_and_close(stream);
}

routes::Reply shutting_down_reply() {
  return routes::error_response(503, kServerShuttingDown, "service_unavailable");
}

// Health and status: what a connection in the reserve may ask.
bool probe_route(const Shared& shared, const RouteDecision& route) {
  if (route.kind != RouteDecision::Kind::found) return false;
  const Route& found = shared.table[route.index];
  return found.method == bhttp::verb::get && !found.upgrade &&
         (found.path == "/v1/health" || found.path == "/v1/status");
}

// The request body bytes one request holds against the server-wide limit, given back when the
// request is done with.
class BodyHold {
 public:
  explicit BodyHold(ServerLifecycle& life) : life_(life) {}
  ~BodyHold() { life_.release_body(held_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // False when holding `bytes` in all would pass the limit (what is held stays as it was).
  bool grow_to(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (!life_.hold_body(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }

 private:
  ServerLifecycle& life_;
  std::size_t held_ = 0;
};

// The 413 answer, then the connection ends.
asio::awaitable<void> refuse_body(beast::tcp_stream& stream, unsigned version, std::size_t limit) {
  co_await reply_and_close(stream, routes::error_response(413, body_limit_message(limit), "invalid_request_error"),
                           version);
}

// A chunked body that outgrew its limit: a client that writes its whole body before reading would
// see its connection reset, so what it still sends is read and dropped (up to the end of the
// chunks, a bound, or a pause) before the 413 goes out.
asio::awaitable<void> discard_then_refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version,
                                          std::size_t limit) {
  constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
  constexpr std::size_t kDiscardBound = 256u * 1024 * 1024;
  std::string tail;
  auto seen = [&](std::string_view bytes) {
    tail.append(bytes);
    if (tail.size() > kLastChunk.size()) tail.erase(0, tail.size() - kLastChunk.size());
    return tail == kLastChunk;
  };
  bool ended = seen(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
  buffer.consume(buffer.size());
  std::array<char, 64 * 1024> scratch{};
  std::size_t discarded = 0;
  while (!ended && discarded < kDiscardBound) {
    stream.expires_after(std::chrono::seconds(2));
    auto [read_error, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
    if (read_error) break;
    discarded += n;
    ended = seen(std::string_view(scratch.data(), n));
  }
  co_await refuse_body(stream, version, limit);
}

bool is_parse_error(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

// The answer to a request the parser could not take.
routes::Reply malformed_reply(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return routes::error_response(431, "request header is larger than the limit of 8 KiB", "invalid_request_error");
  }
  return routes::error_response(400, "malformed HTTP request: " + ec.message(), "invalid_request_error");
}

// A transfer coding other than "chunked" (gzip, deflate, ...) would hand the route bytes it
// cannot read: such requests are refused.
std::optional<std::string> unsupported_transfer_coding(const bhttp::request<bhttp::string_body>& request) {
  const auto field = request.find(bhttp::field::transfer_encoding);
  if (field == request.end()) return std::nullopt;
  for (const auto& coding : bhttp::token_list(field->value())) {
    if (!parly::common::ascii_iequals(std::string_view(coding.data(), coding.size()), "chunked")) {
      return std::string(coding.data(), coding.size());
    }
  }
  return std::nullopt;
}

// The checks that need only the header, made before any body byte is read: a refused client
// cannot make the server hold its upload.
std::optional<routes::Reply> refuse_before_body(const Shared& shared, const bhttp::request<bhttp::string_body>& request,
                                                const routes::RequestHeaders& headers, const RouteDecision& route) {
  if (shared.loopback_bound && !routes::host_allowed(headers)) return routes::forbidden_host_response();
  if (!routes::origin_allowed(headers)) return routes::forbidden_origin_response();
  if (auto coding = unsupported_transfer_coding(request)) {
    return routes::error_response(415, "unsupported transfer encoding: " + *coding, "invalid_request_error");
  }
  const auto declared = request.find(bhttp::field::content_length);
  const bool has_body = request.chunked() || (declared != request.end() && declared->value() != "0");
  // No route takes it: the answer is the same whatever the body holds, so none of it is read.
  if (has_body && route.kind == RouteDecision::Kind::not_found) return bare_reply(404, {});
  if (has_body && route.kind == RouteDecision::Kind::method_not_allowed) {
    return bare_reply(405, {{"allow", route.allow}});
  }
  if (route.kind != RouteDecision::Kind::found) return std::nullopt;
  const Route& found = shared.table[route.index];
  if (found.upgrade) return std::nullopt;  // the upgrade's own order of checks
  if (!has_body) return std::nullopt;
  if (found.path == "/v1/audio/transcriptions") {
    const auto content_type = headers.first("content-type");
    if (!content_type || !multipart::boundary_from_content_type(*content_type))
      return routes::invalid_boundary_response();
  }
  if (!routes::is_authorized(shared.current_state(), headers)) return routes::unauthorized_response();
  return std::nullopt;
}

// A request's answer, worked out by a task of its own so that its connection can give the 503 of a
// stop that gave up at once, without waiting for the engine call in progress to reach its next step.
struct AnswerInFlight {
  explicit AnswerInFlight(asio::any_io_executor executor) : done(std::move(executor)) {}
  asio::steady_timer done;  // cancelled when the reply is in or the stop gave up
  std::optional<routes::Reply> reply;
  bool given_up = false;
};

asio::awaitable<void> answer_task(std::shared_ptr<const Shared> shared, std::shared_ptr<HttpRequest> request,
                                  routes::RequestHeaders headers, std::shared_ptr<std::atomic<bool>> cancel,
                                  std::shared_ptr<AnswerInFlight> out) {
  routes::Reply reply;
  try {
    reply = co_await answer(*shared, *request, std::move(headers), std::move(cancel));
  } catch (const std::exception& e) {
    log_target("parly_serve::http")->error("request handler failed: {}", e.what());
    reply = routes::error_response(500, "internal server error", "server_error");
  }
  out->reply = std::move(reply);
  out->done.cancel();
}

// Marks the client gone when it closes its side while its request is being answered, so that its
// queued work is dropped. Pipelined bytes end the watch without a verdict.
asio::awaitable<void> watch_for_hangup(tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone) {
  const int fd = socket.native_handle();
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
  if (ec) co_return;  // cancelled: the answer is ready (the socket may be gone by now)
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone->store(true);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Shared> shared, bool reserve) {
  ServerLifecycle& life = *shared->lifecycle;
  const ConnectionLimits& limits = life.limits();
  struct Admitted {
    ServerLifecycle& life;
    bool given_back = false;  // closed while idle to make room: its place is already free
    ~Admitted() {
      if (!given_back) life.release();
    }
  } admitted{life};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // A stop closes a connection that waits for its next request; one being answered gets the
  // grace, after which a body still arriving is cut off and work still running is cancelled.
  enum class Phase { between, header, body, answering } phase = Phase::between;
  std::shared_ptr<std::atomic<bool>> cancel;  // the request being answered: set to cancel its work
  std::shared_ptr<AnswerInFlight> in_flight;  // its answer
  ServerLifecycle::Subscription stop_watch = life.on_stop([&stream, &phase] {
    if (phase == Phase::header) stream.cancel();
  });
  ServerLifecycle::Subscription give_up_watch = life.on_give_up([&stream, &phase, &cancel, &in_flight] {
    if (phase == Phase::body) stream.cancel();
    if (phase == Phase::answering && cancel) cancel->store(true);
    if (phase == Phase::answering && in_flight) {
      in_flight->given_up = true;
      in_flight->done.cancel();
    }
  });
  ServerLifecycle::Subscription idle_watch = 0;
  struct Forget {
    ServerLifecycle& life;
    ServerLifecycle::Subscription& stop;
    ServerLifecycle::Subscription& give_up;
    ServerLifecycle::Subscription& idle;
    ~Forget() {
      life.forget(stop);
      life.forget(give_up);
      life.not_idle(idle);
    }
  } forget{life, stop_watch, give_up_watch, idle_watch};
  bool answered_one = false;

  for (;;) {
    if (life.stopping()) break;
    // The header first, so the body is held to the limit of the route it is for.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(shared->largest_body_limit);
    stream.expires_after(reserve ? std::min(limits.header_timeout, limits.reserve_header_timeout)
                                 : limits.header_timeout);
    phase = Phase::header;
    std::string header_block;  // the header as sent, for the values the parser trims
    KeepingBuffer keeping(buffer, header_block);
    // A keep-alive connection waiting for its next request is the first to go when the served
    // connections are all taken, unless that request has begun to arrive.
    if (answered_one && buffer.size() == 0 && !reserve) {
      idle_watch = life.on_idle([&stream, &buffer, &admitted] {
        beast::error_code ec;
        if (buffer.size() != 0 || stream.socket().available(ec) != 0 || ec) return false;
        admitted.given_back = true;
        stream.cancel();
        return true;
      });
    }
    auto [header_error, header_bytes] = co_await bhttp::async_read_header(stream, keeping, parser, kUseTuple);
    life.not_idle(idle_watch);
    idle_watch = 0;
    if (admitted.given_back) break;
    phase = Phase::between;
    (void)header_bytes;
    if (header_error && header_error != bhttp::error::body_limit) {
      if (is_parse_error(header_error)) co_await reply_and_close(stream, malformed_reply(header_error), 11);
      break;  // closed by the client, timed out, or stopped
    }
    const routes::RequestHeaders headers = headers_as_sent(headers_of(parser.get()), header_block);
    std::size_t limit = kBodyLimit;
    const RouteDecision route = decide(shared->table, parser.get().method(), parser.get().target());
    if (route.kind == RouteDecision::Kind::found) limit = shared->table[route.index].body_limit;
    limit = std::min(limit, limits.max_body_bytes_per_connection);
    const unsigned version = parser.get().version();
    // Past the connection cap only health and status are answered, before any body is read.
    if (reserve && !probe_route(*shared, route)) {
      co_await reply_and_close(
          stream, routes::error_response(503, too_many_connections_message(limits), "service_unavailable"), version);
      break;
    }
    if (auto refusal = refuse_before_body(*shared, parser.get(), headers, route)) {
      co_await reply_and_close(stream, *refusal, version);
      break;
    }
    const bool declared_too_large = !header_error && parser.content_length() && *parser.content_length() > limit;
    if (header_error == bhttp::error::body_limit || declared_too_large) {
      co_await refuse_body(stream, version, limit);
      break;
    }
    // A body is charged as it arrives, not by what its header declares: a header alone holds
    // nothing of the budget.
    BodyHold hold(life);
    const auto held_refusal = [&limits] {
      return routes::error_response(503, held_bodies_message(limits), "service_unavailable");
    };
    parser.body_limit(limit);  // what a chunked body may add up to
    if (bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue") && !parser.is_done()) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      auto [continue_error, continue_bytes] = co_await bhttp::async_write(stream, go_on, kUseTuple);
      (void)continue_bytes;
      if (continue_error) break;
    }
    // The body, with an idle deadline renewed as long as it keeps arriving, and a deadline for
    // the whole body from its length (a chunked body: its route's limit).
    using SteadyClock = std::chrono::steady_clock;
    const std::uint64_t deadline_bytes = parser.content_length() ? *parser.content_length() : limit;
    const auto body_deadline_at = SteadyClock::now() + body_deadline(limits, deadline_bytes);
    beast::error_code read_error;
    bool held_too_much = false;
    phase = Phase::body;
    while (!parser.is_done()) {
      const auto left = body_deadline_at - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        read_error = beast::error::timeout;
        break;
      }
      stream.expires_after(std::min<SteadyClock::duration>(limits.body_idle_timeout, left));
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kUseTuple);
      (void)n;
      if (ec) {
        read_error = ec;
        break;
      }
      if (!hold.grow_to(parser.get().body().size())) {
        held_too_much = true;
        break;
      }
    }
    phase = Phase::between;
    stream.expires_never();
    if (life.gave_up()) {
      co_await reply_and_close(stream, shutting_down_reply(), version, false);
      break;
    }
    if (held_too_much) {
      co_await reply_and_close(stream, held_refusal(), version);
      break;
    }
    if (read_error == bhttp::error::body_limit) {
      co_await discard_then_refuse(stream, buffer, version, limit);
      break;
    }
    if (read_error) {
      if (is_parse_error(read_error)) co_await reply_and_close(stream, malformed_reply(read_error), version);
      break;
    }
    auto& request = parser.get();
    const bool head = request.method() == bhttp::verb::head;

    routes::Reply reply;
    // An upgrade route leaves HTTP for good once its checks pass: the connection then belongs to
    // it. Otherwise its refusal is the reply.
    if (route.kind == RouteDecision::Kind::found && shared->table[route.index].upgrade) {
      // Bytes that came with the request (a first frame in the same packet) go with the connection.
      std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::function<void()> taken = [&life, &stop_watch, &give_up_watch] {
        life.forget(stop_watch);
        life.forget(give_up_watch);
      };
      AppState state = shared->current_state();
      auto refusal = co_await shared->table[route.index].upgrade(std::move(state), request, headers, stream,
                                                                 std::move(early), std::move(taken));
      if (!refusal) co_return;
      reply = std::move(*refusal);
    } else {
      life.begin_work();
      cancel = std::make_shared<std::atomic<bool>>(false);
      phase = Phase::answering;
      asio::co_spawn(stream.get_executor(), watch_for_hangup(stream.socket(), cancel), asio::detached);
      auto owned = std::make_shared<HttpRequest>(request.method(), request.target(), request.version());
      owned->body() = std::move(request.body());
      in_flight = std::make_shared<AnswerInFlight>(stream.get_executor());
      asio::co_spawn(stream.get_executor(), answer_task(shared, std::move(owned), headers, cancel, in_flight),
                     asio::detached);
      while (!in_flight->reply && !in_flight->given_up) {
        in_flight->done.expires_at(asio::steady_timer::time_point::max());
        (void)co_await in_flight->done.async_wait(kUseTuple);
      }
      // A stop that gave up answers now; the work still running ends at the engine's next step.
      reply = in_flight->reply ? std::move(*in_flight->reply) : shutting_down_reply();
      in_flight.reset();
      phase = Phase::between;
      cancel.reset();
      beast::error_code ignored;
      stream.socket().cancel(ignored);
      life.end_work();
    }
    auto response = to_response(reply, request.version(), head);
    response.keep_alive(request.keep_alive() && !life.stopping() && !reserve);
    stream.expires_after(std::chrono::seconds(30));
    auto [write_error, written] = co_await bhttp::async_write(stream, response, kUseTuple);
    stream.expires_never();
    (void)written;
    if (write_error || !response.keep_alive()) break;
    answered_one = true;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Past the cap and its reserve: a 503 written at once, as far as the socket takes it without
// waiting, and the connection closed, so the client learns why instead of meeting silence.
void refuse_at_once(tcp::socket& socket, const std::string& response) {
  const int fd = socket.native_handle();
  // What already arrived is read first: closing with unread bytes would reset the connection.
  std::array<char, 16 * 1024> scratch{};
  for (int round = 0; round < 4; ++round) {
    if (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) break;
  }
  (void)::send(fd, response.data(), response.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// A coroutine that ends by an exception must not take the I/O loop down with it.
void log_escape(std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    log_target("parly_serve::http")->error("connection task failed: {}", e.what());
  } catch (...) {
    log_target("parly_serve::http")->error("connection task failed");
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument && ec != asio::error::not_socket;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Shared> shared,
                                  std::function<void(Error)> on_fatal) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string refused_response = [&shared] {
    const ServerLifecycle& life = *shared->lifecycle;
    const routes::Reply reply =
        routes::error_response(503, too_many_connections_message(life.limits()), "service_unavailable");
    auto response = to_response(reply, 11, false);
    response.keep_alive(false);
    std::ostringstream text;
    text << response;
    return text.str();
  }();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!transient_accept_error(ec)) {
        on_fatal(Error(ec.message()));
        co_return;
      }
      // Out of descriptors and the like: pause instead of spinning, then go on serving.
      log_target("parly_serve::http")->warn("accept failed: {}", ec.message());
      if (ec != asio::error::connection_aborted) {
        asio::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(kUseTuple);
      }
      continue;
    }
    const Admission admitted = shared->lifecycle->admit();
    if (admitted == Admission::refused) {
      // Past the cap and its reserve (or stopping): the connection ends at once, keeping
      // descriptors for the rest.
      refuse_at_once(socket, refused_response);
      continue;
    }
    asio::co_spawn(executor, serve_connection(std::move(socket), shared, admitted == Admission::reserve), &log_escape);
  }
}

}  // namespace

std::vector<Route> v1_routes() {
  using bhttp::verb;
  return {
      {verb::get, "/v1/health", sync_route(&routes::health_handler)},
      {verb::get, "/v1/status", sync_route(&routes::status_handler)},
      {verb::get, "/v1/version", sync_route(&routes::version_handler)},
      {verb::get, "/v1/models", sync_route(&routes::models_handler)},
      {.method = verb::get, .path = std::string(session::kRealtimePath), .upgrade = realtime_route()},
      {verb::post, "/v1/calibrate/live", calibration_route()},
      {verb::get, "/v1/calibrate/live/status", sync_route(&routes::calibrate_live_status_handler)},
      {verb::post, "/v1/audio/transcriptions", transcription_route(), routes::kTranscriptionBodyLimit},
  };
}

std::string body_limit_message(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string size = limit % kMiB == 0 ? fmt::format("{} MiB", limit / kMiB) : fmt::format("{} bytes", limit);
  return fmt::format("request body is larger than the limit of {}", size);
}

RouteDecision decide(const std::vector<Route>& table, bhttp::verb method, std::string_view target) {
  const std::string_view path = path_of(target);
  RouteDecision decision;
  bool path_known = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].path != path) continue;
    path_known = true;
    const bool head_on_get = method == bhttp::verb::head && table[i].method == bhttp::verb::get;
    if (table[i].method == method || head_on_get) {
      decision.kind = RouteDecision::Kind::found;
      decision.index = i;
      decision.head = head_on_get;
      return decision;
    }
  }
  if (path_known) {
    decision.kind = RouteDecision::Kind::method_not_allowed;
    decision.allow = methods_text(table, path);
  }
  return decision;
}

std::expected<std::unique_ptr<Listener>, Error> Listener::bind(asio::io_context& io, const std::string& host,
                                                               std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return std::unexpected(Error(ec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) return std::unexpected(Error("could not resolve to any address"));
  }
  Error last("could not resolve to any address");
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(io);
    boost::system::error_code step;
    acceptor.open(endpoint.protocol(), step);
    if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) acceptor.bind(endpoint, step);
    if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
    if (!step) return std::unique_ptr<Listener>(new Listener(std::move(acceptor)));
    last = Error(fmt::format("{} (os error {})", step.message(), step.value()));
  }
  return std::unexpected(std::move(last));
}

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  const auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::serve(AppState state, std::vector<Route> table, std::function<void(Error)> on_fatal) {
  std::size_t largest = kBodyLimit;
  for (const auto& route : table) largest = std::max(largest, route.body_limit);
  if (!state.lifecycle) state.lifecycle = std::make_shared<ServerLifecycle>();
  boost::system::error_code ec;
  const auto local = acceptor_.local_endpoint(ec);
  const bool loopback = !ec && local.address().is_loopback();
  auto lifecycle = state.lifecycle;
  auto shared = std::make_shared<Shared>();
  shared->state = std::move(state);
  shared->table = std::move(table);
  shared->largest_body_limit = largest;
  shared->lifecycle = std::move(lifecycle);
  shared->loopback_bound = loopback;
  shared_ = shared;
  asio::co_spawn(acceptor_.get_executor(), accept_loop(acceptor_, std::move(shared), std::move(on_fatal)), &log_escape);
}

void Listener::replace_state(AppState state) {
  if (!shared_) return;
  std::lock_guard lock(shared_->state_mutex);
  shared_->state = std::move(state);
}

void Listener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace serve::http
