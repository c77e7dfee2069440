// One connection at a time on a thread of its own; enough for a client that sends one request.
#include "fake_http_server.h"

#include <boost/beast/http/string_body.hpp>

namespace parly_test {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Accepts loopback connections on a background thread, records each parsed request and answers it
// with the next queued reply, or with a default one when the queue is empty. The test thread and
// the server thread share the queue, the records and the stop flag under one mutex. Multipart
// bodies are split into fields before they are recorded, and the raw body is not kept.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first match wins, so name has to come before filename in the header, because filename="
// contains name=" as well.
std::optional<std::string> param(const std::string& header, const std::string& key) {
  const auto at = header.find(key + "=\"");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size() + 2;
  return header.substr(start, header.find('"', start) - start);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

// Returns the parts read so far when it meets a malformed one, and nothing without a boundary. The
// boundary must be the last parameter of the content type.
std::vector<FormField> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<FormField> fields;
  const auto b = content_type.find("boundary=");
  if (b == std::string::npos) return fields;
  std::string boundary = content_type.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  // On each pass pos is at a delimiter; one followed by "--" ends the body.
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const auto headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string::npos) break;
    const std::string part_headers = body.substr(pos, headers_end - pos);
    // The CRLF before a delimiter belongs to the delimiter and not to the data. Skipping it with
    // next + 2 puts pos back on the delimiter.
    const auto next = body.find("\r\n" + delimiter, headers_end + 4);
    if (next == std::string::npos) break;
    FormField field;
    field.data = body.substr(headers_end + 4, next - headers_end - 4);
    std::size_t line_start = 0;
    while (line_start < part_headers.size()) {
      auto line_end = part_headers.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = part_headers.size();
      const std::string line = part_headers.substr(line_start, line_end - line_start);
      const std::string key = lower(line.substr(0, line.find(':')));
      if (key == "content-disposition") {
        field.name = param(line, "name").value_or("");
        field.file_name = param(line, "filename");
      } else if (key == "content-type") {
        field.content_type = line.substr(line.find(':') + 2);
      }
      line_start = line_end + 2;
    }
    fields.push_back(std::move(field));
    pos = next + 2;
  }
  return fields;
}

// Port 0 lets the system choose a free port. The socket is already listening when the constructor
// returns, so clients may connect at once.
FakeHttpServer::FakeHttpServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    // The flag must be set before the wake-up connection. Otherwise the thread could take that
    // connection for a client and wait for a request that never comes, and the join would hang.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  boost::system::error_code ec;
  tcp::socket wake(io_);
  wake.connect(acceptor_.local_endpoint(), ec);
  thread_.join();
}

void FakeHttpServer::script(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::serve() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (ec) continue;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Beast's default limit for a request body is 1 MB, too small for larger uploads.
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) continue;
    const auto& req = parser.get();
    RecordedRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    for (const auto& field : req)
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.fields = parse_multipart(std::string(req[http::field::content_type]), req.body());
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is written, so a client that has its reply will find its
      // request in requests().
      requests_.push_back(std::move(record));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "application/json");
    // Set after the content type, so a scripted header can replace it.
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = reply.body;
    res.prepare_payload();
    res.keep_alive(false);
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace parly_test
