// A loopback HTTP/1.1 server for the application's tests: fixed responses by path, every request
// recorded. It runs on the test's own event loop (QTcpServer), one request per connection.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <string>
#include <vector>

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

  StaticHttpServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) accept(socket);
    });
  }

  // "http://127.0.0.1:<port>"
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }
  std::string url(const std::string& path) const { return baseURL() + path; }

  void set(const std::string& path, Response response) { routes_[path] = std::move(response); }
  void set(const std::string& path, QByteArray body) { routes_[path] = Response{200, std::move(body), {}}; }

  const std::vector<Request>& requests() const { return requests_; }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  void accept(QTcpSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const auto end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      respond(socket, buffer->left(end));
      buffer->clear();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

  void respond(QTcpSocket* socket, const QByteArray& head) {
    Request request;
    const auto lines = head.split('\n');
    const auto first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0).toStdString();
    request.path = first.value(1).toStdString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const auto colon = lines[i].indexOf(':');
      if (colon < 0) continue;
      request.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
          lines[i].mid(colon + 1).trimmed().toStdString();
    }
    requests_.push_back(request);
    auto it = routes_.find(request.path);
    const Response response = it != routes_.end() ? it->second : Response{404, "not found", {}};
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : response.headers) out += QByteArray::fromStdString(name + ": " + value + "\r\n");
    out += "\r\n";
    out += response.body;
    socket->write(out);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  std::map<std::string, Response> routes_;
  std::vector<Request> requests_;
};

}  // namespace parly_app_testing
