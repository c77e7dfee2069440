// The server against careless and hostile local clients, on loopback: pages that rebind their
// name to 127.0.0.1, clients that send half a request or never read, hang up while their upload
// waits, or send malformed HTTP, and the orderly stop on SIGTERM.
#include "parly_testing/wav.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server_support.h"
#include "serve/http_server.h"
#include "serve/pid_file.h"
#include "serve/routes.h"
#include "serve/session/realtime_session.h"
#include "serve/session/session.h"
#include "session_support.h"
#include "process_memory.h"
#include "test_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBoundary = "hostileboundary";

// A square wave of +-1000.
std::string wav(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>(i % 2 == 0 ? 1000 : -1000);
  return parly_testing::mono_wav(pcm);
}

std::string upload_body(const std::vector<std::string>& files) {
  std::string body;
  for (const auto& file : files) {
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
    body += file + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

std::string upload_request(const std::string& body, const std::string& host = "127.0.0.1") {
  return "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A raw loopback connection: bytes out, everything the server sends until it closes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Until the server closes (or the receive timeout, which fails the test's expectations).
  std::string read_all() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string read_some() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

unsigned status_of(const std::string& reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
  return static_cast<unsigned>(std::stoi(reply.substr(9, 3)));
}

std::string body_of(const std::string& reply) {
  const auto split = reply.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

using serve_test::resident_bytes;

// A blocking realtime client.
struct WsClient {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};
  explicit WsClient(std::uint16_t port, int receive_buffer = 0) {
    if (receive_buffer > 0) {
      ws.next_layer().open(asio::ip::tcp::v4());
      ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws.handshake("127.0.0.1", "/v1/realtime");
  }
  json read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // Events up to the next one of `type` (with the commit index when one is given); the first
  // error ends the wait, and the socket's receive time-out bounds each read.
  json read_until(std::string_view type, std::optional<int> commit_index = std::nullopt) {
    for (;;) {
      json event = read();
      if (event["type"] == "error") return event;
      if (event["type"] == type && (!commit_index || event["response"]["commit_index"] == *commit_index)) return event;
    }
  }
  // `seconds` appends of `second`, each followed by `commit`, then the answer to the last commit.
  json speak_committed(int seconds, const std::string& second, const std::string& commit, int& commits) {
    for (int s = 0; s < seconds; ++s) {
      ws.write(asio::buffer(second));
      ws.write(asio::buffer(commit));
      ++commits;
    }
    return read_until("response.done", commits);
  }
};

// One upload of `body`, and its reply to the end.
std::string upload_reply(std::uint16_t port, const std::string& body) {
  RawClient client(port);
  client.send(upload_request(body));
  return client.read_all();
}

class HostileClients : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  serve_test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  serve_test::ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv api_env{"PARLY_API_KEY", std::nullopt};
  fs::path model_dir = tmp.path() / "models" / "model-4bit";
  std::shared_ptr<serve_test::FakeBackend::Script> script = std::make_shared<serve_test::FakeBackend::Script>();
  std::ostringstream out;

  // The next engine call counts `entered` down and waits in the engine until `release` is.
  void hold_next_engine_call(std::latch& entered, std::latch& release) {
    std::lock_guard lock(script->mutex);
    script->entered = &entered;
    script->release = &release;
  }
  // A new server starts on `port` at once and answers.
  void expect_a_new_server_takes(std::uint16_t port) {
    auto restarted = start(std::nullopt, std::nullopt, port);
    ASSERT_TRUE(restarted);
    serve_test::RunningServer again(std::move(restarted));
    EXPECT_EQ(again.port(), port);
    EXPECT_EQ(serve_test::http_get(port, "/v1/health").status, 200u);
  }
  // The engine calls after the held one run through.
  void let_engine_calls_through() {
    std::lock_guard lock(script->mutex);
    script->entered = nullptr;
    script->release = nullptr;
  }

  void SetUp() override {
    serve_test::write_complete_model(model_dir);
    serve_test::write_file(
        model_dir / "tekken.json",
        R"({"special_tokens":[{"rank":1,"token_str":"<s>"},{"rank":32,"token_str":"[STREAMING_PAD]"}]})");
  }

  std::unique_ptr<serve::Server> start(std::optional<std::string> key = std::nullopt,
                                       std::optional<serve::ConnectionLimits> limits = std::nullopt,
                                       std::uint16_t port = 0) {
    serve::Cli c;
    c.port = port;
    c.model_dir = model_dir;
    c.api_key = std::move(key);
    auto server = serve::Server::start(
        std::move(c), serve::ServeHooks{.voxparly = serve_test::fake_factory(script), .out = &out, .limits = limits});
    EXPECT_TRUE(server.has_value()) << server.error().chain();
    return server ? std::move(*server) : nullptr;
  }

  std::size_t calls() {
    std::lock_guard lock(script->mutex);
    return script->calls.size();
  }
};

TEST_F(HostileClients, ARebindingHostIsRefusedAndLoopbackNamesAreServed) {
  serve_test::RunningServer server(start());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    unsigned status;
  };
  const Case cases[] = {
      {"attacker.example", 403},  {"attacker.example:" + port, 403},
      {"127.0.0.2", 200},         {"localhost.attacker.example", 403},
      {"127.1.2.3:" + port, 200}, {"128.0.0.1", 403},
      {"[::2]:" + port, 403},     {"localhost", 200},
      {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
      {"127.0.0.1:" + port, 200}, {"[::1]:" + port, 200},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /v1/health HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n"));
    const std::string reply = client.read_all();
    EXPECT_EQ(status_of(reply), c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(body_of(reply), serve::routes::forbidden_host_response().body) << c.host;
      EXPECT_EQ(body_of(reply).find("modelDir"), std::string::npos);
    }
  }
}

TEST_F(HostileClients, KeyIsCheckedBeforeTheBodyIsRead) {
  serve_test::RunningServer server(start("k-1"));
  RawClient client(server.port());
  // Headers announcing 60 MiB, and not one byte of the body: the refusal comes at once.
  ASSERT_TRUE(client.send(std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\n") +
                          "Content-Type: multipart/form-data; boundary=" + kBoundary +
                          "\r\nContent-Length: 62914560\r\n\r\n"));
  const std::string reply = client.read_all();
  EXPECT_EQ(status_of(reply), 401u);
  EXPECT_EQ(body_of(reply), serve::routes::unauthorized_response().body);
}

TEST_F(HostileClients, TheKeyIsComparedAsSentWithNoBlankAroundIt) {
  serve_test::RunningServer server(start("k-1"));
  // The header lines exactly as written on the wire (the parser would drop a trailing blank).
  struct Form {
    std::string what;
    std::string lines;
    bool authorized;
  };
  const std::vector<Form> forms = {
      {"exact", "Authorization: Bearer k-1\r\n", true},
      {"blanks after the colon", "Authorization: \t  Bearer k-1\r\n", true},
      {"trailing blank", "Authorization: Bearer k-1 \r\n", false},
      {"trailing tab", "Authorization: Bearer k-1\t\r\n", false},
      {"trailing blank and tab", "Authorization: Bearer k-1 \t\r\n", false},
      {"two blanks after the scheme", "Authorization: Bearer  k-1\r\n", false},
      {"scheme in lower case", "Authorization: bearer k-1\r\n", false},
      {"key in upper case", "Authorization: Bearer K-1\r\n", false},
      {"value folded onto a second line", "Authorization: Bearer\r\n k-1\r\n", false},
      {"first of two with a trailing blank", "Authorization: Bearer k-1 \r\nAuthorization: Bearer k-1\r\n", false},
      {"first of two exact", "authorization: Bearer k-1\r\nAuthorization: Bearer k-1 \r\n", true},
  };
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct Route {
    std::string head;  // request line and the route's own fields
    std::string body;
    unsigned served;  // the status when the key passes
  };
  const std::string upload = upload_body({wav(16000)});
  const std::vector<Route> routes = {
      {"GET /v1/status HTTP/1.1\r\nConnection: close\r\n", "", 200},
      {"GET /v1/health HTTP/1.1\r\nConnection: close\r\n", "", 200},
      {"GET /v1/realtime HTTP/1.1\r\n" + upgrade, "", 101},
      {std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=") +
           kBoundary + "\r\nConnection: close\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n",
       upload, 200},
  };
  for (const auto& route : routes) {
    for (const auto& form : forms) {
      RawClient client(server.port());
      ASSERT_TRUE(client.send(route.head + "Host: 127.0.0.1\r\n" + form.lines + "\r\n" + route.body));
      // The realtime route's connection stays open, switched or not: its answer is read alone.
      const std::string reply = route.served == 101 ? client.read_some() : client.read_all();
      const std::string where = route.head.substr(0, route.head.find('\r')) + ", " + form.what;
      EXPECT_EQ(status_of(reply), form.authorized ? route.served : 401u) << where;
    }
  }
}

TEST_F(HostileClients, UnfinishedHeadersIdleConnectionsAndStalledBodiesTimeOut) {
  serve::ConnectionLimits limits;
  limits.header_timeout = std::chrono::milliseconds(200);
  limits.body_idle_timeout = std::chrono::milliseconds(200);
  serve_test::RunningServer server(start(std::nullopt, limits));

  RawClient half_header(server.port());
  ASSERT_TRUE(half_header.send("GET /v1/health HTTP/1.1\r\nHost: local"));
  EXPECT_EQ(half_header.read_all(), "") << "closed without an answer";

  RawClient keep_alive(server.port());
  ASSERT_TRUE(keep_alive.send("GET /v1/version HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::string idle = keep_alive.read_all();  // the answer, then the close of the idle connection
  EXPECT_EQ(status_of(idle), 200u);

  RawClient stalled(server.port());
  const std::string request = upload_request(upload_body({wav(16000)}));
  ASSERT_TRUE(stalled.send(request.substr(0, request.size() - 1)));  // one byte short
  EXPECT_EQ(stalled.read_all(), "");
  EXPECT_EQ(calls(), 0u);

  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
}

TEST_F(HostileClients, ConnectionsPastTheCapGet503AndHealthIsStillAnswered) {
  serve::ConnectionLimits limits;
  limits.max_connections = 4;
  limits.reserve_connections = 2;
  limits.reserve_header_timeout = std::chrono::seconds(30);  // the held ones stay until closed
  serve_test::RunningServer server(start(std::nullopt, limits));
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(held.back()->send("GET /v1/health HTTP/1.1\r\n"));  // never finished
  }
  // Once the four are in, health and status are still answered; anything else gets 503.
  const auto ask = [&](const std::string& target) {
    RawClient probe(server.port());
    probe.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return probe.read_all();
  };
  // The held connections may still be on their way in: wait for the first refusal.
  std::string version;
  for (int attempt = 0; attempt < 100 && status_of(version) != 503; ++attempt) version = ask("/v1/version");
  EXPECT_EQ(status_of(version), 503u) << version;
  EXPECT_NE(body_of(version).find(serve::too_many_connections_message(limits)), std::string::npos) << version;
  for (const char* target : {"/v1/health", "/v1/status", "/v1/health"}) {
    EXPECT_EQ(status_of(ask(target)), 200u) << target;
  }
  // Past the reserve as well: a 503 at once rather than silence.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(held.back()->send("GET /v1/health HTTP/1.1\r\n"));
  }
  std::string refused;
  for (int attempt = 0; attempt < 100 && status_of(refused) != 503; ++attempt) refused = ask("/v1/health");
  EXPECT_EQ(status_of(refused), 503u) << refused;
  held.clear();
  // Closed connections give their place back.
  unsigned status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) status = status_of(ask("/v1/version"));
  EXPECT_EQ(status, 200u);
}

// Clients that keep as many half-open connections as the server serves, each reconnecting as
// soon as the server closes it, do not keep health from being answered.
TEST_F(HostileClients, HealthIsAnsweredWhileHalfOpenConnectionsReconnect) {
  serve::ConnectionLimits limits;
  limits.max_connections = 8;
  limits.header_timeout = std::chrono::milliseconds(300);
  serve_test::RunningServer server(start(std::nullopt, limits));
  std::atomic<bool> done = false;
  std::atomic<int> reconnects = 0;
  std::thread attacker([&] {
    std::vector<std::unique_ptr<RawClient>> open;
    const auto connect = [&] {
      auto client = std::make_unique<RawClient>(server.port());
      client->send("GET /v1/health HTTP/1.1\r\nHost: local");
      return client;
    };
    for (std::size_t i = 0; i < limits.max_connections; ++i) open.push_back(connect());
    while (!done) {
      std::vector<pollfd> fds;
      for (const auto& client : open) fds.push_back({.fd = client->fd(), .events = POLLIN, .revents = 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (fds[i].revents == 0) continue;
        open[i] = connect();  // closed by the server (or refused): straight back in
        ++reconnects;
      }
    }
  });
  for (int probe = 0; probe < 20; ++probe) {
    RawClient client(server.port());
    client.send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(client.read_all()), 200u) << "probe " << probe;
  }
  // The probes were made while the attack went on: some of its connections were closed by then.
  ASSERT_TRUE(parly_testing::eventually([&] { return reconnects >= 8; }, std::chrono::seconds(60)));
  for (int probe = 0; probe < 5; ++probe) {
    RawClient client(server.port());
    client.send("GET /v1/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(client.read_all()), 200u) << "status probe " << probe;
  }
  done = true;
  attacker.join();
}

TEST_F(HostileClients, MalformedRequestsAreAnswered) {
  serve_test::RunningServer server(start());
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  const std::string body = upload_body({wav(1600)});
  std::string chunked_gzip = std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\n") +
                             "Content-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nTransfer-Encoding: gzip\r\n\r\n";
  const Case cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"header over 8 KiB",
       "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"conflicting lengths",
       "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: "
       "6\r\n\r\nhello",
       400},
      {"bad chunk size",
       "POST /v1/calibrate/live HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"gzip transfer coding", chunked_gzip, 415},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request)) << c.what;
    const std::string reply = client.read_all();
    EXPECT_EQ(status_of(reply), c.status) << c.what << ": " << reply;
  }
  EXPECT_EQ(calls(), 0u);
}

TEST_F(HostileClients, AnOversizedChunkedUploadGetsItsAnswerAfterSendingEverything) {
  serve_test::RunningServer server(start());
  RawClient client(server.port());
  std::string request = std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\n") +
                        "Content-Type: multipart/form-data; boundary=" + kBoundary +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(client.send(request));
  const std::string chunk(1024 * 1024, 'x');
  const std::string framed = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  // 70 MiB, above the 64 MiB limit, all of it sent before the client reads.
  bool all_sent = true;
  for (int i = 0; i < 70 && all_sent; ++i) all_sent = client.send(framed);
  all_sent = all_sent && client.send("0\r\n\r\n");
  EXPECT_TRUE(all_sent) << "the server kept reading instead of resetting the connection";
  const std::string reply = client.read_all();
  EXPECT_EQ(status_of(reply), 413u);
  EXPECT_NE(body_of(reply).find("request body is larger than the limit of 64 MiB"), std::string::npos);
}

TEST_F(HostileClients, TwoFilePartsAreRefusedByName) {
  serve_test::RunningServer server(start());
  RawClient client(server.port());
  ASSERT_TRUE(client.send(upload_request(upload_body({wav(1600), wav(1600)}))));
  const std::string reply = client.read_all();
  EXPECT_EQ(status_of(reply), 400u);
  EXPECT_NE(body_of(reply).find("duplicate multipart field 'file'"), std::string::npos);
  EXPECT_EQ(calls(), 0u);
}

TEST_F(HostileClients, AnUploadWhoseClientHungUpIsNotTranscribed) {
  std::latch entered(1);
  std::latch release(1);
  hold_next_engine_call(entered, release);
  serve_test::RunningServer server(start());
  // The first upload holds the engine.
  std::thread first([&] { (void)upload_reply(server.port(), upload_body({wav(16000)})); });
  entered.wait();
  let_engine_calls_through();
  // The second waits its turn, and its client goes away.
  {
    RawClient gone(server.port());
    ASSERT_TRUE(gone.send(upload_request(upload_body({wav(32000)}))));
    gone.shut_write();
    // Health answers while the engine is held; by then the hang-up has been seen on the I/O thread.
    EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
  }
  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
  release.count_down();
  first.join();
  // The third upload runs next: the engine never saw the second.
  RawClient third(server.port());
  ASSERT_TRUE(third.send(upload_request(upload_body({wav(8000)}))));
  EXPECT_EQ(status_of(third.read_all()), 200u);
  std::lock_guard lock(script->mutex);
  ASSERT_EQ(script->calls.size(), 2u);
  EXPECT_EQ(script->calls[1].samples, 8000u);
}

TEST_F(HostileClients, ARunningUploadWhoseClientHungUpStopsAndTheNextRuns) {
  std::latch entered(1);
  std::latch release(1);  // never counted down before the end: only the cancel flag ends the first call
  hold_next_engine_call(entered, release);
  serve_test::RunningServer server(start());
  auto running = std::make_unique<RawClient>(server.port());
  ASSERT_TRUE(running->send(upload_request(upload_body({wav(32000)}))));
  entered.wait();  // the first upload is in the engine now
  let_engine_calls_through();
  // The next upload queues behind it; then the first client goes away.
  std::string next_reply;
  std::thread next([&] { next_reply = upload_reply(server.port(), upload_body({wav(8000)})); });
  running->shut_write();
  running.reset();
  next.join();
  EXPECT_EQ(status_of(next_reply), 200u) << next_reply;
  {
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->calls.size(), 2u);
    EXPECT_TRUE(script->calls[0].cancelled) << "the running job stopped at its next step";
    EXPECT_EQ(script->calls[1].samples, 8000u);
    EXPECT_FALSE(script->calls[1].cancelled);
  }
  release.count_down();
  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
}

TEST_F(HostileClients, AnUploadThatIsSlowToDecodeHoldsUpNoOne) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // Eighteen seconds of eight channels at 384 kHz: near the cap on decoded values, small as FLAC.
  const fs::path heavy_file = tmp.path() / "heavy.flac";
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'sine=frequency=300:sample_rate=384000:duration=18' "
      "-af 'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' -c:a flac '" +
      heavy_file.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(heavy_file, std::ios::binary);
  const std::string flac((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  serve_test::RunningServer server(start());
  WsClient live(server.port());
  live.ws.write(asio::buffer(json{{"type", "session.update"}, {"session", {{"mode", "batch"}}}}.dump()));
  EXPECT_EQ(live.read()["type"], "session.updated");

  std::mutex order_mutex;
  std::vector<std::string> order;
  auto answered = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  std::string heavy_reply;
  std::thread heavy([&] {
    RawClient client(server.port());
    std::string body = std::string("--") + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"heavy.flac\"\r\n"
                       "Content-Type: audio/flac\r\n\r\n" +
                       flac + "\r\n--" + kBoundary + "--\r\n";
    client.send(upload_request(body));
    heavy_reply = client.read_all();
    answered("heavy upload");
  });
  // While the heavy file decodes: health, a realtime commit and a second, short upload.
  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
  answered("health");
  const std::string second(16000 * 2 / 10, '\x01');  // a tenth of a second of PCM
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i + 2 < second.size(); i += 3) {
    const auto v = (static_cast<unsigned char>(second[i]) << 16) | (static_cast<unsigned char>(second[i + 1]) << 8) |
                   static_cast<unsigned char>(second[i + 2]);
    for (int shift : {18, 12, 6, 0}) encoded += kAlphabet[(v >> shift) & 63];
  }
  live.ws.write(asio::buffer(json{{"type", "input_audio_buffer.append"}, {"audio", encoded}}.dump()));
  live.ws.write(asio::buffer(json{{"type", "input_audio_buffer.commit"}, {"final", true}}.dump()));
  while (live.read()["type"] != "response.done") {
  }
  answered("commit");
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(upload_request(upload_body({wav(1600)}))));
    EXPECT_EQ(status_of(client.read_all()), 200u);
    answered("short upload");
  }
  heavy.join();
  EXPECT_EQ(status_of(heavy_reply), 200u) << heavy_reply;
  const std::vector<std::string> expected = {"health", "commit", "short upload", "heavy upload"};
  EXPECT_EQ(order, expected) << "the short upload, sent after the heavy one, is answered first";
}

TEST_F(HostileClients, SigtermLetsTheUploadFinishAndRemovesThePidFile) {
  std::latch entered(1);
  std::latch release(1);
  {
    std::lock_guard lock(script->mutex);
    script->entered = &entered;
    script->release = &release;
    script->results.push_back(std::optional<std::string>("kept"));
  }
  auto started = start();
  ASSERT_TRUE(started);
  const std::uint16_t port = started->port();
  const fs::path pid_file = serve::pid_file_path(tmp.path() / "run", port);
  ASSERT_TRUE(fs::exists(pid_file));
  std::thread runner([&] { (void)started->run(); });

  std::string reply;
  std::thread upload([&] { reply = upload_reply(port, upload_body({wav(16000)})); });
  entered.wait();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // New connections are no longer taken once the stop began.
  for (int attempt = 0; attempt < 200; ++attempt) {
    RawClient late(port);
    if (!late.connected()) break;
    late.send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (late.read_all().empty()) break;
  }
  release.count_down();
  upload.join();
  runner.join();
  EXPECT_EQ(status_of(reply), 200u) << reply;
  EXPECT_EQ(body_of(reply), R"({"text":"kept"})");
  started.reset();
  EXPECT_FALSE(fs::exists(pid_file));
}

// A client that sends its upload one byte at a time, each well within the idle timer, is cut off
// at the body's deadline instead of holding its connection and its bytes for good.
TEST_F(HostileClients, ATrickledBodyIsCutOffAtItsDeadline) {
  serve::ConnectionLimits limits;
  limits.body_idle_timeout = std::chrono::seconds(10);
  limits.body_deadline_base = std::chrono::milliseconds(300);
  limits.body_deadline_per_mib = std::chrono::milliseconds(0);
  serve_test::RunningServer server(start(std::nullopt, limits));
  RawClient client(server.port());
  const std::string request = upload_request(upload_body({wav(400)}));
  const std::size_t header_end = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(client.send(request.substr(0, header_end)));
  std::size_t sent = header_end;
  bool cut_off = false;
  // One byte every 20 ms: the whole body would take many seconds.
  while (sent < request.size() && !cut_off) {
    if (!client.send(request.substr(sent, 1))) break;
    ++sent;
    pollfd fd{.fd = client.fd(), .events = POLLIN, .revents = 0};
    cut_off = ::poll(&fd, 1, 20) > 0 && client.read_some().empty();
  }
  EXPECT_LT(sent, request.size()) << "the body was taken whole";
  EXPECT_EQ(calls(), 0u);
  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
}

TEST(ConnectionLimits, BodyDeadlineGrowsWithTheLengthAndAdmissionKeepsAReserve) {
  serve::ConnectionLimits limits;
  struct Deadline {
    std::uint64_t bytes;
    std::chrono::milliseconds deadline;
  };
  const Deadline deadlines[] = {
      {0, std::chrono::seconds(15)},
      {1, std::chrono::seconds(16)},
      {1024 * 1024, std::chrono::seconds(16)},
      {1024 * 1024 + 1, std::chrono::seconds(17)},
      {64ull * 1024 * 1024, std::chrono::seconds(79)},
  };
  for (const auto& d : deadlines) EXPECT_EQ(serve::body_deadline(limits, d.bytes), d.deadline) << d.bytes;
  limits.max_connections = 2;
  limits.reserve_connections = 1;
  using serve::Admission;
  EXPECT_EQ(serve::admission(limits, 0, false), Admission::served);
  EXPECT_EQ(serve::admission(limits, 1, false), Admission::served);
  EXPECT_EQ(serve::admission(limits, 2, false), Admission::reserve);
  EXPECT_EQ(serve::admission(limits, 3, false), Admission::refused);
  EXPECT_EQ(serve::admission(limits, 0, true), Admission::refused);
}

// Bodies held at once are capped across connections: a declared body that would pass the cap is
// refused before it is read, a chunked one when it grows past it, and the bytes come back once
// the request holding them is answered.
TEST_F(HostileClients, HeldBodyBytesAreCappedAcrossConnections) {
  std::latch entered(1);
  std::latch release(1);
  hold_next_engine_call(entered, release);
  serve::ConnectionLimits limits;
  limits.max_held_body_bytes = 300 * 1024;
  serve_test::RunningServer server(start(std::nullopt, limits));
  const std::string body = upload_body({wav(100'000)});  // about 200 KB
  std::string first_reply;
  std::thread first([&] { first_reply = upload_reply(server.port(), body); });
  entered.wait();  // its body is held while the engine works on it
  {
    std::lock_guard lock(script->mutex);
    script->entered = nullptr;
  }
  {
    RawClient declared(server.port());
    ASSERT_TRUE(declared.send(upload_request(body)));
    const std::string reply = declared.read_all();
    EXPECT_EQ(status_of(reply), 503u) << reply;
    EXPECT_NE(body_of(reply).find(serve::held_bodies_message(limits)), std::string::npos) << reply;
  }
  {
    RawClient chunked(server.port());
    ASSERT_TRUE(chunked.send(std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\n") +
                             "Content-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk(16 * 1024, 'x');
    const std::string framed = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
    for (int i = 0; i < 12; ++i) chunked.send(framed);  // 192 KiB: past the 100 KiB left
    chunked.send("0\r\n\r\n");
    const std::string reply = chunked.read_all();
    EXPECT_EQ(status_of(reply), 503u) << reply;
  }
  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
  {
    std::lock_guard lock(script->mutex);
    script->release = nullptr;
  }
  release.count_down();
  first.join();
  EXPECT_EQ(status_of(first_reply), 200u) << first_reply;
  // The first body's bytes are given back: the same upload is taken now.
  RawClient again(server.port());
  ASSERT_TRUE(again.send(upload_request(body)));
  EXPECT_EQ(status_of(again.read_all()), 200u);
  EXPECT_EQ(calls(), 2u);
}

// Bodies are charged as they arrive: connections that only announce large uploads hold nothing,
// so they cannot keep another client's upload out; no connection may hold more than its share;
// and a body no route takes is answered with 404 before any of it is read.
TEST_F(HostileClients, AnnouncedBodiesHoldNothingAndUnknownPathsAreAnsweredBeforeTheirBody) {
  const std::string announce = std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\n") +
                               "Content-Type: multipart/form-data; boundary=" + kBoundary +
                               "\r\nExpect: 100-continue\r\nContent-Length: 67108864\r\n\r\n";
  {
    serve_test::RunningServer server(start());
    std::vector<std::unique_ptr<RawClient>> announced;
    for (int i = 0; i < 8; ++i) {
      announced.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(announced.back()->send(announce));
      // The interim answer: the header was taken and the body is awaited.
      EXPECT_TRUE(announced.back()->read_some().starts_with("HTTP/1.1 100")) << i;
    }
    EXPECT_EQ(server->state().lifecycle->held_body_bytes(), 0u);
    for (int victim = 0; victim < 3; ++victim) {
      RawClient client(server.port());
      client.send(upload_request(upload_body({wav(16'000)})));
      const std::string reply = client.read_all();
      EXPECT_EQ(status_of(reply), 200u) << reply;
    }
  }
  {
    // One connection's share of the budget bounds its body like a route's limit.
    serve::ConnectionLimits limits;
    limits.max_body_bytes_per_connection = 128 * 1024;
    serve_test::RunningServer server(start(std::nullopt, limits));
    RawClient client(server.port());
    client.send(upload_request(upload_body({wav(100'000)})));
    const std::string reply = client.read_all();
    EXPECT_EQ(status_of(reply), 413u) << reply;
    EXPECT_NE(body_of(reply).find(serve::http::body_limit_message(128 * 1024)), std::string::npos) << reply;
  }
  {
    // With a key: unknown paths and unauthenticated uploads are answered at once from the header,
    // and the key holder's upload goes through beside them.
    serve_test::RunningServer server(start("k-1"));
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 8; ++i) {
      refused.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(refused.back()->send(
          i % 2 == 0 ? std::string("POST /v1/nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n")
                     : announce));
      const std::string reply = refused.back()->read_all();
      EXPECT_EQ(status_of(reply), i % 2 == 0 ? 404u : 401u) << reply;
    }
    EXPECT_EQ(server->state().lifecycle->held_body_bytes(), 0u);
    const std::string body = upload_body({wav(16'000)});
    RawClient holder(server.port());
    holder.send(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k-1\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        std::string(kBoundary) + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body);
    const std::string reply = holder.read_all();
    EXPECT_EQ(status_of(reply), 200u) << reply;
  }
}

// One whole reply on a keep-alive connection (its header and its Content-Length of body).
std::string read_reply(RawClient& client) {
  std::string out;
  for (;;) {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto field = out.find("Content-Length: ");
      const std::size_t length = field == std::string::npos ? 0 : std::stoul(out.substr(field + 16));
      if (out.size() >= end + 4 + length) return out;
    }
    const std::string more = client.read_some();
    if (more.empty()) return out;
    out += more;
  }
}

bool closed_by_server(const RawClient& client) {
  pollfd fd{.fd = client.fd(), .events = POLLIN, .revents = 0};
  char byte = 0;
  return ::poll(&fd, 1, 0) == 1 && ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Keep-alive connections that asked once and now wait hold every served place: an idle one is
// closed to make room for a newcomer, so dictation (the WebSocket upgrade) and the health probe
// are served, never refused for the reserve.
TEST_F(HostileClients, IdleKeepAliveConnectionsMakeRoomForUpgradesAndProbes) {
  serve::ConnectionLimits limits;
  limits.max_connections = 8;
  limits.reserve_connections = 2;
  limits.header_timeout = std::chrono::seconds(60);  // the idle ones do not time out by themselves
  serve_test::RunningServer server(start(std::nullopt, limits));
  std::vector<std::unique_ptr<RawClient>> pollers;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    pollers.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(pollers.back()->send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(status_of(read_reply(*pollers.back())), 200u) << i;
  }
  ASSERT_EQ(server->state().lifecycle->open(), limits.max_connections);
  for (int round = 0; round < 3; ++round) {
    WsClient live(server.port());  // a 503 would fail the handshake
    live.ws.write(asio::buffer(json{{"type", "session.update"}}.dump()));
    EXPECT_EQ(live.read()["type"], "session.updated") << round;
    RawClient probe(server.port());
    probe.send("GET /v1/version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(probe.read_all()), 200u) << round << ": served, not answered by the reserve";
  }
  // The connections closed to make room are idle pollers, which see their end; the others still
  // answer on the same connection.
  const auto closed = [&] {
    return std::count_if(pollers.begin(), pollers.end(), [](const auto& poller) { return closed_by_server(*poller); });
  };
  // (Two made room for the first round; later rounds take the places the earlier ones left.)
  EXPECT_TRUE(parly_testing::eventually([&] { return closed() >= 2; })) << closed();
  std::size_t answered = 0;
  for (const auto& poller : pollers) {
    if (closed_by_server(*poller)) continue;
    ASSERT_TRUE(poller->send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(status_of(read_reply(*poller)), 200u);
    ++answered;
  }
  EXPECT_EQ(answered + static_cast<std::size_t>(closed()), limits.max_connections);
}

// SIGTERM while a long transcription runs: after the grace it is cancelled at its next step, its
// client gets 503, the server ends, the pid file is gone and a new server takes the port at once.
TEST_F(HostileClients, SigtermCancelsALongTranscriptionAfterTheGrace) {
  std::latch entered(1);
  std::latch release(1);  // counted down only at the end: the cancel flag alone ends the call
  hold_next_engine_call(entered, release);
  serve::ConnectionLimits limits;
  limits.shutdown_grace = std::chrono::milliseconds(200);
  auto started = start(std::nullopt, limits);
  ASSERT_TRUE(started);
  const std::uint16_t port = started->port();
  const fs::path pid_file = serve::pid_file_path(tmp.path() / "run", port);
  ASSERT_TRUE(fs::exists(pid_file));
  auto running = std::async(std::launch::async, [&] { return started->run().has_value(); });

  std::string reply;
  std::thread upload([&] { reply = upload_reply(port, upload_body({wav(160'000)})); });
  entered.wait();
  // A second upload whose body is still arriving when the stop comes.
  RawClient arriving(port);
  const std::string partial = upload_request(upload_body({wav(16'000)}));
  ASSERT_TRUE(arriving.send(partial.substr(0, partial.size() / 2)));
  // Its header is in once its declared body is held beside the first one's.
  const std::size_t first_body = upload_body({wav(160'000)}).size();
  ASSERT_TRUE(parly_testing::eventually([&] { return started->state().lifecycle->held_body_bytes() > first_body; }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.count_down();  // lets a server that did not end go on, so the test itself ends
  upload.join();
  const std::string arriving_reply = arriving.read_all();
  EXPECT_EQ(status_of(arriving_reply), 503u) << arriving_reply;
  EXPECT_NE(body_of(arriving_reply).find(serve::kServerShuttingDown), std::string::npos) << arriving_reply;
  ASSERT_TRUE(ended) << "the server did not end after the grace";
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(fs::exists(pid_file)) << "removed before the server is gone";
  EXPECT_EQ(status_of(reply), 503u) << reply;
  EXPECT_NE(body_of(reply).find(serve::kServerShuttingDown), std::string::npos) << reply;
  {
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_TRUE(script->calls[0].cancelled) << "the running call stopped at its next step";
    script->entered = nullptr;
    script->release = nullptr;
  }
  started.reset();
  EXPECT_FALSE(fs::exists(pid_file));
  expect_a_new_server_takes(port);
}

// SIGTERM while a batch session's final decode runs: after the grace the decode is cancelled at its
// next step as for a client that has gone, the client is told the server is shutting down and gets
// the 1001 close, the server ends, the pid file is gone and a new server takes the port at once.
TEST_F(HostileClients, SigtermCancelsABatchSessionsLongFinalAfterTheGrace) {
  std::latch entered(1);
  std::latch release(1);  // counted down only at the end: the cancel flag alone ends the call
  serve::ConnectionLimits limits;
  limits.shutdown_grace = std::chrono::milliseconds(200);
  auto started = start(std::nullopt, limits);
  ASSERT_TRUE(started);
  const std::uint16_t port = started->port();
  const fs::path pid_file = serve::pid_file_path(tmp.path() / "run", port);
  ASSERT_TRUE(fs::exists(pid_file));
  auto running = std::async(std::launch::async, [&] { return started->run().has_value(); });

  WsClient client(port);
  client.ws.write(asio::buffer(json{{"type", "session.update"}, {"session", {{"mode", "batch"}}}}.dump()));
  ASSERT_EQ(client.read()["type"], "session.updated");
  hold_next_engine_call(entered, release);
  client.ws.write(asio::buffer(json(session_test::append_event(session_test::ramp(32'000))).dump()));
  client.ws.write(asio::buffer(json(session_test::commit_event({{"final", true}})).dump()));
  entered.wait();  // the whole recording is in the engine now
  {
    std::lock_guard lock(script->mutex);
    script->entered = nullptr;
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);

  // What the session sends until its close (the client's read answers the close frame).
  std::vector<json> events;
  beast::error_code ec;
  auto reading = std::async(std::launch::async, [&] {
    for (;;) {
      beast::flat_buffer buffer;
      client.ws.read(buffer, ec);
      if (ec) break;
      events.push_back(json::parse(beast::buffers_to_string(buffer.data())));
    }
  });
  const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.count_down();  // lets a server that did not end go on, so the test itself ends
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    beast::error_code ignored;  // no close came: the read is ended here
    client.ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  reading.get();
  EXPECT_EQ(ec, beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(client.ws.reason().code, beast::websocket::close_code::going_away);
  const auto told = std::find_if(events.begin(), events.end(), [](const json& event) {
    return event.value("type", "") == "error" && event["error"].value("message", "") == serve::kServerShuttingDown;
  });
  EXPECT_NE(told, events.end()) << json(events).dump();
  for (const json& event : events) EXPECT_NE(event.value("type", ""), "transcription.done") << event.dump();
  ASSERT_TRUE(ended) << "the server did not end after the grace";
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(fs::exists(pid_file)) << "removed before the server is gone";
  {
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_TRUE(script->calls[0].cancelled) << "the running decode stopped at its next step";
    script->release = nullptr;
  }
  started.reset();
  EXPECT_FALSE(fs::exists(pid_file));
  expect_a_new_server_takes(port);
}

// Model files that are a FIFO or a device are refused at start with the reason, without waiting
// for a writer that never comes or reading a device without end.
TEST_F(HostileClients, AModelFileThatIsAFifoOrADeviceIsRefusedAtStart) {
  struct Case {
    std::string file;
    bool fifo;  // else a link to /dev/zero
    std::string reason;
  };
  const Case cases[] = {
      {"consolidated.safetensors", true, "not a regular file (a FIFO)"},
      {"consolidated.safetensors", false, "not a regular file (a character device)"},
      {"config.json", true, "not a regular file (a FIFO)"},
      {"config.json", false, "not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    serve_test::write_complete_model(model_dir);
    const fs::path file = model_dir / c.file;
    fs::remove(file);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    serve::Cli cli;
    cli.port = 0;
    cli.model_dir = model_dir;
    auto attempt = std::async(std::launch::async, [&] {
      auto server = serve::Server::start(std::move(cli),
                                         serve::ServeHooks{.voxparly = serve_test::fake_factory(script), .out = &out});
      return server ? std::string() : server.error().chain();
    });
    if (attempt.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A start that waits for a writer: give it one so the test ends, and fail.
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << c.file << ": the start did not end";
    }
    const std::string error = attempt.get();
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    EXPECT_NE(error.find(file.string()), std::string::npos) << c.file << ": " << error;
    fs::remove(file);
  }
  EXPECT_EQ(calls(), 0u);
}

TEST_F(HostileClients, ASymlinkedPidFileIsRefused) {
  const fs::path run = tmp.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const fs::path target = tmp.path() / "victim.txt";
  serve_test::write_file(target, "precious\n");
  fs::create_symlink(target, serve::pid_file_path(run, 4321));
  auto guard = serve::ParlyServePidGuard::acquire_in(run, 4321, 77, [](std::uint32_t) { return false; });
  ASSERT_FALSE(guard.has_value());
  EXPECT_NE(guard.error().chain().find("is a symbolic link"), std::string::npos);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious\n");
}

TEST_F(HostileClients, ARuntimeFolderWritableByOthersIsRefused) {
  const fs::path run = tmp.path() / "shared-run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::all);
  auto guard = serve::ParlyServePidGuard::acquire_in(run, 4322, 77, [](std::uint32_t) { return false; });
  ASSERT_FALSE(guard.has_value());
  EXPECT_NE(guard.error().chain().find("writable by other users"), std::string::npos) << guard.error().chain();
}

// ---- realtime sessions ----

TEST_F(HostileClients, AFrameSentWithTheUpgradeIsTheSessionsFirstMessage) {
  serve_test::RunningServer server(start());
  RawClient client(server.port());
  // The upgrade and a masked text frame in one write.
  const std::string text = R"({"type":"session.update","session":{"mode":"batch"}})";
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  frame.push_back(static_cast<char>(0x80 | text.size()));
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  ASSERT_TRUE(
      client.send("GET /v1/realtime HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                  frame));
  std::string all;
  for (int i = 0; i < 50 && all.find("session.updated") == std::string::npos; ++i) {
    std::string part = client.read_some();
    if (part.empty()) break;
    all += part;
  }
  EXPECT_NE(all.find("101 Switching Protocols"), std::string::npos);
  EXPECT_NE(all.find("session.updated"), std::string::npos);
}

TEST_F(HostileClients, AClientThatNeverReadsIsClosedWith1008AndMemoryStaysBounded) {
  serve_test::RunningServer server(start());
  WsClient client(server.port(), 4096);
  const std::size_t before = resident_bytes();
  // Each unknown event is answered with a warning that echoes only a prefix of its long type.
  const std::string event = json{{"type", std::string(4096, 'u')}}.dump();
  beast::error_code ec;
  std::size_t sent = 0;
  for (; sent < 60000 && !ec; ++sent) client.ws.write(asio::buffer(event), ec);
  const std::size_t after = resident_bytes();
  // The warnings the server wrote before it gave up, then its close frame.
  std::size_t warnings = 0;
  for (;;) {
    beast::flat_buffer buffer;
    client.ws.read(buffer, ec);
    if (ec) break;
    const json warning = json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(warning["type"], "warning");
    EXPECT_LT(warning["message"].get<std::string>().size(), 120u);
    ++warnings;
  }
  EXPECT_EQ(ec, beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(client.ws.reason().code, beast::websocket::close_code::policy_error);
  EXPECT_GT(warnings, serve::session::kMaxQueuedOutboundEvents);
  EXPECT_LT(after > before ? after - before : 0, std::size_t{64} * 1024 * 1024) << "the queue is bounded";
  EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
}

TEST_F(HostileClients, PingsAreAnsweredWhileACommitWaitsForTheEngine) {
  std::latch entered(1);
  std::latch release(1);
  serve_test::RunningServer server(start());
  WsClient client(server.port());
  client.ws.write(asio::buffer(json{{"type", "session.update"}, {"session", {{"mode", "live"}}}}.dump()));
  EXPECT_EQ(client.read()["type"], "session.updated");
  // An upload holds the engine, so the session's commit waits behind it.
  hold_next_engine_call(entered, release);
  std::thread upload([&] { (void)upload_reply(server.port(), upload_body({wav(16000)})); });
  entered.wait();
  std::atomic<bool> pong{false};
  client.ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) pong = true;
  });
  client.ws.write(asio::buffer(json{{"type", "input_audio_buffer.commit"}}.dump()));
  client.ws.ping("are-you-there");
  // The pong comes while the commit is still held: read until it arrives, then let the engine go.
  std::thread reader([&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) client.ws.read(buffer, ec);
  });
  for (int i = 0; i < 2000 && !pong; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pong);
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->calls.size(), 1u) << "the commit has not reached the engine yet";
  }
  release.count_down();
  upload.join();
  beast::error_code ignored;
  client.ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  reader.join();
}

TEST_F(HostileClients, PingsAreAnsweredWhileTheSessionWaitsForItsStream) {
  std::latch entered(1);
  std::latch release(1);
  hold_next_engine_call(entered, release);
  serve_test::RunningServer server(start());
  // An upload holds the engine, so the new session's stream waits to be opened.
  std::thread upload([&] { (void)upload_reply(server.port(), upload_body({wav(16000)})); });
  entered.wait();
  serve::StreamId streams_before = 0;
  {
    std::lock_guard lock(script->mutex);
    streams_before = script->streams;
  }
  WsClient client(server.port());
  std::atomic<bool> pong{false};
  client.ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) pong = true;
  });
  client.ws.ping("still-starting");
  std::thread reader([&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) client.ws.read(buffer, ec);
  });
  for (int i = 0; i < 2000 && !pong; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pong);
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->streams, streams_before) << "the session's stream is not open yet";
  }
  release.count_down();
  upload.join();
  beast::error_code ignored;
  client.ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  reader.join();
}

TEST_F(HostileClients, ASessionHoldsAtMostTenMinutesOfUncommittedAudio) {
  serve_test::RunningServer server(start());
  WsClient client(server.port());
  client.ws.write(asio::buffer(json{{"type", "session.update"}, {"session", {{"mode", "batch"}}}}.dump()));
  EXPECT_EQ(client.read()["type"], "session.updated");
  // One minute per append: ten go in, the eleventh is refused.
  const std::string minute(16000 * 60 * 2, '\0');
  std::string encoded;
  {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    encoded.reserve(minute.size() / 3 * 4 + 4);
    for (std::size_t i = 0; i + 2 < minute.size(); i += 3) {
      const auto v = (static_cast<unsigned char>(minute[i]) << 16) | (static_cast<unsigned char>(minute[i + 1]) << 8) |
                     static_cast<unsigned char>(minute[i + 2]);
      encoded += kAlphabet[(v >> 18) & 63];
      encoded += kAlphabet[(v >> 12) & 63];
      encoded += kAlphabet[(v >> 6) & 63];
      encoded += kAlphabet[v & 63];
    }
  }
  ASSERT_EQ(minute.size() % 3, 0u);
  const std::string append = json{{"type", "input_audio_buffer.append"}, {"audio", encoded}}.dump();
  for (int i = 0; i < 11; ++i) client.ws.write(asio::buffer(append));
  const json refused = client.read();
  EXPECT_EQ(refused["type"], "error");
  EXPECT_EQ(refused["error"]["message"],
            "failed processing client event: input audio buffer is full: a session holds at most 10 minutes of audio");
}

// A live dictation of an hour, sent far faster than it is spoken, with a commit after every
// second: what the commits take no longer counts, so nothing is refused, and the session does not
// keep the hour (the samples no commit reads are let go as well).
TEST_F(HostileClients, AnHourOfLiveAudioInCommitsIsNeverRefused) {
  script->realtime_ingest = true;
  serve_test::RunningServer server(start());
  WsClient client(server.port());
  client.ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  const std::string second = json(session_test::append_event(session_test::ramp(16000))).dump();
  const std::string commit = json(session_test::commit_event()).dump();
  const std::size_t resident_before = resident_bytes();
  // A minute at a time, each second followed by its commit; every commit is answered.
  int commits = 0;
  for (int minute = 0; minute < 60; ++minute) {
    const json done = client.speak_committed(60, second, commit, commits);
    ASSERT_EQ(done["type"], "response.done") << "minute " << minute << ": " << done.dump();
  }
  const std::size_t resident_after = resident_bytes();
  const std::size_t grown = resident_after - std::min(resident_after, resident_before);
  client.ws.write(asio::buffer(json(session_test::commit_event({{"final", true}})).dump()));
  const json final = client.read_until("transcription.done");
  EXPECT_EQ(final["type"], "transcription.done") << final.dump();
  // An hour of samples is 110 MiB; the session holds less than a second of them.
  EXPECT_LT(grown, 64u * 1024 * 1024);
}

// With the final recompute on, a dictation that commits as it speaks is not refused after ten
// minutes either: past them its utterance is no longer kept for the recompute and its final comes
// from the live decode; the next utterance is recomputed again. No engine call ever carries more
// than the session's bound.
TEST_F(HostileClients, ARefineDictationRunsPastTenMinutesAndFinishesFromTheLiveDecode) {
  serve_test::ScopedEnv recompute{"PARLY_MLX_LIVE_FINAL_RECOMPUTE", "1"};
  serve_test::RunningServer server(start());
  WsClient client(server.port());
  const std::string second = json(session_test::append_event(session_test::ramp(16000))).dump();
  const std::string commit = json(session_test::commit_event()).dump();
  const std::string final_commit = json(session_test::commit_event({{"final", true}})).dump();
  const auto recomputed = [&] {
    std::lock_guard lock(script->mutex);
    return std::count_if(script->calls.begin(), script->calls.end(),
                         [](const auto& call) { return call.is_final && call.samples > 0; });
  };
  int commits = 0;
  for (int minute = 0; minute < 12; ++minute) {
    const json done = client.speak_committed(60, second, commit, commits);
    ASSERT_EQ(done["type"], "response.done") << "minute " << minute << ": " << done.dump();
  }
  client.ws.write(asio::buffer(final_commit));
  const json final = client.read_until("transcription.done");
  EXPECT_EQ(final["type"], "transcription.done") << final.dump();
  EXPECT_EQ(recomputed(), 0) << "twelve minutes are past what the recompute decodes";
  // A short utterance after it is recomputed as usual.
  for (int s = 0; s < 5; ++s) {
    client.ws.write(asio::buffer(second));
    client.ws.write(asio::buffer(commit));
  }
  client.ws.write(asio::buffer(final_commit));
  const json next = client.read_until("transcription.done");
  EXPECT_EQ(next["type"], "transcription.done") << next.dump();
  EXPECT_EQ(recomputed(), 1);
  std::lock_guard lock(script->mutex);
  for (const auto& call : script->calls) EXPECT_LE(call.samples, serve::session::kMaxHeldAudioSamples);
}

// Without commits the audio waits, and the ten minutes hold in live mode as in batch mode, with
// either commit buffer in use.
TEST_F(HostileClients, ALiveSessionThatNeverCommitsHoldsAtMostTenMinutes) {
  for (const bool ingest : {false, true}) {
    script->realtime_ingest = ingest;
    serve_test::RunningServer server(start());
    WsClient client(server.port());
    const std::string minute = json(session_test::append_event(std::vector<std::int16_t>(16000 * 60))).dump();
    // Ten minutes go in, the eleventh is refused.
    for (int i = 0; i < 11; ++i) client.ws.write(asio::buffer(minute));
    const json refused = client.read();
    EXPECT_EQ(refused["type"], "error") << "ingest " << ingest;
    EXPECT_EQ(refused["error"]["message"],
              "failed processing client event: input audio buffer is full: a session holds at most 10 minutes of "
              "audio")
        << "ingest " << ingest;
  }
}

// Sessions the clients closed give their places back as their sockets close, even while the
// engine is still busy with other work (where dropping their engine streams waits).
TEST_F(HostileClients, FourSessionsOpenedRightAfterOthersClosedAreAllServed) {
  std::latch entered(1);
  std::latch release(1);
  serve_test::RunningServer server(start());
  const std::string update = json{{"type", "session.update"}, {"session", {{"mode", "live"}}}}.dump();
  std::vector<std::unique_ptr<WsClient>> first;
  for (int i = 0; i < 2; ++i) {
    first.push_back(std::make_unique<WsClient>(server.port()));
    first.back()->ws.write(asio::buffer(update));
    ASSERT_EQ(first.back()->read()["type"], "session.updated");
  }
  hold_next_engine_call(entered, release);
  std::thread upload([&] { (void)upload_reply(server.port(), upload_body({wav(16000)})); });
  entered.wait();
  for (auto& client : first) client->ws.close(beast::websocket::close_code::normal);
  std::vector<std::unique_ptr<WsClient>> next;
  for (int i = 0; i < 4; ++i) next.push_back(std::make_unique<WsClient>(server.port()));
  release.count_down();
  upload.join();
  for (std::size_t i = 0; i < next.size(); ++i) {
    next[i]->ws.write(asio::buffer(update));
    const json answer = next[i]->read();
    EXPECT_EQ(answer["type"], "session.updated") << "session " << i << ": " << answer.dump();
  }
}

// Messages of millions of JSON values (63 MiB of empty objects) are refused once the limit is
// passed, while health answers; a normal update is served afterwards.
TEST_F(HostileClients, WideJsonIsRefusedWithinTheLimitWhileHealthAnswers) {
  serve_test::RunningServer server(start());
  std::string wide = "[{}";
  while (wide.size() < 63u * 1024 * 1024) wide += ",{}";
  wide += "]";
  const std::string elements = "failed processing client event: event has more than the limit of 100000 JSON values";
  const std::string too_large =
      "failed processing client event: session.update event is larger than the limit of 1 MiB; only "
      "input_audio_buffer.append may be larger";
  struct Case {
    std::string what;
    std::string text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"update, type first", R"({"type":"session.update","session":{"x":)" + wide + "}}", too_large},
      {"update, type last", R"({"session":{"x":)" + wide + R"(},"type":"session.update"})", elements},
      {"append", R"({"type":"input_audio_buffer.append","audio":)" + wide + "}", elements},
  };
  std::atomic<bool> done{false};
  std::vector<json> replies;
  std::thread session([&] {
    WsClient client(server.port());
    for (const auto& c : cases) {
      client.ws.write(asio::buffer(c.text));
      replies.push_back(client.read());
    }
    client.ws.write(asio::buffer(json{{"type", "session.update"}, {"session", {{"mode", "batch"}}}}.dump()));
    replies.push_back(client.read());
    done = true;
  });
  int answered = 0;
  while (!done) {
    EXPECT_EQ(serve_test::http_get(server.port(), "/v1/health").status, 200u);
    ++answered;
  }
  session.join();
  EXPECT_GT(answered, 0);
  ASSERT_EQ(replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[i]["type"], "error") << cases[i].what;
    EXPECT_EQ(replies[i]["error"]["message"], cases[i].refusal) << cases[i].what;
  }
  EXPECT_EQ(replies.back()["type"], "session.updated");
  EXPECT_EQ(replies.back()["session"]["mode"], "batch");
}

}  // namespace
