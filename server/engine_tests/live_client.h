// A blocking realtime client and the upload request, for engine tests against a real server on
// loopback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "engine_backend/voxparly_backend.h"
#include "serve/dispatch.h"

namespace live_client {

// The server with the engine on a free port, started on `model_dir` as `parly-serve start
// --model-dir` starts (a release folder is converted first); running until the end of its scope.
struct EngineServer {
  std::ostringstream announce;
  std::unique_ptr<serve_test::RunningServer> running;
  std::uint16_t port() const { return running->port(); }
};

// The engine factory of a server whose test reaches into its engine: `engine` is set to the one made.
inline serve::VoxparlyFactory engine_noted_in(serve::VoxparlyBackend*& engine) {
  return [&engine](
             serve::VoxparlySettings settings) -> std::expected<std::unique_ptr<serve::RealtimeBackend>, serve::Error> {
    auto created = serve::VoxparlyBackend::create(std::move(settings));
    if (!created) return std::unexpected(std::move(created.error()));
    engine = created->get();
    return std::unique_ptr<serve::RealtimeBackend>(std::move(*created));
  };
}

// Starts a server on a free port over the engine at `model_dir`, as `start_engine_server` does,
// with the engine it makes noted in `engine` and its announcement written to `out`.
inline auto start_noting_engine(std::filesystem::path model_dir, serve::VoxparlyBackend*& engine, std::ostream& out) {
  serve::Cli cli;
  cli.port = 0;
  cli.model_dir = std::move(model_dir);
  serve::ServeHooks hooks;
  hooks.voxparly = engine_noted_in(engine);
  hooks.out = &out;
  return serve::Server::start(cli, hooks);
}

// None when it did not start (the reason is a test failure).
inline std::unique_ptr<EngineServer> start_engine_server(std::optional<std::filesystem::path> model_dir) {
  auto out = std::make_unique<EngineServer>();
  serve::Cli cli;
  cli.port = 0;
  cli.model_dir = std::move(model_dir);
  auto server =
      serve::Server::start(cli, serve::ServeHooks{.voxparly = &serve::make_voxparly_backend, .out = &out->announce});
  EXPECT_TRUE(server.has_value()) << server.error().chain();
  if (!server) return nullptr;
  out->running = std::make_unique<serve_test::RunningServer>(std::move(*server));
  return out;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;

class Live {
 public:
  explicit Live(std::uint16_t port) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/v1/realtime");
  }

  void send(const json& event) {
    ws_.text(true);
    ws_.write(asio::buffer(event.dump()));
  }
  json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The error code of the read that ended the connection, or success while messages come.
  beast::error_code read_end() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    return ec;
  }
  websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

inline std::string upload_body(const std::vector<std::int16_t>& pcm, const std::string& boundary) {
  std::string out;
  const auto le = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n";
  out += "Content-Type: audio/wav\r\n\r\n";
  const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
  out += "RIFF";
  le(36 + data, 4);
  out += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(16000, 4);
  le(32000, 4);
  le(2, 2);
  le(16, 2);
  out += "data";
  le(data, 4);
  for (const auto s : pcm) le(static_cast<std::uint16_t>(s), 2);
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

// The upload route's text for the recording.
inline std::string upload(std::uint16_t port, const std::vector<std::int16_t>& pcm) {
  const std::string boundary = "streams-test-boundary";
  const auto reply = serve_test::http_request(port, boost::beast::http::verb::post, "/v1/audio/transcriptions",
                                              {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                              upload_body(pcm, boundary));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return json::parse(reply.body).value("text", std::string("<none>"));
}

}  // namespace live_client
