// Route table, listener and per-connection coroutines. Everything here runs on the one I/O
// thread; a handler that needs the engine awaits the engine thread instead of blocking it.
#include "serve/http_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

#include "serve/calibration/routes.h"
#include "serve/logging.h"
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

Handler unavailable_route(std::string what) {
  return [what = std::move(what)](AppState state, Request request) -> asio::awaitable<routes::Reply> {
    co_return routes::unavailable_handler(state, request.headers, what);
  };
}

Handler calibration_route() {
  return [](AppState state, Request request) -> asio::awaitable<routes::Reply> {
    return routes::calibrate_live_handler(std::move(state), std::move(request.headers), std::move(request.body));
  };
}

Handler transcription_route() {
  return [](AppState state, Request request) -> asio::awaitable<routes::Reply> {
    return routes::audio_transcriptions_handler(std::move(state), std::move(request.headers), std::move(request.body));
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

struct Shared {
  AppState state;
  std::vector<Route> table;
  std::size_t largest_body_limit = kBodyLimit;
};

bhttp::response<bhttp::string_body> to_response(const routes::Reply& reply, unsigned version, bool head) {
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), version};
  if (reply.json) response.set(bhttp::field::content_type, "application/json");
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.content_length(reply.body.size());
  // A HEAD answer announces the GET body's length but carries no body.
  if (!head) response.body() = reply.body;
  return response;
}

asio::awaitable<routes::Reply> answer(const Shared& shared, bhttp::request<bhttp::string_body>& request) {
  // The body moves on to the handler: uploads can be tens of megabytes.
  Request in{.headers = headers_of(request), .body = std::move(request.body())};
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
  co_return co_await shared.table[decision.index].handler(shared.state, std::move(in));
}

// The 413 answer, then the connection ends. What the client still sends is read and dropped for a
// short while: closing with unread data resets the connection, and the client could lose the
// answer before reading it.
asio::awaitable<void> refuse_body(beast::tcp_stream& stream, unsigned version, std::size_t limit) {
  auto response = to_response(routes::error_response(413, body_limit_message(limit), "invalid_request_error"), version,
                              false);
  response.keep_alive(false);
  auto [write_error, written] = co_await bhttp::async_write(stream, response, kUseTuple);
  (void)written;
  if (write_error) co_return;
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

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Shared> shared) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // The header first, so the body is held to the limit of the route it is for.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(shared->largest_body_limit);
    auto [header_error, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
    (void)header_bytes;
    std::size_t limit = kBodyLimit;
    if (!header_error || header_error == bhttp::error::body_limit) {
      const RouteDecision route = decide(shared->table, parser.get().method(), parser.get().target());
      if (route.kind == RouteDecision::Kind::found) limit = shared->table[route.index].body_limit;
    }
    const bool declared_too_large = !header_error && parser.content_length() && *parser.content_length() > limit;
    if (header_error == bhttp::error::body_limit || declared_too_large) {
      co_await refuse_body(stream, parser.get().version(), limit);
      break;
    }
    if (header_error) break;  // closed by the client, or not HTTP at all
    parser.body_limit(limit);  // what a chunked body may add up to
    if (bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue") && !parser.is_done()) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
      auto [continue_error, continue_bytes] = co_await bhttp::async_write(stream, go_on, kUseTuple);
      (void)continue_bytes;
      if (continue_error) break;
    }
    auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
    (void)read_bytes;
    if (read_error == bhttp::error::body_limit) {
      co_await refuse_body(stream, parser.get().version(), limit);
      break;
    }
    if (read_error) break;
    auto& request = parser.get();
    const bool head = request.method() == bhttp::verb::head;

    routes::Reply reply;
    // GET /v1/realtime leaves HTTP for good once its upgrade checks pass: the connection then
    // belongs to a realtime session. Otherwise their refusal is the reply.
    const RouteDecision realtime = decide(shared->table, request.method(), request.target());
    if (realtime.kind == RouteDecision::Kind::found && shared->table[realtime.index].path == session::kRealtimePath &&
        routes::origin_allowed(headers_of(request))) {
      auto upgrade = session::realtime_ws_handler(shared->state, request);
      if (!upgrade.refusal) {
        // A named options value: GCC 12 can destroy a defaulted temporary argument of a coroutine
        // twice when the call sits inside co_await.
        session::SessionOptions options{};
        co_await session::run_realtime_upgrade(std::move(stream), shared->state, std::move(upgrade),
                                               std::move(options));
        co_return;
      }
      reply = std::move(*upgrade.refusal);
    } else {
      try {
        reply = co_await answer(*shared, request);
      } catch (const std::exception& e) {
        log_target("parly_serve::http")->error("request handler failed: {}", e.what());
        reply = routes::error_response(500, "internal server error", "server_error");
      }
    }
    auto response = to_response(reply, request.version(), head);
    response.keep_alive(request.keep_alive());
    auto [write_error, written] = co_await bhttp::async_write(stream, response, kUseTuple);
    (void)written;
    if (write_error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
  return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
         ec != asio::error::not_socket;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Shared> shared,
                                  std::function<void(Error)> on_fatal) {
  const auto executor = co_await asio::this_coro::executor;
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
    asio::co_spawn(executor, serve_connection(std::move(socket), shared), &log_escape);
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
      {verb::get, "/v1/realtime", unavailable_route("realtime transcription")},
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
  auto shared = std::make_shared<const Shared>(
      Shared{.state = std::move(state), .table = std::move(table), .largest_body_limit = largest});
  asio::co_spawn(acceptor_.get_executor(), accept_loop(acceptor_, std::move(shared), std::move(on_fatal)),
                 &log_escape);
}

void Listener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace serve::http
