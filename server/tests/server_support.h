// Test helpers for the HTTP side: a scriptable fake speech backend, a server started on a loopback
// port of the system's choosing and run on its own thread, and a small blocking HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "serve/backend.h"
#include "serve/start.h"

namespace serve_test {

// A backend whose answers are scripted: each transcription call is recorded, may wait on a latch
// (to hold the engine thread), and returns the next scripted result (no transcript when none).
class FakeBackend final : public serve::RealtimeBackend {
 public:
  struct Call {
    std::size_t samples = 0;
    std::uint32_t sample_rate = 0;
    bool is_final = false;
    std::size_t max_new_tokens = 0;
    bool cancelled = false;  // its caller's cancel flag ended it while it was held
  };

  struct Script {
    std::mutex mutex;
    std::vector<Call> calls;
    std::deque<serve::TranscribeResult> results;
    std::latch* entered = nullptr;  // counted down when a call starts
    std::latch* release = nullptr;  // waited on before a call returns (or until its cancel flag is set)
    int resets = 0;
    serve::StreamId streams = 0;
    bool realtime_ingest = false;  // the backend's ingest wish, read once when the server starts
  };

  explicit FakeBackend(std::shared_ptr<Script> script, std::string_view name = "voxparly")
      : script_(std::move(script)), name_(name) {}

  std::string_view name() const override { return name_; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return 480; }
  bool wants_realtime_ingest() const override {
    std::lock_guard lock(script_->mutex);
    return script_->realtime_ingest;
  }
  // A stream opened or dropped counts as a reset: the engine state starts or ends fresh.
  std::expected<serve::StreamId, serve::Error> open_stream() override {
    std::lock_guard lock(script_->mutex);
    ++script_->resets;
    return ++script_->streams;
  }
  void close_stream(serve::StreamId) override {
    std::lock_guard lock(script_->mutex);
    ++script_->resets;
  }
  void reset_stream(serve::StreamId) override {
    std::lock_guard lock(script_->mutex);
    ++script_->resets;
  }
  std::expected<void, serve::Error> append_audio(serve::StreamId, std::span<const std::int16_t> pcm) override {
    auto result = call(pcm.size(), false, 0);
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }
  serve::TranscribeResult decode_partial(serve::StreamId, std::size_t budget, std::optional<std::size_t>) override {
    return call(0, true, budget);
  }
  serve::TranscribeResult decode_final(serve::StreamId, std::size_t budget, std::optional<std::size_t>) override {
    return call(0, true, budget);
  }
  serve::TranscribeResult transcribe_recording(serve::StreamId, std::span<const std::int16_t> pcm, std::size_t budget,
                                               const serve::CancelFlag* cancel = nullptr) override {
    return call(pcm.size(), true, budget, cancel);
  }

 private:
  serve::TranscribeResult call(std::size_t samples, bool is_final, std::size_t max_new_tokens,
                               const serve::CancelFlag* cancel = nullptr) {
    std::latch* entered = nullptr;
    std::latch* release = nullptr;
    std::size_t index = 0;
    {
      std::lock_guard lock(script_->mutex);
      index = script_->calls.size();
      script_->calls.push_back({samples, kBackendRate, is_final, max_new_tokens});
      entered = script_->entered;
      release = script_->release;
    }
    if (entered) entered->count_down();
    // A held call stands for a long decode: it looks at its cancel flag between "steps", as the
    // engine does.
    while (release && !release->try_wait()) {
      if (cancel && cancel->load()) {
        std::lock_guard lock(script_->mutex);
        script_->calls[index].cancelled = true;
        return std::unexpected(serve::engine_cancelled());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(script_->mutex);
    if (script_->results.empty()) return std::nullopt;
    auto result = std::move(script_->results.front());
    script_->results.pop_front();
    return result;
  }

  static constexpr std::uint32_t kBackendRate = 16000;

  std::shared_ptr<Script> script_;
  std::string name_;
};

// A factory that hands out one fake backend over `script`.
inline serve::VoxparlyFactory fake_factory(std::shared_ptr<FakeBackend::Script> script,
                                           std::shared_ptr<serve::VoxparlySettings> seen = nullptr) {
  return [script, seen](
             serve::VoxparlySettings settings) -> std::expected<std::unique_ptr<serve::RealtimeBackend>, serve::Error> {
    if (seen) *seen = settings;
    return std::make_unique<FakeBackend>(script);
  };
}

// A started server running on its own thread until the end of the scope.
class RunningServer {
 public:
  explicit RunningServer(std::unique_ptr<serve::Server> server) : server_(std::move(server)) {
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  serve::Server& operator*() { return *server_; }
  serve::Server* operator->() { return server_.get(); }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<serve::Server> server_;
  std::thread thread_;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> content_length;
  std::optional<std::string> allow;
};

// One request on a fresh loopback connection.
inline HttpReply http_request(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = {}) {
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> request{method, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (!body.empty()) request.body() = body;
  request.prepare_payload();
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(method == bhttp::verb::head);
  bhttp::read(stream, buffer, parser);
  const auto& response = parser.get();
  HttpReply reply;
  reply.status = response.result_int();
  reply.body = response.body();
  if (auto it = response.find(bhttp::field::content_type); it != response.end()) reply.content_type = it->value();
  if (auto it = response.find(bhttp::field::content_length); it != response.end()) reply.content_length = it->value();
  if (auto it = response.find(bhttp::field::allow); it != response.end()) reply.allow = it->value();
  beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return reply;
}

inline HttpReply http_get(std::uint16_t port, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return http_request(port, boost::beast::http::verb::get, target, headers);
}

}  // namespace serve_test
