// libcurl behind one small function. The body arrives through the sink so a large archive never
// sits in memory, and the sink can stop a body that grows past what was promised.
#include "serve/model/http_fetch.h"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <memory>
#include <mutex>

namespace serve::model {
namespace {

// Performs one blocking GET per call on a curl handle of its own and sorts the end of it into a
// plain outcome, a body stopped by the sink, or a transport error. A Transfer on the caller's
// stack links http_get with the body callback, which notes there why it gave up. That note is
// needed because curl reports each such stop as the same write error.
void init_curl_once() {
  static std::once_flag once;
  // Global initialisation must finish before any handle is made, and concurrent first callers wait
  // here for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpBodySink* sink = nullptr;
  long status = 0;
  bool status_checked = false;
  bool refused_status = false;
  std::optional<Error> stopped;
};

// Any return value other than the byte count makes curl abort the transfer, so returning 0 is how
// the body is cut short.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t->status_checked) {
    // The status is already known when the first body bytes arrive, and it is read once per
    // transfer. With redirects followed, curl does not pass on the bodies of the redirects
    // themselves, so this is the final response's status.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    t->status_checked = true;
    t->refused_status = t->status < 200 || t->status > 299;
  }
  // The body of an error status is not wanted; stopping early saves reading it.
  if (t->refused_status) return 0;
  if (auto why = (*t->sink)(std::span<const char>(data, bytes))) {
    t->stopped = std::move(*why);
    return 0;
  }
  return bytes;
}

bool is_https(const std::string& url) {
  return url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
}

}  // namespace

std::expected<HttpGetOutcome, Error> http_get(const std::string& url, const HttpBodySink& sink,
                                              const HttpGetOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(Error("failed creating HTTP client"));
  CURL* curl = handle.get();
  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https cannot be redirected down to plain http; one that starts on
  // http may go to either.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  // Gives up when less than one byte per second arrives for the whole stall period. No limit is
  // set on the total time, so a large file may take as long as it needs while data flows.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  // Loopback hosts are reached directly even when a proxy is configured in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");

  const CURLcode rc = curl_easy_perform(curl);
  // The callback does not run for a response without a body, so the status is fetched here in that
  // case.
  if (!t.status_checked) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  // Both deliberate stops must be tested before rc. A 404 with a body, for example, ends with a
  // curl write error, yet it is returned as an outcome with status 404.
  if (t.stopped) return HttpGetOutcome{.status = t.status, .stopped = std::move(t.stopped)};
  if (t.refused_status) return HttpGetOutcome{.status = t.status, .stopped = std::nullopt};
  if (rc != CURLE_OK) {
    // curl may leave the buffer empty, and then its generic text for the code is used.
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
    return std::unexpected(Error(detail));
  }
  return HttpGetOutcome{.status = t.status, .stopped = std::nullopt};
}

// Gives "404 Not Found" for 404, but only the number for a code without a known reason phrase or
// outside 100 to 999.
std::string http_status_text(long status) {
  namespace bhttp = boost::beast::http;
  if (status >= 100 && status <= 999) {
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    if (!reason.empty() && reason != "<unknown-status>") return fmt::format("{} {}", status, std::string_view(reason));
  }
  return fmt::format("{}", status);
}

}  // namespace serve::model
