// A loopback HTTP server with fixed responses by path, every request recorded: the test server's
// routed replies under the names the update and feed tests use. Unknown paths get 404.
#pragma once

#include <QByteArray>

#include <map>
#include <string>
#include <vector>

#include "parly_app_testing/http_test_server.h"

namespace parly_app_testing {

class StaticHttpServer {
 public:
  struct Response {
    int status = 200;
    QByteArray body;
    std::map<std::string, std::string> headers;
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  StaticHttpServer() { server_.setDefault(HttpTestReply{404, "not found", {}, false}); }

  // "http://127.0.0.1:<port>"
  std::string baseURL() const { return server_.baseURL(""); }
  std::string url(const std::string& path) const { return baseURL() + path; }

  void set(const std::string& path, Response response) {
    server_.route(path, HttpTestReply{response.status, response.body.toStdString(), response.headers, false});
  }
  void set(const std::string& path, QByteArray body) { set(path, Response{200, std::move(body), {}}); }

  const std::vector<Request>& requests() const {
    requests_.clear();
    for (const auto& r : server_.requests()) requests_.push_back(Request{r.method, r.target, r.headers});
    return requests_;
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == path ? 1 : 0;
    return n;
  }

 private:
  HttpTestServer server_;
  mutable std::vector<Request> requests_;
};

}  // namespace parly_app_testing
