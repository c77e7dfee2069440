// The HTTP side of parly-serve on Boost.Beast: the route table and its pure matching rules, the
// listener that binds the start-up address, and one coroutine per connection on the server's
// single I/O context. Handlers are coroutines so that routes needing the engine can await it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "serve/error.h"
#include "serve/routes.h"
#include "serve/state.h"

namespace serve::http {

// The request-body limit of a route that sets none (and of requests no route takes).
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Request {
  routes::RequestHeaders headers;
  std::string body;
  // Set when the client closes its side while the request is being answered, or when a stop's
  // grace has passed: the request's work is then dropped or cancelled at its next step.
  std::shared_ptr<std::atomic<bool>> client_gone;
};

using Handler = std::function<boost::asio::awaitable<routes::Reply>(AppState, Request)>;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A route that can take the connection over for good (the realtime WebSocket). It makes its own
// checks in its own order, so the header checks made before a body is read leave it alone. A
// refusal comes back as the ordinary reply and the connection stays HTTP; otherwise it calls
// `taken`, takes the stream with the bytes read past the request, runs until the connection ends
// and returns nothing.
using UpgradeHandler = std::function<boost::asio::awaitable<std::optional<routes::Reply>>(
    AppState, const HttpRequest&, const routes::RequestHeaders&, boost::beast::tcp_stream&, std::string early_bytes,
    std::function<void()> taken)>;

struct Route {
  boost::beast::http::verb method;
  std::string path;
  Handler handler;                      // unset for an upgrade route
  std::size_t body_limit = kBodyLimit;  // a larger body is refused with 413 before the handler runs
  UpgradeHandler upgrade;               // set only for a route that takes the connection over
};

// The 413 message, naming the limit ("... the limit of 64 MiB").
std::string body_limit_message(std::size_t limit);

// The eight /v1 routes in registration order.
std::vector<Route> v1_routes();

// What the router does with one request line.
struct RouteDecision {
  enum class Kind { found, not_found, method_not_allowed } kind = Kind::not_found;
  std::size_t index = 0;  // the route, when found
  bool head = false;      // HEAD answered by a GET route: same reply without its body
  std::string allow;      // the path's methods, for 405
};

RouteDecision decide(const std::vector<Route>& table, boost::beast::http::verb method, std::string_view target);

// A bound, listening socket.
struct ListenerShared;

class Listener {
 public:
  // Resolves "host:port" (a literal address directly, a name through the resolver) and binds the
  // first address that accepts; fails with the last attempt's error, or "could not resolve to
  // any address".
  static std::expected<std::unique_ptr<Listener>, Error> bind(boost::asio::io_context& io, const std::string& host,
                                                              std::uint16_t port);

  std::uint16_t port() const;

  // Starts accepting on the I/O context; each connection is served with its own copy of `state`.
  // `on_fatal` runs when accepting fails for good.
  void serve(AppState state, std::vector<Route> table, std::function<void(Error)> on_fatal);
  // The state requests accepted from now on get (a model loaded after the start); safe from any
  // thread, requests already begun keep theirs.
  void replace_state(AppState state);

  void close();

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ListenerShared> shared_;
};

}  // namespace serve::http
