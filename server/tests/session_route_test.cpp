// GET /v1/realtime through the real server: the route hands upgraded connections to sessions,
// refuses the rest with its own texts, and other routes keep answering while a session is open.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server_support.h"
#include "test_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using nlohmann::json;

// SetUp writes this text to tekken.json after the model helper has run, so it is what the server
// finds there.
constexpr const char* kTekken =
    R"({"special_tokens":[{"rank":1,"token_str":"<s>"},{"rank":32,"token_str":"[STREAMING_PAD]"}]})";

// gtest builds a fresh fixture for each test, so tests share no directory. Members initialise in
// declaration order and tmp has to stay first: the paths below are built from it.
class RealtimeRouteTest : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  serve_test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  serve_test::ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv api_env{"PARLY_API_KEY", std::nullopt};
  serve_test::fs::path model_dir = tmp.path() / "models" / "model-4bit";
  std::shared_ptr<serve_test::FakeBackend::Script> script = std::make_shared<serve_test::FakeBackend::Script>();
  // started() gives the server the address of this stream. A test's local server is destroyed
  // before the fixture, so the pointer outlasts it.
  std::ostringstream out;

  void SetUp() override {
    serve_test::write_complete_model(model_dir);
    serve_test::write_file(model_dir / "tekken.json", kTekken);
  }

  serve_test::RunningServer started(std::optional<std::string> api_key = std::nullopt) {
    serve::Cli c;
    // Port 0 lets the system pick a free port; tests ask the running server for the real one.
    c.port = 0;
    c.model_dir = model_dir;
    c.api_key = std::move(api_key);
    auto server = serve::Server::start(std::move(c),
                                       serve::ServeHooks{.voxparly = serve_test::fake_factory(script), .out = &out});
    EXPECT_TRUE(server.has_value()) << server.error().chain();
    return serve_test::RunningServer(std::move(*server));
  }
};

// A blocking client: io is never run and just backs the socket. It is declared before ws, which is
// built from it and has to be destroyed first.
struct WsClient {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};

  // A refused upgrade makes handshake() throw out of the constructor, which is what the refusal
  // test expects.
  WsClient(std::uint16_t port, const std::string& target, std::optional<std::string> bearer = std::nullopt) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (bearer) {
      // The decorator edits the handshake request, so it has to be set before handshake(). The
      // string becomes the whole header value, so callers include the scheme, as in "Bearer
      // k-123".
      ws.set_option(
          beast::websocket::stream_base::decorator([token = *bearer](beast::websocket::request_type& request) {
            request.set(bhttp::field::authorization, token);
          }));
    }
    ws.handshake("127.0.0.1", target);
  }

  // Sends one event and blocks for one message, so it suits events that get exactly one reply.
  json exchange(const json& event) {
    ws.write(asio::buffer(event.dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
};

TEST_F(RealtimeRouteTest, UpgradedConnectionRunsASession) {
  serve_test::RunningServer server = started();
  WsClient client(server.port(), "/v1/realtime");
  const json reply = client.exchange({{"type", "session.update"}, {"session", {{"mode", "batch"}}}});
  EXPECT_EQ(reply["type"], "session.updated");
  const json& session = reply["session"];
  EXPECT_EQ(session["model"], server->state().model);
  EXPECT_EQ(session["mode"], "batch");
  EXPECT_EQ(session["backend"], "voxparly");
  EXPECT_EQ(session["status"], server->state().artifacts.inference_readiness());
  EXPECT_EQ(session["expected_weight_format_hint"], "converted_voxmlx");

  // Other routes answer while the session is open.
  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
  EXPECT_EQ(client.exchange({{"type", "nope"}})["message"], "unsupported event type: nope");
}

// The server has a key, yet the plain GET without one gets 400 and not 401: the upgrade headers
// are checked before the key.
TEST_F(RealtimeRouteTest, RefusalsBeforeTheSwitch) {
  serve_test::RunningServer server = started("k-123");
  const auto plain = serve_test::http_get(server.port(), "/v1/realtime");
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");

  EXPECT_THROW(WsClient(server.port(), "/v1/realtime"), boost::system::system_error);
  // The key is right here, so the repeated model parameter alone causes the refusal.
  EXPECT_THROW(WsClient(server.port(), "/v1/realtime?model=a&model=b", "Bearer k-123"), boost::system::system_error);
  WsClient allowed(server.port(), "/v1/realtime?model=a", "Bearer k-123");
  EXPECT_EQ(allowed.exchange({{"type", "session.update"}})["session"]["model"], "a");
}

}  // namespace
