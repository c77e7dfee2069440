// The scripted realtime server: one thread accepts, one thread per connection reads the client's
// events with Beast's blocking calls and plays the answers.
#include "fake_realtime_server.h"

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace parly_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;

// Plays a scripted speech server over loopback: each connection is read as one HTTP request, which
// is either answered as an upload, refused or upgraded to a WebSocket. After the upgrade a loop
// records each client event and then answers it in the dialect of the script. The threads share
// the records and flags under one mutex, and one condition variable signals each change to tests
// and to held connections. The destructor has to unblock all of those threads before it joins
// them.
Json server_response_done(std::uint64_t commit_index, bool final, bool pause_flush) {
  Json session_debug;
  session_debug["commitsSeen"] = commit_index;
  session_debug["pauseFlush"] = pause_flush;
  Json response;
  response["status"] = "completed";
  response["mode"] = "live";
  response["commit_index"] = commit_index;
  response["final"] = final;
  response["session_debug"] = session_debug;
  Json event;
  event["type"] = "response.done";
  event["response"] = response;
  return event;
}

// Reads the client's frames off the TCP stream itself until its close frame, answers that with a
// close frame of our own and leaves the connection open: what Beast's own close never does.
void answer_close_frame_keep_open(tcp::socket& socket) {
  beast::error_code ec;
  // Failures are left in the shared ec, which the caller must check before it uses the bytes.
  auto read_bytes = [&](std::size_t n) {
    std::string bytes(n, '\0');
    if (n > 0) net::read(socket, net::buffer(bytes), ec);
    return bytes;
  };
  for (;;) {
    const std::string head = read_bytes(2);
    if (ec) return;
    const auto opcode = static_cast<unsigned char>(head[0]) & 0x0fu;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7fu;
    // A 7-bit length of 126 or 127 announces a real length in the next 2 or 8 bytes, highest byte
    // first: the bytes 0x01 0x00 give 256.
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended > 0) {
      const std::string bytes = read_bytes(extended);
      if (ec) return;
      length = 0;
      for (const char byte : bytes) length = (length << 8) | static_cast<unsigned char>(byte);
    }
    const bool masked = (static_cast<unsigned char>(head[1]) & 0x80u) != 0;
    // Skips the 4-byte mask, if there is one, and the payload. Nothing is unmasked, since only the
    // opcode matters here.
    read_bytes((masked ? 4 : 0) + static_cast<std::size_t>(length));
    if (ec) return;
    if (opcode == 0x8) {
      // Close, code 1000 (normal), unmasked as a server sends it.
      const unsigned char frame[] = {0x88, 0x02, 0x03, 0xe8};
      net::write(socket, net::buffer(frame), ec);
      return;
    }
  }
}

// Refers to the stream on the stack of serve() and must not outlive it. Write errors are dropped
// on purpose: a client that has gone shows up as an error in the next read of the loop.
class ConnectionImpl final : public FakeRealtimeConnection {
 public:
  explicit ConnectionImpl(websocket::stream<tcp::socket>& ws) : ws_(ws) {}
  void send(const Json& event) override { send_text(event.dump()); }
  void send_text(const std::string& text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
  }
  void send_binary(const std::string& bytes) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(bytes), ec);
    // The stream keeps its message type between writes, so it is set back to text for the JSON
    // events.
    ws_.text(true);
  }
  void ping(const std::string& payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload), ec);
  }
  void close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  std::uint64_t commit_index() const override { return commit_index_; }

  // Public so that serve() can advance it; script callbacks see it only through the read-only
  // interface.
  std::uint64_t commit_index_ = 0;

 private:
  websocket::stream<tcp::socket>& ws_;
};

FakeRealtimeServer::FakeRealtimeServer(FakeRealtimeScript script)
    : script_(std::move(script)), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

// The order matters. Shutting the sockets down ends blocked reads, the notification ends waits on
// the flags, and shutting the acceptor down ends the blocked accept. The accept thread is joined
// first, so the list of connection threads can no longer grow while it is walked.
FakeRealtimeServer::~FakeRealtimeServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_thread_.join();
  for (auto& thread : connection_threads_) thread.join();
}

void FakeRealtimeServer::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = acceptor_.accept(ec);
    // Checking the flag and registering the socket happen under one lock. Either the destructor
    // finds the new descriptor and shuts it down, or this loop sees stopping_ and returns.
    std::lock_guard lock(mutex_);
    if (stopping_ || ec) return;
    const std::size_t id = connections_++;
    open_fds_.push_back(socket.native_handle());
    connection_threads_.emplace_back([this, s = std::move(socket), id]() mutable { serve(std::move(s), id); });
    changed_.notify_all();
  }
}

void FakeRealtimeServer::notify() {
  changed_.notify_all();
}

void FakeRealtimeServer::serve(tcp::socket socket, std::size_t) {
  const int fd = socket.native_handle();
  // Must run on every way out of serve(), while the descriptor is still open. Once the socket is
  // closed its number can be reused, and the destructor could shut down an unrelated descriptor.
  auto finished = [&] {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ++closed_;
    changed_.notify_all();
  };
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(socket, buffer, request, ec);
  if (ec) return finished();
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(std::string(request.target()));
  }
  // The upload has been read in full but is never answered. The loop discards bytes until the
  // client closes the connection, and only then is the upload counted as abandoned.
  if (script_.stall_uploads && !websocket::is_upgrade(request) &&
      std::string_view(request.target()).ends_with("/audio/transcriptions")) {
    char byte = 0;
    while (!ec) socket.read_some(boost::asio::buffer(&byte, 1), ec);
    {
      std::lock_guard lock(mutex_);
      ++abandoned_uploads_;
    }
    return finished();
  }
  // The same script text serves as the transcript when the status is 200 and as the error message
  // otherwise.
  if (script_.upload_text && !websocket::is_upgrade(request) &&
      std::string_view(request.target()).ends_with("/audio/transcriptions")) {
    http::response<http::string_body> response{static_cast<http::status>(script_.upload_status), request.version()};
    response.body() = script_.upload_status == 200
                          ? Json{{"text", *script_.upload_text}}.dump()
                          : Json{{"error", {{"message", *script_.upload_text}, {"type", "server_error"}}}}.dump();
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return finished();
  }
  // Refuses before the handshake, so the client sees a plain HTTP status in place of an upgrade.
  if (script_.refuse_status != 0) {
    http::response<http::string_body> response{static_cast<http::status>(script_.refuse_status), request.version()};
    response.body() = R"({"error":{"message":"unauthorized","type":"auth_error"}})";
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return finished();
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Beast calls this from within a read on the stream, so pongs are recorded only while the loop
  // below is reading.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(mutex_);
    pongs_.emplace_back(payload);
    changed_.notify_all();
  });
  // The upgrade request was already taken off the socket above, so it is passed in and not read
  // again.
  ws.accept(request, ec);
  if (ec) return finished();

  ConnectionImpl connection(ws);
  std::size_t deltas_used = 0;
  bool reading = true;
  while (reading) {
    beast::flat_buffer message;
    ws.read(message, ec);
    if (ec) break;
    const std::string text = beast::buffers_to_string(message.data());
    // Parsing without exceptions turns bad text into a discarded value. It is still recorded, and
    // its type becomes an empty string that matches no branch.
    const Json event = Json::parse(text, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    }
    const std::string type = event.is_object() ? event.value("type", std::string()) : std::string();
    if (type == "session.update") {
      connection.send(Json{{"type", "session.updated"}});
      if (script_.close_after_session_update) connection.close();
    } else if (type == "input_audio_buffer.commit") {
      // Commits are counted from 1 for each connection, the final one included.
      const std::uint64_t index = ++connection.commit_index_;
      const bool final = event.value("final", false);
      const bool pause = event.value("pause", false);
      if (!final) {
        // Each commit that is not final uses up one scripted delta. When they run out, the Server
        // dialect still sends its response.done and the other two send nothing.
        if (deltas_used < script_.deltas.size()) {
          const std::string& delta = script_.deltas[deltas_used++];
          switch (script_.dialect) {
            case RealtimeDialect::Server:
              connection.send(Json{{"type", "transcription.delta"}, {"delta", delta}, {"commit_index", index}});
              break;
            case RealtimeDialect::ResponseStream:
              connection.send(Json{{"type", "response.output_text.delta"}, {"delta", delta}});
              break;
            case RealtimeDialect::Conversation:
              connection.send(Json{{"type", "conversation.item.input_audio_transcription.delta"}, {"delta", delta}});
              break;
          }
        }
        if (script_.dialect == RealtimeDialect::Server) connection.send(server_response_done(index, false, pause));
      } else if (script_.answer_final) {
        if (script_.withhold_final) {
          std::unique_lock lock(mutex_);
          // Holds the final answer back until release() or the destructor sets the flag. The wait
          // gives up the mutex, so the test can go on reading the records.
          changed_.wait(lock, [&] { return released_; });
        }
        switch (script_.dialect) {
          case RealtimeDialect::Server:
            connection.send(Json{{"type", "transcription.done"},
                                 {"transcript", script_.final_text},
                                 {"commit_index", index},
                                 {"final", true}});
            connection.send(server_response_done(index, true));
            break;
          case RealtimeDialect::ResponseStream:
            connection.send(Json{{"type", "response.done"},
                                 {"response", Json{{"status", "completed"}, {"output_text", script_.final_text}}}});
            break;
          case RealtimeDialect::Conversation:
            connection.send(Json{{"type", "conversation.item.input_audio_transcription.completed"},
                                 {"transcript", script_.final_text}});
            break;
        }
        // Beast answers a close frame only while a read is running, so leaving the loop is what
        // keeps the close unanswered.
        if (script_.never_answer_close) reading = false;
      }
    }
    // Runs after the built-in answer, on the thread of this connection and without the mutex, so
    // the callback may call the accessors.
    if (script_.on_event) script_.on_event(connection, event);
    if (script_.answer_close_keep_open && type == "input_audio_buffer.commit" && event.value("final", false)) {
      // From here the frames are read from the raw socket, so the WebSocket stream must not be
      // read again.
      answer_close_frame_keep_open(ws.next_layer());
      reading = false;
    }
  }
  // A read error breaks out of the loop with reading still true, so only the deliberate stops wait
  // here, until the destructor runs.
  if (!reading) {
    // Hold the connection without reading: a close from the client is never answered.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
  }
  finished();
}

std::vector<Json> FakeRealtimeServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Commits get suffixes for their flags, final before pause: one with both set becomes
// "input_audio_buffer.commit:final:pause".
std::vector<std::string> FakeRealtimeServer::event_types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> types;
  for (const auto& event : events_) {
    types.push_back(event.is_object() ? event.value("type", std::string()) : std::string());
    if (types.back() == "input_audio_buffer.commit") {
      if (event.value("final", false)) types.back() += ":final";
      if (event.value("pause", false)) types.back() += ":pause";
    }
  }
  return types;
}

std::vector<std::string> FakeRealtimeServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<std::string> FakeRealtimeServer::pongs() const {
  std::lock_guard lock(mutex_);
  return pongs_;
}

// Counts every accepted connection, including uploads and refused ones.
std::size_t FakeRealtimeServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t FakeRealtimeServer::abandoned_uploads() const {
  std::lock_guard lock(mutex_);
  return abandoned_uploads_;
}

std::size_t FakeRealtimeServer::closed_connections() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The predicate is tested at least once, even with a limit of zero. A notification that falls
// between the test and the wait is missed, but the 10 ms cap on each wait keeps the delay short.
bool FakeRealtimeServer::wait_until(const std::function<bool(const FakeRealtimeServer&)>& predicate,
                                    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate takes the lock itself, so it is checked between short waits.
  while (!predicate(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

// The flag is never reset, so later final answers on any connection are no longer held back.
void FakeRealtimeServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace parly_test
