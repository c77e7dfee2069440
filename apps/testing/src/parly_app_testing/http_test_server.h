// A small HTTP server on 127.0.0.1 for the application's tests: it records every request and
// answers with scripted replies, in order, then with its default reply. A reply can also hang
// (accept the request and never answer). It runs on the test's event loop: tests spin the loop
// (QCoreApplication::processEvents or waitUntil) while a client talks to it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <thread>
#include "parly_app_testing/wait.h"

namespace parly_app_testing {

struct HttpTestReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  bool hang = false;  // read the request, answer nothing, keep the connection open
};

struct HttpTestRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class HttpTestServer {
 public:
  HttpTestServer() {
    server_ = std::make_unique<QTcpServer>();
    server_->listen(QHostAddress::LocalHost, 0);
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] { acceptAll(); });
  }
  ~HttpTestServer() {
    for (auto& socket : open_) {
      if (socket) socket->abort();
    }
    server_->close();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  quint16 port() const { return server_->serverPort(); }
  std::string baseURL(const std::string& path = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

  void script(HttpTestReply reply) { scripted_.push_back(std::move(reply)); }
  // A fixed reply for one request target, answered every time before any scripted reply.
  void route(const std::string& target, HttpTestReply reply) { routes_[target] = std::move(reply); }
  void setDefault(HttpTestReply reply) { default_ = std::move(reply); }
  // Stops accepting: later connections are refused.
  void close() { server_->close(); }

  const std::vector<HttpTestRequest>& requests() const { return requests_; }

 private:
  struct Pending {
    QByteArray data;
  };

  void acceptAll() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
      open_.push_back(socket);
      auto pending = std::make_shared<Pending>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, pending] {
        pending->data += socket->readAll();
        tryAnswer(socket, *pending);
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  }

  void tryAnswer(QTcpSocket* socket, Pending& pending) {
    const qsizetype end = pending.data.indexOf("\r\n\r\n");
    if (end < 0) return;
    HttpTestRequest request;
    const QList<QByteArray> lines = pending.data.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0).toStdString();
    request.target = first.value(1).toStdString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
      const qsizetype colon = line.indexOf(':');
      if (colon < 0) continue;
      // The value as sent, blanks included, apart from the one blank after the colon.
      QByteArray value = line.mid(colon + 1);
      if (value.startsWith(' ')) value.remove(0, 1);
      request.headers[line.left(colon).trimmed().toLower().toStdString()] = value.toStdString();
    }
    const qsizetype length = std::stoll(request.header("content-length").value_or("0"));
    if (pending.data.size() < end + 4 + length) return;
    request.body = pending.data.mid(end + 4, length).toStdString();
    pending.data.clear();
    requests_.push_back(request);

    HttpTestReply reply = default_;
    if (auto routed = routes_.find(request.target); routed != routes_.end()) {
      reply = routed->second;
    } else if (!scripted_.empty()) {
      reply = std::move(scripted_.front());
      scripted_.pop_front();
    }
    if (reply.hang) return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
    out += "Content-Length: " + QByteArray::number(static_cast<qsizetype>(reply.body.size())) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : reply.headers) {
      out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    }
    out += "\r\n";
    out += QByteArray::fromStdString(reply.body);
    socket->write(out);
    socket->disconnectFromHost();
  }

  std::unique_ptr<QTcpServer> server_;
  std::deque<HttpTestReply> scripted_;
  std::map<std::string, HttpTestReply> routes_;
  HttpTestReply default_{404, "", {}, false};
  std::vector<HttpTestRequest> requests_;
  std::vector<QPointer<QTcpSocket>> open_;
};

}  // namespace parly_app_testing
