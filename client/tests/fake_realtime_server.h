// A scripted realtime WebSocket server on loopback for the worker's tests: it records every
// client event in arrival order and answers in one of three dialects (the server's own, a
// response stream, a conversation), and can refuse the upgrade, close early, ping, send binary
// or broken text, withhold its final until released, and never answer a close or answer it
// without closing the connection.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace parly_test {

using Json = nlohmann::ordered_json;

enum class RealtimeDialect { Server, ResponseStream, Conversation };

class FakeRealtimeServer;

// One accepted connection, as scripts see it.
class FakeRealtimeConnection {
 public:
  virtual ~FakeRealtimeConnection() = default;
  virtual void send(const Json& event) = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void ping(const std::string& payload) = 0;
  virtual void close() = 0;  // the server's close handshake
  // The commit index of the commit being answered (1 for the first).
  virtual std::uint64_t commit_index() const = 0;
};

struct FakeRealtimeScript {
  unsigned refuse_status = 0;  // non-zero: answer the upgrade with this status
  RealtimeDialect dialect = RealtimeDialect::Server;
  std::vector<std::string> deltas;  // one per answered non-final commit, while they last
  std::string final_text = "hello world";
  bool answer_final = true;
  bool close_after_session_update = false;
  bool withhold_final = false;      // the final answer waits for release()
  bool never_answer_close = false;  // after the final answer nothing more is read
  // After the final commit's answer the client's close frame is answered, but the connection is
  // kept open and nothing else is read.
  bool answer_close_keep_open = false;
  // The stop's fallback upload (a POST to .../audio/transcriptions) is read and never answered: the
  // connection stays open until its client gives up.
  bool stall_uploads = false;
  // When set, the stop's fallback upload is answered 200 with this text (`upload_status` other
  // than 200: that status with an error body).
  std::optional<std::string> upload_text;
  unsigned upload_status = 200;
  // Played after the default answer of every client event.
  std::function<void(FakeRealtimeConnection&, const Json& event)> on_event;
};

class FakeRealtimeServer {
 public:
  explicit FakeRealtimeServer(FakeRealtimeScript script = {});
  ~FakeRealtimeServer();
  FakeRealtimeServer(const FakeRealtimeServer&) = delete;
  FakeRealtimeServer& operator=(const FakeRealtimeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Every client event so far (all connections), in arrival order.
  std::vector<Json> events() const;
  std::vector<std::string> event_types() const;
  std::vector<std::string> targets() const;  // the upgrade request targets
  std::vector<std::string> pongs() const;
  std::size_t connections() const;
  std::size_t closed_connections() const;
  // Stalled uploads whose client gave up (closed the connection).
  std::size_t abandoned_uploads() const;
  // Waits (bounded by `limit`) until the predicate over the server holds; false when it never did.
  bool wait_until(const std::function<bool(const FakeRealtimeServer&)>& predicate,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Lets withheld finals out.
  void release();

 private:
  friend class ConnectionImpl;
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket, std::size_t id);
  void notify();

  FakeRealtimeScript script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> events_;
  std::vector<std::string> targets_;
  std::vector<std::string> pongs_;
  std::vector<int> open_fds_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
  std::size_t abandoned_uploads_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::thread acceptor_thread_;
  std::vector<std::thread> connection_threads_;
};

// The server's own final answer: transcription.done then response.done for that commit.
Json server_response_done(std::uint64_t commit_index, bool final, bool pause_flush = false);

}  // namespace parly_test
