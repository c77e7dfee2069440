// Blocking HTTP over libcurl, shared by the server's model mirror and the client's uploads: one
// handle per request, time-outs from the caller, loopback hosts always reached without a proxy
// (so local audio never leaves the machine through http_proxy), and headers refused when they
// hold control characters instead of letting them split the request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace parly::common {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared case-insensitively.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// "404 Not Found": the numeric status followed by its standard reason phrase when it has one.
std::string http_status_text(long status);

// The value given to libcurl's no-proxy list: the loopback hosts, then the user's own no_proxy
// entries (a lone "*" keeps meaning every host). Pure, for tests.
std::string no_proxy_list(std::optional<std::string> user_no_proxy);

// One part of a multipart form. `data` must outlive the request; it is streamed, not copied.
struct HttpFormPart {
  std::string name;
  std::span<const char> data;
  std::optional<std::string> file_name;     // set for a file part
  std::optional<std::string> content_type;  // none: the part carries no content type
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::vector<HttpFormPart> form;    // a multipart/form-data body when not empty
  long total_timeout_seconds = 0;    // 0: no bound on the whole exchange
  long connect_timeout_seconds = 0;  // 0: libcurl's default
  // A whole-exchange bound finer than seconds (health probes); when set it replaces
  // total_timeout_seconds.
  long total_timeout_ms = 0;
  // The most body bytes kept; a longer body ends the transfer with an error of kind too_large.
  // 0: no bound.
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, in arrival order
  std::string body;
  // Set when the transfer broke after the status arrived: the body is incomplete.
  std::optional<Error> body_error;
};

// One libcurl handle. Creating it is the step that can fail for lack of resources; `perform`
// fails only when no response status arrived (connection, time-out, a request that cannot be
// built) with libcurl's own text. The error's kind tells the causes apart: timed_out, unreachable
// (nothing listening), closed (the server hung up first), protocol (not an HTTP answer),
// too_large (a header over libcurl's bound, or a body over max_body_bytes, also in body_error).
class HttpClient {
 public:
  static std::expected<HttpClient, Error> create();

  std::expected<HttpResponse, Error> perform(const HttpRequest& request);

 private:
  struct Handle;
  explicit HttpClient(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// Streaming GET for large downloads.
struct HttpGetOptions {
  long connect_timeout_seconds = 30;
  // A transfer slower than one byte per second for this long counts as stalled.
  long stall_timeout_seconds = 60;
  long max_redirects = 10;
  // Sent with the request (and, as libcurl does, an Authorization header only to the first host,
  // never to the host a redirect leads to). Names or values holding control characters are refused.
  HttpHeaders headers;
  // Polled while the transfer runs (about once a second even when no byte arrives); true stops it
  // with "transfer cancelled".
  std::function<bool()> cancelled;
  // Called once with the final 2xx status before its first body chunk (a 206 answers a Range).
  std::function<std::optional<Error>(long status)> on_status;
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

// Redirects are followed (mirrors sit behind CDNs) but never from https down to http, and only
// http and https are spoken. Fails only for transport problems with the client's error text; a
// non-2xx status is an outcome, not a failure.
std::expected<HttpGetOutcome, Error> http_get(const std::string& url, const HttpBodySink& sink,
                                              const HttpGetOptions& options);

}  // namespace parly::common
