// Beast over Asio for the realtime WebSocket: one template for the plain and the TLS stream, the
// connection steps, and the close that never waits on a silent peer for longer than its bound.
#include "recording/realtime_worker_socket.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace parly::recording {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using boost::system::error_code;
using net::ip::tcp;
using parly::common::Error;
using parly::common::ErrorKind;

namespace {

// Completion errors come back as the first tuple element instead of as exceptions, so each step
// below can turn its own failure into a return value. A throwing token would send a plain network
// failure out through the future that the worker thread blocks on.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::chrono::seconds kConnectTimeout{30};

// The template argument is the layer under the WebSocket: a TCP stream, or a TLS stream over one.
// Callers hold it as a RealtimeSocket, so only the connection steps know which was chosen. The
// stream has no lock of its own, so its operations have to be started on the strand it was built
// with.
template <typename Next>
class BeastSocket final : public RealtimeSocket {
 public:
  BeastSocket(websocket::stream<Next> ws, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(std::move(ws)) {}

  // The caller keeps the message alive until this completes: data payloads are sent from its
  // buffer without a copy. Beast allows one data write at a time, so the next must wait for this
  // one's result.
  net::awaitable<error_code> write(const WsMessage& message) override {
    switch (message.kind) {
      case WsMessageKind::Text:
      case WsMessageKind::Binary: {
        // The text flag is a setting of the stream and stays as it was last set, so it is chosen
        // again before each data message.
        ws_.text(message.kind == WsMessageKind::Text);
        auto [ec, n] = co_await ws_.async_write(net::buffer(message.payload), kUseTuple);
        (void)n;
        co_return ec;
      }
      case WsMessageKind::Ping: {
        const websocket::ping_data payload = control_payload(message.payload);
        auto [ec] = co_await ws_.async_ping(payload, kUseTuple);
        co_return ec;
      }
      case WsMessageKind::Pong: {
        const websocket::ping_data payload = control_payload(message.payload);
        auto [ec] = co_await ws_.async_pong(payload, kUseTuple);
        co_return ec;
      }
      case WsMessageKind::Close:
        co_return co_await close();
    }
    co_return error_code{};
  }

  // Completes with one whole message, however many frames carried it. Beast handles incoming
  // control frames inside this call, so pings are answered only while a read is pending. On an
  // error the payload stays unset, and a partly received message is dropped.
  net::awaitable<WsReadResult> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    (void)n;
    WsReadResult result;
    result.error = ec;
    if (!ec) {
      result.text = ws_.got_text();
      result.payload = beast::buffers_to_string(buffer.data());
    }
    co_return result;
  }

  net::awaitable<error_code> close() override {
    // Beast takes one close per stream; a stream the peer or a failure already ended is closed.
    if (close_started_ || !ws_.is_open()) co_return error_code{};
    // Set before the suspension, so that a second close arriving while the first still waits for
    // the peer returns at once. That second caller gets success without waiting for the handshake
    // to end.
    close_started_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kUseTuple);
    // The frame is out when the wait for the answer timed out or a concurrent read saw the end.
    if (ec == beast::error::timeout || ec == net::error::operation_aborted || ec == websocket::error::closed) {
      co_return error_code{};
    }
    co_return ec;
  }

  // Closes the TCP socket under any TLS layer, with no close frame. Pending operations then
  // complete with an error; a read left pending would keep the runtime threads inside run() and
  // block their join. A repeated call does no harm, as the error is ignored.
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Beast's ping_data is a fixed-capacity string that throws when overfilled, so the cut comes
  // first: a payload of 200 bytes is sent as its first 125.
  static websocket::ping_data control_payload(const std::string& payload) {
    // Control frames carry at most 125 bytes.
    return websocket::ping_data(payload.substr(0, std::min<std::size_t>(payload.size(), 125)));
  }

  // Members are destroyed in reverse order, so this must stay declared before ws_. It is null for
  // a plain connection.
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  bool close_started_ = false;
};

// The host is kept in two forms: host is the bare name or address for the resolver and the
// certificate check, while host_header keeps the URL's own spelling, with IPv6 brackets and any
// explicit port.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

std::expected<Target, std::string> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid URL {}: {}", url, parsed.error().message()));
  Target target;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) {
    return std::unexpected(fmt::format("unsupported URL scheme in {}", url));
  }
  target.tls = scheme == boost::urls::scheme::wss;
  target.host = std::string(parsed->host_address());
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    target.host = target.host.substr(target.host.starts_with('[') ? 1 : 0);
    if (target.host.ends_with(']')) target.host.pop_back();
  }
  // A wss URL without a port gives 443, a ws one 80. The default goes only to the resolver and is
  // not added to host_header.
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(parsed->encoded_host_and_port());
  target.path = std::string(parsed->encoded_path());
  // The request target must start with a slash even when the URL has no path: with only the query
  // a=1, the path becomes "/" and then "/?a=1". Path and query stay percent-encoded, as the
  // request line needs them.
  if (target.path.empty()) target.path = "/";
  if (parsed->has_query()) target.path += "?" + std::string(parsed->encoded_query());
  return target;
}

template <typename Next>
net::awaitable<std::expected<std::shared_ptr<RealtimeSocket>, Error>> handshake(
    websocket::stream<Next>& ws, const std::shared_ptr<ssl::context>& tls, const Target& target,
    const server_client::RealtimeWsRequest& request) {
  // The WebSocket stream runs its own timers, and Beast requires the TCP stream's deadline to be
  // off by then. Left on, the connect deadline would later cut a working connection.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The decorator runs while the handshake builds its request, so it has to be set first. It owns
  // a copy of the headers, and set() replaces a field of the same name instead of adding a second
  // one.
  ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.host_header, target.path, kUseTuple);
  if (ec) {
    // Only here did the server send a complete HTTP answer, so its status joins the text, for
    // example "(HTTP 401 Unauthorized)". The separate kind tells a refusal from a broken
    // connection.
    if (ec == websocket::error::upgrade_declined) {
      co_return std::unexpected(
          Error(fmt::format("{} (HTTP {} {})", ec.message(), response.result_int(), std::string(response.reason())),
                ErrorKind::rejected));
    }
    co_return std::unexpected(Error(ec.message(), ec == beast::error::timeout ? ErrorKind::timed_out
                                                  : is_end_of_stream(ec)      ? ErrorKind::closed
                                                                              : ErrorKind::protocol));
  }
  // From here the stream's own time-out bounds only the close handshake.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kRealtimeCloseTimeout;
  // A server that stays silent between messages is no error, so a pending read may wait without
  // limit; close() or abort() is what ends it.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // On success the stream is moved out of the caller's local variable, which must not be used
  // afterwards.
  co_return std::make_shared<BeastSocket<Next>>(std::move(ws), tls);
}

}  // namespace

// Covers both orderly ends: a WebSocket close, and a peer that ended the TCP stream without one.
bool is_end_of_stream(const error_code& error) {
  return error == websocket::error::closed || error == net::error::eof;
}

// Resolves, connects, adds TLS for wss, then upgrades to WebSocket; the first failure ends it, and
// the local streams close their socket on the way out. The request is taken by value because the
// coroutine may still be suspended after the caller's expression has ended.
net::awaitable<std::expected<std::shared_ptr<RealtimeSocket>, Error>> connect_realtime_socket(
    Strand strand, server_client::RealtimeWsRequest request) {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(Error(std::move(target.error()), ErrorKind::invalid_input));

  tcp::resolver resolver(strand);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(target->host, target->port, kUseTuple);
  if (resolve_error) co_return std::unexpected(Error(resolve_error.message(), ErrorKind::unreachable));

  beast::tcp_stream tcp_stream(strand);
  // This is one deadline, not one per step: for wss it also covers the TLS handshake below, so a
  // connect of 20 seconds leaves that handshake 10. Name resolution comes before it and is not
  // bounded by it.
  tcp_stream.expires_after(kConnectTimeout);
  auto [connect_error, endpoint] = co_await tcp_stream.async_connect(endpoints, kUseTuple);
  (void)endpoint;
  if (connect_error) {
    co_return std::unexpected(Error(connect_error.message(), connect_error == beast::error::timeout
                                                                 ? ErrorKind::timed_out
                                                                 : ErrorKind::unreachable));
  }

  if (!target->tls) {
    // Arguments of an awaited call stay named: GCC 12 mishandles temporaries in co_await.
    websocket::stream<beast::tcp_stream> ws(std::move(tcp_stream));
    const std::shared_ptr<ssl::context> no_tls;
    co_return co_await handshake(ws, no_tls, *target, request);
  }

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec)
    co_return std::unexpected(Error(fmt::format("failed loading the system's root certificates: {}", ec.message())));
  tls->set_verify_mode(ssl::verify_peer);
  ssl::stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls);
  // Server name, verify mode and verify callback must all be set before the handshake, which is
  // where they are used. The name lets a server with several hosts pick the right certificate.
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target->host.c_str())) {
    co_return std::unexpected(Error("failed setting the TLS server name"));
  }
  // Chain verification alone would accept a valid certificate issued for another host; this also
  // ties it to the host from the URL.
  tls_stream.set_verify_callback(ssl::host_name_verification(target->host));
  auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::client, kUseTuple);
  if (tls_error) co_return std::unexpected(Error(tls_error.message(), ErrorKind::protocol));
  websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(tls_stream));
  co_return co_await handshake(ws, tls, *target, request);
}

}  // namespace parly::recording
