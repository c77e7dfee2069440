// The entry of the realtime protocol, GET /v1/realtime: the upgrade and query checks with their
// refusals, the bearer check, and the hand-over of the switched connection to a session. The
// checks are a pure function of the request; the HTTP layer calls run_realtime_upgrade only when
// they pass.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "serve/routes.h"
#include "serve/session/session.h"
#include "serve/state.h"

namespace serve::session {

inline constexpr std::string_view kRealtimePath = "/v1/realtime";

struct RealtimeQuery {
  std::optional<std::string> model;
};

// Decodes a query string as form data ("+" is a blank, percent escapes decoded); a `model` key
// given twice is an error, described after "Failed to deserialize query string: ".
std::expected<RealtimeQuery, Error> decode_realtime_query(std::string_view query);

// The RFC 6455 accept value for a client key.
std::string websocket_accept_key(std::string_view client_key);

struct RealtimeUpgradeDecision {
  std::optional<routes::Reply> refusal;  // the answer when the upgrade does not happen
  std::string model_id;
  std::string accept_key;
};

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// routes::realtime_ws_handler: the checks in their order, then the model id. `headers` are the
// request's fields with their values as sent (the bearer check compares them byte for byte).
RealtimeUpgradeDecision realtime_ws_handler(const AppState& state, const UpgradeRequest& request,
                                            const routes::RequestHeaders& headers);
// The same with the fields as parsed.
RealtimeUpgradeDecision realtime_ws_handler(const AppState& state, const UpgradeRequest& request);

// Answers 101 and runs the session until it ends. A switch that fails ends silently.
boost::asio::awaitable<void> run_realtime_upgrade(boost::beast::tcp_stream stream, AppState state,
                                                  RealtimeUpgradeDecision decision, SessionOptions options = {});
// The same, with the bytes that arrived after the request (the client's first frames).
boost::asio::awaitable<void> run_realtime_upgrade(boost::beast::tcp_stream stream, AppState state,
                                                  RealtimeUpgradeDecision decision, SessionOptions options,
                                                  std::string early_bytes);

}  // namespace serve::session
