// Blocking HTTP GET for the model mirror, over libcurl: time-outs for connecting and for a stalled
// transfer, redirects followed (mirrors sit behind CDNs) but never from https down to http, only
// http and https, and loopback never sent through a proxy.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "serve/error.h"

namespace serve::model {

struct HttpGetOptions {
  long connect_timeout_seconds = 30;
  // A transfer slower than one byte per second for this long counts as stalled.
  long stall_timeout_seconds = 60;
  long max_redirects = 10;
};

// How a GET ended: the final status (after redirects), or a transport failure.
struct HttpGetOutcome {
  long status = 0;
  // Set when the body handler stopped the transfer; the handler's own reason.
  std::optional<Error> stopped;
};

// Called once the final status is known with each body chunk; returning an Error stops the
// transfer. It is not called for a status outside 2xx.
using HttpBodySink = std::function<std::optional<Error>(std::span<const char> chunk)>;

// Fails only for transport problems (connection, TLS, time-out, refused protocol) with the client's
// error text; a non-2xx status is an outcome, not a failure.
std::expected<HttpGetOutcome, Error> http_get(const std::string& url, const HttpBodySink& sink,
                                              const HttpGetOptions& options);

// "404 Not Found": the numeric status followed by its standard reason phrase when it has one.
std::string http_status_text(long status);

}  // namespace serve::model
