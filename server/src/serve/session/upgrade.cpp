// Upgrade checks and hand-over. Beast performs the switch, but with a request rebuilt from the
// checked facts and our own accept value, so that the refusals and the accepted keys are the ones
// this route defines rather than Beast's stricter token rules.
#include "serve/session/upgrade.h"

#include <array>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "serve/routes.h"
#include "serve/session/events.h"
#include "serve/session/session.h"

namespace serve::session {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Decides whether a request may become a realtime session, then makes the switch and runs that
// session. realtime_ws_handler checks the method, the headers, the HTTP version, the query and the
// authorization in that order, and returns either a refusal or a model id with an accept key.
// run_realtime_upgrade takes that decision, has Beast accept a small rebuilt request, puts the
// prepared accept value into the response and moves the socket into realtime_session_loop. It does
// not look at the refusal, so its caller has to.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Beast wants a well-formed key in the request it switches on; the client's own key only feeds the
// accept value, which we compute ourselves.
constexpr std::string_view kPlaceholderKey = "dGhlIHNhbXBsZSBub25jZQ==";

routes::Reply text_reply(unsigned status, std::string body) {
  routes::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.json = false;
  reply.headers = {{"content-type", "text/plain; charset=utf-8"}};
  return reply;
}

using parly::common::ascii_iequals;

using parly::common::ascii_lower;

// Gives -1 for anything but a hex digit, which is how form_decode tells a real escape from a stray
// percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: malformed escapes stay as written, bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The two extra steps here and the loop's own one
      // pass the whole escape.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Validity is judged after all escapes are decoded, because one character may span several of
  // them: "%C3%A9" is valid only once both bytes stand together.
  if (parly::common::is_valid_utf8(bytes)) return bytes;
  std::string repaired;
  for (std::size_t i = 0; i < bytes.size();) {
    // The lead byte merely suggests a length; the check of the slice below decides. A stray
    // continuation byte such as 0x80 keeps length 1 and fails there.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead >= 0xf0) {
      len = 4;
    } else if (lead >= 0xe0) {
      len = 3;
    } else if (lead >= 0xc0) {
      len = 2;
    }
    if (i + len <= bytes.size() && parly::common::is_valid_utf8(std::string_view(bytes).substr(i, len))) {
      repaired.append(bytes, i, len);
      i += len;
    } else {
      // Only one byte is passed over, so a cut-off sequence does not swallow what follows: the
      // bytes E2 41 become U+FFFD and then A.
      repaired += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return repaired;
}

}  // namespace

std::expected<RealtimeQuery, Error> decode_realtime_query(std::string_view query) {
  RealtimeQuery decoded;
  std::size_t at = 0;
  // Each round sets `at` past the separator, so the loop ends even without one: for "model=a" the
  // end is 7 and `at` becomes 8. An empty query runs one round with an empty pair, which is
  // skipped.
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Without "=" the position is npos and the whole pair is the key. Decoding comes before the
    // comparison, so "mod%65l=x" names the model too.
    const std::string key = form_decode(pair.substr(0, eq));
    if (key != "model") continue;
    if (decoded.model)
      return std::unexpected(Error("duplicate field `model`", parly::common::ErrorKind::invalid_input));
    // A bare `model` gives an empty string rather than no value, so the handler does not fall back
    // to the server's own model for it.
    decoded.model = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return decoded;
}

std::string websocket_accept_key(std::string_view client_key) {
  std::string input(client_key);
  input += kWebSocketGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Base64 of the 20-byte digest needs 4 * ((20 + 2) / 3) = 28 characters. The extra byte takes
  // the terminating zero that EVP_EncodeBlock writes but leaves out of the length it returns.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

RealtimeUpgradeDecision realtime_ws_handler(const AppState& state, const UpgradeRequest& request) {
  routes::RequestHeaders headers;
  for (const auto& field : request)
    headers.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return realtime_ws_handler(state, request, headers);
}

RealtimeUpgradeDecision realtime_ws_handler(const AppState& state, const UpgradeRequest& request,
                                            const routes::RequestHeaders& headers) {
  RealtimeUpgradeDecision decision;
  // The model id and accept key are filled in after the last check, so a refused decision carries
  // them empty.
  auto refuse = [&](routes::Reply reply) {
    decision.refusal = std::move(reply);
    return decision;
  };
  // The view points into the request and is valid as long as the request is. Of a repeated field,
  // the first one counts.
  auto header = [&](bhttp::field field) -> std::optional<std::string_view> {
    const auto it = request.find(field);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };

  if (request.method() != bhttp::verb::get) return refuse(text_reply(405, "Request method must be `GET`"));
  // Connection may be a list such as "keep-alive, Upgrade", hence the search for the word where
  // the Upgrade check below wants the whole value to match.
  const auto connection = header(bhttp::field::connection);
  if (!connection || !parly::common::is_valid_utf8(*connection) ||
      ascii_lower(*connection).find("upgrade") == std::string::npos) {
    return refuse(text_reply(400, "Connection header did not include 'upgrade'"));
  }
  const auto upgrade = header(bhttp::field::upgrade);
  if (!upgrade || !ascii_iequals(*upgrade, "websocket")) {
    return refuse(text_reply(400, "`Upgrade` header did not include 'websocket'"));
  }
  const auto key = header(bhttp::field::sec_websocket_key);
  if (!key) return refuse(text_reply(400, "`Sec-WebSocket-Key` header missing"));
  const auto version = header(bhttp::field::sec_websocket_version);
  if (!version || !ascii_iequals(*version, "13")) {
    return refuse(text_reply(400, "`Sec-WebSocket-Version` header did not include '13'"));
  }
  // Only an HTTP/1.1 connection can be switched to another protocol.
  if (request.version() != 11) {
    return refuse(text_reply(426, "WebSocket request couldn't be upgraded since no upgrade state was present"));
  }

  const std::string_view target(request.target().data(), request.target().size());
  const std::size_t question = target.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  auto decoded = decode_realtime_query(query);
  if (!decoded) return refuse(text_reply(400, "Failed to deserialize query string: " + decoded.error().message()));

  // Authorization is checked after the request's form, so a malformed request gets its 400
  // whatever token it carries.
  if (!routes::is_authorized(state, headers)) return refuse(routes::unauthorized_response());

  decision.model_id = decoded->model ? *decoded->model : state.model;
  decision.accept_key = websocket_accept_key(*key);
  return decision;
}

boost::asio::awaitable<void> run_realtime_upgrade(beast::tcp_stream stream, AppState state,
                                                  RealtimeUpgradeDecision decision, SessionOptions options) {
  co_await run_realtime_upgrade(std::move(stream), std::move(state), std::move(decision), std::move(options),
                                std::string());
}

boost::asio::awaitable<void> run_realtime_upgrade(beast::tcp_stream stream, AppState state,
                                                  RealtimeUpgradeDecision decision, SessionOptions options,
                                                  std::string early_bytes) {
  WebSocket ws(std::move(stream));
  // A deadline left on the TCP stream from the HTTP stage would otherwise cut off a session that
  // outlasts it.
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(kMaxClientMessageBytes);
  ws.write_buffer_bytes(kSocketBufferBytes);
  // Beast computes an accept value from the placeholder key; the decorator runs before the
  // response is sent and replaces it with the one for the client's key.
  ws.set_option(beast::websocket::stream_base::decorator(
      [accept = decision.accept_key](beast::websocket::response_type& response) {
        response.set(bhttp::field::sec_websocket_accept, accept);
        response.set(bhttp::field::server, "parly-serve");
      }));

  // Extensions or subprotocols offered by the client are not copied here, so Beast negotiates
  // none.
  bhttp::request<bhttp::empty_body> checked{bhttp::verb::get, kRealtimePath, 11};
  checked.set(bhttp::field::host, "localhost");
  checked.set(bhttp::field::connection, "upgrade");
  checked.set(bhttp::field::upgrade, "websocket");
  checked.set(bhttp::field::sec_websocket_key, kPlaceholderKey);
  checked.set(bhttp::field::sec_websocket_version, "13");
  // The switch is made from the request's text followed by what the client sent after it, so a
  // first frame that shared the request's packet is the session's first message, not lost.
  std::ostringstream request_text;
  request_text << checked;
  std::string handed = request_text.str();
  handed += early_bytes;
  // as_tuple hands back the error code instead of throwing.
  auto [ec] = co_await ws.async_accept(boost::asio::buffer(handed), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  // A model still being converted after the start, or one the engine cannot run: the session is
  // told why and closed normally, as a session beyond the limit is.
  if (auto not_ready = routes::model_not_ready(state)) {
    // The text lives in a local because async_write borrows the buffer until it completes. The
    // results of the write and the close are ignored: the connection ends here either way.
    const std::string refusal = error_event(*not_ready, kModelNotReadyCode).dump();
    ws.text(true);
    (void)co_await ws.async_write(boost::asio::buffer(refusal), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await ws.async_close(beast::websocket::close_code::normal,
                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return;
  }
  co_await realtime_session_loop(std::move(ws), std::move(state), std::move(decision.model_id), std::move(options));
}

}  // namespace serve::session
