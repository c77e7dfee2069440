// libcurl behind a small request/response surface. Every handle gets the same base settings:
// no signals (curl runs on threads of ours), its own error text, only http and https, and the
// loopback rule for proxies.
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <fmt/format.h>
#include <list>
#include <mutex>

#include "common/ascii.h"
#include "common/env.h"

namespace parly::common {
namespace {

// Two kinds of transfer run on one set of libcurl settings: a client that reuses its handle and
// collects the response in memory, and a one-off GET that passes the body on chunk by chunk. Both
// block in curl_easy_perform while callbacks fill a struct on the caller's stack. A callback ends
// a transfer by its return value and leaves the reason in that struct, so the struct is looked at
// before libcurl's own code, which only says that a callback stopped it.
void init_curl_once() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until libcurl's global state is ready.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A byte that would end or split a header line (everything below a blank but tab, and DEL).
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of UTF-8 text from 0x80 up are negative and would count as
    // below 0x20 without this cast.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The lower-case name wins, even when it is set to an empty text; the upper-case one is read only
// when the first is absent or not valid UTF-8.
std::optional<std::string> user_no_proxy() {
  if (auto v = env_text("no_proxy")) return v;
  return env_text("NO_PROXY");
}

// libcurl keeps the `error_text` pointer and writes up to CURL_ERROR_SIZE bytes to it, so the
// buffer must have that size and outlive the transfer. Setting CURLOPT_NOPROXY makes libcurl
// ignore the no_proxy variables, which is why the user's own list is merged in here.
void apply_base_settings(CURL* curl, char* error_text) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const std::string no_proxy = no_proxy_list(user_no_proxy());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());  // libcurl copies the text
}

std::string failure_text(CURLcode rc, const char* error_text) {
  // The buffer stays empty when libcurl has no detail to add; the general text of the code then
  // stands in.
  return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Adds each header as its own line ("Name: value", or "Name;" for an empty value); a name or value
// that could split the request (a control character, a colon in the name) is refused by name.
std::expected<void, Error> append_headers(SlistPtr& list, const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || has_control(name) || name.find(':') != std::string::npos || has_control(value)) {
      // A name with control characters is not repeated in the message, so they cannot reach a
      // terminal or log through it.
      return std::unexpected(Error(fmt::format("invalid HTTP header {}", has_control(name) ? "name" : name)));
    }
    // To libcurl "Name:" with nothing after it means leaving that header out; the semicolon form
    // sends it with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list as it was, still owned by `list`.
    if (!grown) return std::unexpected(Error("out of memory building HTTP headers"));
    // Appending to a non-empty list returns the same head, so without this release the reset would
    // free the list it has just been given.
    list.release();
    list.reset(grown);
  }
  return {};
}

// The read position in one form part; the bytes stay where the caller has them.
struct PartCursor {
  std::span<const char> data;
  std::size_t offset = 0;
};

std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* cursor = static_cast<PartCursor*>(user);
  // At the end this is 0, which libcurl takes as the end of the part: 10 bytes through a 4-byte
  // buffer go out as 4, 4, 2, then 0.
  const std::size_t n = std::min(size * count, cursor->data.size() - cursor->offset);
  std::memcpy(buffer, cursor->data.data() + cursor->offset, n);
  cursor->offset += n;
  return n;
}

// Lets libcurl rewind a part when it has to send the body again, for example after a reused
// connection turned out dead. An offset equal to the size is allowed and means the end.
int seek_part(void* user, curl_off_t offset, int origin) {
  auto* cursor = static_cast<PartCursor*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > cursor->data.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  cursor->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// What the callbacks of one `perform` call share. `body_over_limit` tells our own stop from any
// other write error; a `max_body_bytes` of 0 means no limit.
struct Exchange {
  HttpResponse response;
  std::size_t max_body_bytes = 0;
  bool body_over_limit = false;
};

// What a failed transfer means for the caller, by libcurl's code.
ErrorKind failure_kind(CURLcode rc) {
  // A stop by the body limit would land in `general` here, so `perform` handles that case before
  // asking.
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timed_out;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::unreachable;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::closed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::protocol;
    // libcurl refuses a response header over its own bound (100 KiB) with an out-of-memory code
    // before 8.6, and with CURLE_TOO_LARGE since.
    case CURLE_OUT_OF_MEMORY:
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:
#endif
      return ErrorKind::too_large;
    default:
      return ErrorKind::general;
  }
}

std::string failure_message(CURLcode rc, const char* error_text) {
  std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  // Before 8.6 libcurl reports a response header over its bound as CURLE_OUT_OF_MEMORY, in the
  // words "Out of memory", which send the reader the wrong way; CURLE_TOO_LARGE names it itself.
  if (rc == CURLE_OUT_OF_MEMORY) text = "response header larger than the 100 KiB libcurl accepts";
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // Each response (an interim 100 Continue, a redirect) starts with its status line.
  if (line.starts_with("HTTP/")) {
    // Only the headers of the last response are kept.
    ex->response.headers.clear();
    return bytes;
  }
  // The blank line that closes the headers has no colon and is skipped. A repeated header keeps
  // one entry per line, in the order received.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return bytes;
}

std::size_t on_response_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  // The body never grows past the limit, so the subtraction cannot wrap, while adding the sizes
  // could. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 ends the transfer.
  if (ex->max_body_bytes != 0 && bytes > ex->max_body_bytes - ex->response.body.size()) {
    ex->body_over_limit = true;
    return 0;  // ends the transfer
  }
  ex->response.body.append(data, bytes);
  return bytes;
}

// State of one `http_get`. `stopped` holds the reason when cancellation, `on_status` or the sink
// ended the transfer; `refused_status` marks an end caused by the status alone.
struct Transfer {
  CURL* curl = nullptr;
  const HttpBodySink* sink = nullptr;
  const HttpGetOptions* options = nullptr;
  long status = 0;
  bool status_checked = false;
  bool refused_status = false;
  bool status_announced = false;
  std::optional<Error> stopped;
};

// libcurl calls this also while no data flows, so a cancel takes effect during a connect or a
// stall; a non-zero result aborts the transfer.
int on_sink_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->cancelled && t->options->cancelled()) {
    // A reason already left by the body callback is kept.
    if (!t->stopped) t->stopped = Error("transfer cancelled");
    return 1;
  }
  return 0;
}

std::size_t on_sink_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t->status_checked) {
    // By the first body byte the headers of the final response are complete, so one look at the
    // status is enough; libcurl does not pass on the bodies of redirects it follows.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    t->status_checked = true;
    t->refused_status = t->status < 200 || t->status > 299;
  }
  // The body of an error status is not wanted; stopping early saves reading it.
  if (t->refused_status) return 0;
  if (t->options->cancelled && t->options->cancelled()) {
    t->stopped = Error("transfer cancelled");
    return 0;
  }
  if (!t->status_announced) {
    // Set before the call, so `on_status` runs at most once and before the sink sees any data. A
    // refused status or an empty body never gets this far.
    t->status_announced = true;
    if (t->options->on_status) {
      if (auto why = t->options->on_status(t->status)) {
        t->stopped = std::move(*why);
        return 0;
      }
    }
  }
  // The span points into libcurl's buffer and is valid only during this call.
  if (auto why = (*t->sink)(std::span<const char>(data, bytes))) {
    t->stopped = std::move(*why);
    return 0;
  }
  return bytes;
}

bool is_https(const std::string& url) {
  return url.size() >= 8 && ascii_iequals(std::string_view(url).substr(0, 8), "https://");
}

}  // namespace

// The first match wins, whatever its case. The view points into `headers`, which must outlive it.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string http_status_text(long status) {
  namespace bhttp = boost::beast::http;
  // 404 gives "404 Not Found"; a code Beast has no phrase for, or one outside this range such as 0
  // for no response, gives the bare number.
  if (status >= 100 && status <= 999) {
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    if (!reason.empty() && reason != "<unknown-status>") return fmt::format("{} {}", status, std::string_view(reason));
  }
  return fmt::format("{}", status);
}

std::string no_proxy_list(std::optional<std::string> user) {
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!user) return list;
  const std::string own = trim(*user);
  // libcurl takes "*" as "no proxy for any host" only when it is the whole list, so it must not be
  // joined to the others.
  if (own == "*") return own;
  if (!own.empty()) list += "," + own;
  return list;
}

struct HttpClient::Handle {
  CurlPtr curl{nullptr, &curl_easy_cleanup};
};

std::expected<HttpClient, Error> HttpClient::create() {
  init_curl_once();
  auto handle = std::make_shared<Handle>();
  handle->curl.reset(curl_easy_init());
  if (!handle->curl) return std::unexpected(Error("libcurl could not create a handle"));
  return HttpClient(std::move(handle));
}

std::expected<HttpResponse, Error> HttpClient::perform(const HttpRequest& request) {
  CURL* curl = handle_->curl.get();
  // Clears the options of the previous call but keeps open connections for reuse. The handle
  // serves one transfer at a time, so calls that share it must not overlap.
  curl_easy_reset(curl);
  char error_text[CURL_ERROR_SIZE] = {0};
  apply_base_settings(curl, error_text);

  SlistPtr headers(nullptr, &curl_slist_free_all);
  // A large form would otherwise wait for a "100 Continue" that many servers never send.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (auto added = append_headers(headers, request.headers); !added) return std::unexpected(std::move(added.error()));

  MimePtr mime(nullptr, &curl_mime_free);
  // libcurl holds the address of each cursor until the transfer ends; a list never moves its
  // elements as it grows, a vector would.
  std::list<PartCursor> cursors;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(curl));
    for (const auto& field : request.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, field.name.c_str());
      auto& cursor = cursors.emplace_back(PartCursor{field.data, 0});
      // No free function is given: the bytes belong to the request and must stay alive until
      // `perform` returns.
      curl_mime_data_cb(part, static_cast<curl_off_t>(field.data.size()), &read_part, &seek_part, nullptr, &cursor);
      if (field.file_name) curl_mime_filename(part, field.file_name->c_str());
      if (field.content_type) curl_mime_type(part, field.content_type->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  }

  Exchange ex;
  ex.max_body_bytes = request.max_body_bytes;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    // This changes only the method word in the request line; whether a body is sent still depends
    // on the form.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_response_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  // Milliseconds win when both are set; with neither, the transfer has no total limit.
  if (request.total_timeout_ms > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  } else if (request.total_timeout_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.total_timeout_seconds);
  }
  if (request.connect_timeout_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Read after a failure too: 0 means that no status line arrived, which below separates no
  // response from a broken one.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.response.status);
  // The handle keeps pointers into this call's lists; forget them before they go.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
  if (rc != CURLE_OK) {
    // The kind stays recognisable through every added context.
    if (ex.body_over_limit) {
      // The part already read is dropped, but the caller still gets the status and headers, with
      // the reason in `body_error`.
      ex.response.body.clear();
      ex.response.body_error =
          Error(fmt::format("response body larger than {} bytes", request.max_body_bytes), ErrorKind::too_large);
      return std::move(ex.response);
    }
    const ErrorKind kind = failure_kind(rc);
    // A header refused after the status line still means no usable response.
    if (ex.response.status == 0 || kind == ErrorKind::too_large) {
      return std::unexpected(Error(failure_message(rc, error_text), kind));
    }
    // The response broke off after its status: what arrived is returned, so a caller must check
    // `body_error` before using the body.
    ex.response.body_error = Error(failure_message(rc, error_text), kind);
  }
  return std::move(ex.response);
}

std::expected<HttpGetOutcome, Error> http_get(const std::string& url, const HttpBodySink& sink,
                                              const HttpGetOptions& options) {
  init_curl_once();
  CurlPtr handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(Error("failed creating HTTP client"));
  CURL* curl = handle.get();
  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  // `t` only points to the caller's sink and options, which is enough because the transfer ends
  // before this function returns.
  t.options = &options;
  char error_text[CURL_ERROR_SIZE] = {0};
  apply_base_settings(curl, error_text);

  SlistPtr headers(nullptr, &curl_slist_free_all);
  if (auto added = append_headers(headers, options.headers); !added) return std::unexpected(std::move(added.error()));
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (options.cancelled) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_sink_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // libcurl calls the progress function only with this switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_sink_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  // A download that starts on https may not be redirected to plain http; one that starts on http
  // may move to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  // Less than 1 byte per second for the whole stall time ends the transfer. There is no total
  // limit, so a slow but moving download may go on.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);

  const CURLcode rc = curl_easy_perform(curl);
  // Without a body the write callback never ran, so an empty 404 gets its status here.
  if (!t.status_checked) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  // Our own stops also make `rc` an error, so both checks must come before the one on `rc`, or a
  // cancel would be reported as a failed transfer.
  if (t.stopped) return HttpGetOutcome{.status = t.status, .stopped = std::move(t.stopped)};
  if (t.refused_status) return HttpGetOutcome{.status = t.status, .stopped = std::nullopt};
  if (rc != CURLE_OK) return std::unexpected(Error(failure_text(rc, error_text)));
  return HttpGetOutcome{.status = t.status, .stopped = std::nullopt};
}

}  // namespace parly::common
