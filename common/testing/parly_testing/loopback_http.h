// The part every scripted HTTP server of the tests shares: a listening socket on a free loopback
// port, the thread that accepts on it, the request head read and split, and the stop that wakes
// the accept with a connection of its own. What a server answers is its handler's business.
// Header-only (Boost's headers).
#pragma once

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <fmt/format.h>

namespace parly_testing {

// One request's head: the method, the target and the headers (names in lower case).
struct LoopbackRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
};

// Reads a request head from `socket`; nothing when the peer closes or breaks off first.
inline std::optional<LoopbackRequest> read_request_head(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  boost::asio::streambuf buffer;
  boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  std::istream in(&buffer);
  LoopbackRequest request;
  std::string version;
  in >> request.method >> request.target >> version;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line != "\r" && !line.empty()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    request.headers[name] = value;
  }
  return request;
}

// The status line and the headers every scripted answer carries, up to (not including) the blank
// line that ends the head: `extra` is more header lines, each ending in "\r\n".
inline std::string reply_head(unsigned status, std::size_t content_length, const std::optional<std::string>& location,
                              const std::string& extra = {}) {
  std::string head =
      fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n", status, content_length);
  if (location) head += fmt::format("Location: {}\r\n", *location);
  return head + extra;
}

// Accepts on 127.0.0.1 and hands each connection to `handler`: one after another on the accept
// thread, or each on its own thread when `concurrent` (a handler that holds its connection open
// must not keep the next client waiting). `stop()` (also the destructor) ends the accepting and
// joins every thread; an owner whose handler waits on the owner's state wakes it first.
class LoopbackServer {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit LoopbackServer(Handler handler, bool concurrent = false)
      : handler_(std::move(handler)),
        concurrent_(concurrent),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void stop() {
    if (stopping_.exchange(true)) return;
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
    std::lock_guard lock(connections_mutex_);
    for (auto& t : connections_) t.join();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) continue;
      if (!concurrent_) {
        handler_(*socket);
        continue;
      }
      std::lock_guard lock(connections_mutex_);
      connections_.emplace_back([this, socket] { handler_(*socket); });
    }
  }

  Handler handler_;
  bool concurrent_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex connections_mutex_;
  std::list<std::thread> connections_;
};

}  // namespace parly_testing
