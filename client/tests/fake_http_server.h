// A scripted HTTP server on loopback for upload tests: it records each request (headers and the
// multipart form fields in order) and answers with the next scripted reply.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parly_test {

struct FormField {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FormField> fields;

  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  unsigned status = 200;
  std::string body = R"({"text":"hello"})";
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  void script(ScriptedReply reply);
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

// The fields of a multipart/form-data body, in order.
std::vector<FormField> parse_multipart(const std::string& content_type, const std::string& body);

}  // namespace parly_test
