// The /v1 route handlers as pure functions of the server state and the request headers: the
// bearer check, the error bodies, the origin guard and the health, status, version and models
// bodies. No socket is involved here; the HTTP layer (http_server.h) carries the replies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/state.h"

namespace serve::routes {

inline constexpr std::string_view kBuiltAt = "2026-06-12T13:51:14Z";
inline constexpr std::string_view kServiceName = "parly-serve";

// One reply: status, body and whether the body is JSON. An empty body with json false carries no
// content type (the router's own 404 and 405 answers).
struct Reply {
  unsigned status = 200;
  std::string body;
  bool json = true;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header fields
};

// Request header fields in arrival order; names compare without case.
struct RequestHeaders {
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
};

// The bearer check: no key configured, or the first `authorization` value is exactly "Bearer "
// followed by the key (visible ASCII or tab only; no trimming, no case folding). The key is
// compared in constant time so its bytes cannot be found by timing replies.
bool is_authorized(const std::optional<std::string>& api_key, const RequestHeaders& headers);
inline bool is_authorized(const AppState& state, const RequestHeaders& headers) {
  return is_authorized(state.api_key, headers);
}

Reply error_response(unsigned status, std::string_view message, std::string_view type);
Reply unauthorized_response();

// A browser page must not drive the server: a request whose Origin names anything but a loopback
// host (localhost, 127.0.0.0/8, ::1) is refused with 403 before any route runs. Requests without
// Origin (every native client) pass.
bool is_loopback_origin(std::string_view origin);
bool origin_allowed(const RequestHeaders& headers);
Reply forbidden_origin_response();

// A page whose domain rebinds to 127.0.0.1 sends its own name as Host. While the server listens
// on a loopback address only "localhost", an IPv4 loopback literal (127.0.0.0/8, so a server
// started on 127.0.0.2 can be named) and "[::1]" (with any port) are answered; the others get 403.
// Requests without Host pass.
bool is_loopback_host(std::string_view host);
bool host_allowed(const RequestHeaders& headers);
Reply forbidden_host_response();

// The reason the speech backend can no longer work, when it cannot.
std::optional<std::string> backend_broken(const AppState& state);
// Why the model cannot take work yet: the setup issue of a model still being converted or loaded
// after the start, or of its failed conversion, or a file the engine needs missing from the folder
// it was started on. Uploads, realtime sessions and calibrations are refused with it.
std::optional<std::string> model_not_ready(const AppState& state);

nlohmann::json health_body(const AppState& state);
nlohmann::json status_body(const AppState& state);
nlohmann::json version_body();
nlohmann::json models_body(const AppState& state);

Reply health_handler(const AppState& state, const RequestHeaders& headers);
Reply status_handler(const AppState& state, const RequestHeaders& headers);
Reply version_handler(const AppState& state, const RequestHeaders& headers);
Reply models_handler(const AppState& state, const RequestHeaders& headers);

// Routes whose work arrives with later parts of the server: the key check, then 503 naming what
// is missing.
Reply unavailable_handler(const AppState& state, const RequestHeaders& headers, std::string_view what);

}  // namespace serve::routes
