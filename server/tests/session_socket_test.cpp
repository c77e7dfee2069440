// The realtime session over real loopback sockets: a small acceptor runs the upgrade checks and
// the session on its own I/O thread with a fake backend behind the engine thread, and a Beast
// WebSocket client (or raw frames) talks to it.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/engine_thread.h"
#include "serve/session/session.h"
#include "serve/session/upgrade.h"
#include "session_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using namespace serve::session;
using session_test::append_event;
using session_test::commit_event;
using session_test::ramp;

// Stands in for the decode step: every job is answered with its own facts, finals as the
// utterance's last event.
DecodeWorkerHooks echo_hooks() {
  DecodeWorkerHooks hooks;
  // The lambda captures nothing, so its coroutine frame does not depend on a closure object that
  // may be gone when it resumes.
  hooks.on_job = [](RealtimeDecodeWorkerArgs& args, RealtimeDecodeJob job, std::uint64_t) -> asio::awaitable<void> {
    json event{{"type", "test.job"},
               {"commit_index", job.commit_index},
               {"final", job.final},
               {"epoch", job.segment_epoch},
               {"decode_samples", job.decode_audio.size()},
               {"ingest_samples", job.ingest_audio.size()}};
    // A final has to take the call that also carries the epoch, since it closes that utterance;
    // UtteranceCycleAndModeChanges relies on it when it changes the mode right after reading a
    // final.
    if (job.final) {
      (void)send_final_outbound_json(*args.outbound, std::move(event), job.segment_epoch);
    } else {
      (void)send_outbound_json(*args.outbound, std::move(event));
    }
    // Nothing here is awaited, so this co_return is what makes the lambda a coroutine and lets it
    // return an awaitable.
    co_return;
  };
  return hooks;
}

// Runs the acceptor and its connections on one I/O thread, while the test thread uses the public
// methods. state_ is filled in before that thread starts and is not changed by this class
// afterwards, so it needs no lock; the reset counter does change and is read under its mutex.
class RealtimeServer {
 public:
  explicit RealtimeServer(std::optional<std::string> api_key = std::nullopt)
      : shared_(std::make_shared<session_test::SessionFakeBackend::Shared>()) {
    state_.model = "model-4bit";
    state_.api_key = std::move(api_key);
    state_.transcription_delay_ms = 480;
    state_.mode = serve::ServeMode::live;
    auto backend = std::make_unique<session_test::SessionFakeBackend>(shared_, "fake", 2, 1, false);
    // The facts have to be taken while the backend is still owned here: the next statement moves
    // it away.
    state_.backend_facts = serve::backend_facts(*backend);
    state_.backend = std::make_shared<serve::BackendMutex>(std::move(backend));
    state_.engine = std::make_shared<serve::EngineThread>(state_.backend);
    acceptor_.open(tcp::v4());
    // Port 0 asks the system for a free port. Binding and listening happen before the constructor
    // returns, so port() is valid and a client can connect at once, even if the I/O thread has not
    // yet reached its first accept.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Spawned before run() is called: an io_context with no work returns from run() immediately,
    // and the thread would end without accepting.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Does not wait for open sessions. io_.stop() makes run() return even with coroutines suspended,
  // and their frames are destroyed later together with io_. The join has to come last but cannot
  // be left out, because destroying a joinable std::thread terminates the process.
  ~RealtimeServer() {
    // The close is posted rather than called, because the acceptor is in use on the I/O thread.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    state_.engine->stop();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  int resets() {
    std::lock_guard lock(shared_->mutex);
    return shared_->resets;
  }

  // Waits (bounded) until the backend has been reset `count` times.
  bool wait_for_resets(int count) {
    // At most 1000 sleeps of 10 ms, so about ten seconds before giving up. The count is read once
    // more after the loop, so a reset during the last sleep still counts.
    for (int i = 0; i < 1000 && resets() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return resets() >= count;
  }

 private:
  // Each connection gets its own coroutine, so a long session does not hold up the next accept.
  // Any accept error ends the loop, including the one caused by closing the acceptor.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve_connection(std::move(socket)), asio::detached);
    }
  }

  // Answers requests on one connection until an upgrade is accepted or a read or write fails. A
  // refusal keeps the connection open, so the client may send another request on it. Returning
  // destroys the local stream and with it the socket.
  asio::awaitable<void> serve_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in bytes of the following request; they wait
    // here for the next turn.
    beast::flat_buffer buffer;
    for (;;) {
      // A new object per turn, so that no header of a refused request carries over into the next
      // one.
      UpgradeRequest request;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto decision = realtime_ws_handler(state_, request);
      if (!decision.refusal) {
        // The stream is moved into the session, so the loop must not go round again; hence the
        // co_return right after.
        co_await run_realtime_upgrade(std::move(stream), state_, std::move(decision), SessionOptions{echo_hooks()});
        co_return;
      }
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(decision.refusal->status), 11};
      for (const auto& [name, value] : decision.refusal->headers) response.set(name, value);
      response.body() = decision.refusal->body;
      // Sets Content-Length from the body, so the client can tell where the refusal ends while the
      // connection stays open.
      response.prepare_payload();
      auto [write_ec, written] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
  }

  std::shared_ptr<session_test::SessionFakeBackend::Shared> shared_;
  // Declared before io_ and therefore destroyed after it: sessions still suspended at shutdown
  // were given this state, and their frames go away with io_.
  serve::AppState state_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

void set_receive_timeout(tcp::socket& socket) {
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// A blocking client whose io_context is never run. The control callback holds this, so an object
// must stay where it was built; tests that need to replace one keep it in a unique_ptr.
class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& target = "/v1/realtime") {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    set_receive_timeout(ws_.next_layer());
    ws_.handshake("127.0.0.1", target);
    // Beast calls this from inside a read, so a pong shows up in pongs_ only after read() or
    // read_fails() has processed it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
  }

  void send(const json& event) { send_text(event.dump()); }
  void send_text(const std::string& text) {
    // The text or binary choice sticks to the stream, so it is set again for each message. Without
    // this, an event sent after ws().binary(true) would go out as binary and be ignored by the
    // session.
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  // Throws when the connection fails or the message is not JSON, which gtest reports as a failure
  // of the running test.
  json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  // True when the server ends the connection (the next read fails) instead of sending.
  bool read_fails() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Messages that arrive before the connection ends are dropped, up to 100 of them, so a reply
    // already on its way does not hide the end. A would_block or try_again error says nothing
    // about the connection, so it counts as not ended.
    for (int i = 0; i < 100; ++i) {
      ws_.read(buffer, ec);
      if (ec) return ec != asio::error::would_block && ec != asio::error::try_again;
      buffer.clear();
    }
    return false;
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }
  // Bytes written here bypass Beast's framing and masking, which is how the raw_frame tests send
  // what Beast would refuse to.
  tcp::socket& raw() { return ws_.next_layer(); }
  const std::vector<std::string>& pongs() const { return pongs_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  std::vector<std::string> pongs_;
};

// A client frame written byte by byte, so tests can break the rules Beast keeps.
std::string raw_frame(std::uint8_t first_byte, std::string_view payload, bool masked,
                      std::optional<std::uint64_t> declared_length = std::nullopt) {
  std::string frame;
  frame += static_cast<char>(first_byte);
  // The header may claim another length than the payload has. The over-the-limit case declares
  // kMaxClientMessageBytes + 1 and sends no payload, so the server has to refuse on the header
  // alone.
  const std::uint64_t length = declared_length.value_or(payload.size());
  const char mask_bit = masked ? char(0x80) : char(0);
  // Three length forms, big endian. A masked frame of 300 bytes gets 0xFE (mask bit with 126),
  // then 0x01 0x2C. A length of 126 itself already needs the two-byte form, since 126 and 127 are
  // markers.
  if (length < 126) {
    frame += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length <= 0xffff) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xff);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  // The key goes between length and payload, and payload byte i is XORed with key byte i % 4: a
  // lone "x" (0x78) is sent as 0x69. An unmasked frame carries no key at all.
  if (masked) frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return frame;
}

TEST(RealtimeSocket, SessionUpdatedReportsModeAndModel) {
  RealtimeServer server;
  struct Case {
    std::string target;
    json update;
    std::string model;
    std::string mode;
  };
  // An absent model falls back to the server's name, while an empty one is kept as empty. The mode
  // is read from the event without regard to case; mode=batch in the query has no effect, so the
  // third case stays live.
  const std::vector<Case> cases = {
      {"/v1/realtime", {{"type", "session.update"}}, "model-4bit", "live"},
      {"/v1/realtime?model=", {{"type", "session.update"}, {"mode", "BATCH"}}, "", "batch"},
      {"/v1/realtime?mode=batch&model=a+b%21", {{"type", "session.update"}}, "a b!", "live"},
  };
  for (const auto& c : cases) {
    // The model comes from the URL of the upgrade, so each case needs its own connection.
    Client client(server.port(), c.target);
    client.send(c.update);
    const json reply = client.read();
    EXPECT_EQ(reply["type"], "session.updated") << c.target;
    const json& session = reply["session"];
    EXPECT_EQ(session["model"], c.model) << c.target;
    EXPECT_EQ(session["mode"], c.mode) << c.target;
    EXPECT_EQ(session["backend"], "fake");
    EXPECT_EQ(session["transcription_delay_ms"], 480);
    EXPECT_EQ(session["weights_source"], "missing");
    EXPECT_EQ(session["artifacts_ready"], false);
  }
}

// All cases share one connection, so each reply also shows that the previous bad event did not end
// the session.
TEST(RealtimeSocket, ClientEventRepliesTable) {
  RealtimeServer server;
  Client client(server.port());
  const std::string prefix = "failed processing client event: ";
  struct Case {
    std::string text;
    std::string type;     // "warning" or "error"
    std::string message;  // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
  };
  // JSON that parses but has no string type draws a warning with an empty name, and names are case
  // sensitive. The 200 nested arrays are well formed, so it is their depth that is refused. "AAAA"
  // decodes to three bytes, which is one and a half samples; "AAA" lacks its padding, and "QR=="
  // has non-zero bits left over after its single byte.
  const std::vector<Case> cases = {
      {"[1,2]", "warning", "unsupported event type: "},
      {"{}", "warning", "unsupported event type: "},
      {R"({"type":7})", "warning", "unsupported event type: "},
      {R"({"type":"Session.Update"})", "warning", "unsupported event type: Session.Update"},
      {"not json", "error", prefix + "invalid JSON event"},
      {std::string(200, '[') + std::string(200, ']'), "error", prefix + "invalid JSON event"},
      {R"({"type":"input_audio_buffer.append"})", "error",
       prefix + "input_audio_buffer.append missing string field 'audio'"},
      {R"({"type":"input_audio_buffer.append","audio":"AAAA"})", "error",
       prefix + "audio payload must contain whole i16 samples"},
      {R"({"type":"input_audio_buffer.append","audio":"AAA"})", "error", prefix, true},
      {R"({"type":"input_audio_buffer.append","audio":"QR=="})", "error", prefix, true},
      {R"({"type":"session.update","session":{"mode":"fast"}})", "error",
       prefix + "mode must be 'live' or 'batch', got: fast"},
  };
  for (const auto& c : cases) {
    client.send_text(c.text);
    const json reply = client.read();
    // Has to be an ASSERT: the next statement picks the field by type, and converting a missing
    // one to a string would throw.
    ASSERT_EQ(reply["type"], c.type) << c.text;
    const std::string message = c.type == "warning" ? reply["message"] : reply["error"]["message"];
    if (c.type == "error") {
      EXPECT_EQ(reply["error"]["code"], "server_error");
    }
    if (c.prefix_only) {
      // The wording after the prefix is left open, but there has to be some.
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.text;
    }
  }
  // An empty append is valid and silent: the next reply belongs to the next event.
  client.send({{"type", "input_audio_buffer.append"}, {"audio", ""}});
  client.send({{"type", "x"}});
  EXPECT_EQ(client.read()["message"], "unsupported event type: x");
}

// The first read has to return the reply to the last event. Had the binary message been answered,
// that answer would come first. The pong is collected during the same read, so it can be checked
// right after.
TEST(RealtimeSocket, PingIsAnsweredAndBinaryIgnored) {
  RealtimeServer server;
  Client client(server.port());
  client.ws().ping("hello");
  client.ws().binary(true);
  client.ws().write(asio::buffer(std::string("\x01\x02\x03")));
  client.send({{"type", "after"}});
  EXPECT_EQ(client.read()["message"], "unsupported event type: after");
  ASSERT_EQ(client.pongs().size(), 1u);
  EXPECT_EQ(client.pongs()[0], "hello");
}

TEST(RealtimeSocket, UtteranceCycleAndModeChanges) {
  RealtimeServer server;
  Client client(server.port());
  // 3000 samples are two whole blocks of 1280 plus 440 that wait for the final commit.
  client.send(append_event(ramp(3000)));
  client.send({{"type", "session.update"}, {"mode", "batch"}});
  EXPECT_EQ(client.read()["error"]["message"],
            "failed processing client event: session mode can only be changed before audio capture starts");
  // Naming the mode already in force is accepted even after audio has arrived; just a real change
  // is refused.
  client.send({{"type", "session.update"}, {"mode", "live"}});
  EXPECT_EQ(client.read()["type"], "session.updated");

  client.send(commit_event());
  json job = client.read();
  EXPECT_EQ(job["type"], "test.job");
  EXPECT_EQ(job["commit_index"], 1);
  // 5120 samples, more than the 3000 sent: the two whole blocks account for 2560, and the session
  // adds the other 2560.
  EXPECT_EQ(job["decode_samples"], 2 * 1280 + 2560);

  // No audio was appended since the last commit, so this job holds just the remainder and the
  // padding.
  client.send(commit_event({{"final", true}}));
  job = client.read();
  EXPECT_EQ(job["final"], true);
  EXPECT_EQ(job["epoch"], 0);
  EXPECT_EQ(job["decode_samples"], 1280 + 1280);  // 440 left, padded, then the right pad

  // The final is on the wire, so the next utterance has begun and the mode may change again.
  client.send({{"type", "session.update"}, {"mode", "batch"}});
  EXPECT_EQ(client.read()["session"]["mode"], "batch");
  client.send(append_event(ramp(100)));
  client.send(commit_event({{"final", true}}));
  job = client.read();
  // The epoch moves on with the new utterance while commit_index starts again at 1. In batch mode
  // the 100 samples arrive without padding.
  EXPECT_EQ(job["epoch"], 1);
  EXPECT_EQ(job["commit_index"], 1);
  EXPECT_EQ(job["decode_samples"], 100);
}

// Each connection adds two resets, one at its start and one at its end, whether it closes properly
// or just drops. Two connections therefore make four.
TEST(RealtimeSocket, BackendIsResetAtStartAndEnd) {
  RealtimeServer server;
  {
    Client client(server.port());
    client.send({{"type", "session.update"}});
    client.read();
    // Checked without waiting: the start reset has to be done by the time the first reply arrives.
    EXPECT_EQ(server.resets(), 1);
    client.ws().close(websocket::close_code::normal);
  }
  // The end reset happens on the server's side after the client has gone, so it needs the bounded
  // wait. Waiting here also keeps the second connection's resets from mixing with the first's.
  EXPECT_TRUE(server.wait_for_resets(2));
  {
    Client client(server.port());
    client.send({{"type", "session.update"}});
    client.read();
    client.raw().close();  // end of stream without a close frame
  }
  EXPECT_TRUE(server.wait_for_resets(4));
}

TEST(RealtimeSocket, ProtocolViolationsEndOnlyTheirConnection) {
  RealtimeServer server;
  struct Case {
    const char* name;
    std::string frame;
  };
  // First bytes: 0x81 is a complete text message, 0x83 uses an opcode the protocol reserves, and
  // 0xC1 is 0x81 with a reserved bit set. Apart from the first case the frames are masked, so the
  // missing mask is not what ends them.
  const std::vector<Case> cases = {
      {"unmasked text frame", raw_frame(0x81, R"({"type":"x"})", false)},
      {"message over the limit", raw_frame(0x81, "", true, kMaxClientMessageBytes + 1)},
      {"text that is not UTF-8", raw_frame(0x81, "\xff\xfe", true)},
      {"reserved opcode", raw_frame(0x83, "x", true)},
      {"reserved bits", raw_frame(0xC1, "x", true)},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    asio::write(client.raw(), asio::buffer(c.frame));
    EXPECT_TRUE(client.read_fails()) << c.name;
  }
  // A new connection has to work after the five broken ones, which shows that the damage stayed
  // with them.
  Client healthy(server.port());
  healthy.send({{"type", "session.update"}});
  EXPECT_EQ(healthy.read()["type"], "session.updated");
}

TEST(RealtimeSocket, RandomMalformedTrafficLeavesTheServerServing) {
  RealtimeServer server;
  // A fixed seed gives the same sequence of random numbers in each run, which makes a failure
  // easier to repeat.
  std::mt19937 rng(20260612);
  const std::vector<std::string> texts = {
      "{",
      "null",
      "[]",
      R"({"type":"input_audio_buffer.append","audio":"A"})",
      R"({"type":"input_audio_buffer.commit","final":"yes","force":1})",
      R"({"type":"input_audio_buffer.commit","force":true,"pause":true,"reset_after_pause":true})",
      R"({"type":"session.update","session":[]})",
      R"({"type":"input_audio_buffer.append","audio":"AAE="})",
      R"({"type":"input_audio_buffer.commit","final":true})"};
  int connections = 0;
  auto client = std::make_unique<Client>(server.port());
  ++connections;
  for (int i = 0; i < 300; ++i) {
    std::string frame;
    switch (rng() % 4) {
      case 0:
        frame = raw_frame(0x81, texts[rng() % texts.size()], true);
        break;
      case 1: {  // random bytes as text or binary
        std::string bytes(rng() % 64, '\0');
        // Up to 63 bytes with any value, so as text they are often not valid UTF-8, which ends the
        // connection; as binary they are ignored.
        for (char& b : bytes) b = static_cast<char>(rng());
        frame = raw_frame(rng() % 2 ? 0x81 : 0x82, bytes, true);
        break;
      }
      case 2: {  // a valid append, possibly truncated base64
        std::string audio = session_test::pcm_base64(ramp(rng() % 3000));
        // ramp(0) may give an empty string, and pop_back() on that is undefined, hence the check.
        if (rng() % 2 && !audio.empty()) audio.pop_back();
        frame = raw_frame(0x81, json{{"type", "input_audio_buffer.append"}, {"audio", audio}}.dump(), true);
        break;
      }
      default: {  // a broken header
        // Any mix of final bit, reserved bits and opcode may come up, and about half the frames
        // lack the mask. Some are valid by chance: 0x81 with a mask is simply a text message that
        // is not JSON.
        frame = raw_frame(static_cast<std::uint8_t>(rng()), "abc", rng() % 2 == 0);
        break;
      }
    }
    boost::system::error_code ec;
    asio::write(client->raw(), asio::buffer(frame), ec);
    // A write error means the server has ended this connection, which is expected here, so the
    // test reconnects and goes on. The frame is not sent again. The first write after a close can
    // still succeed, so a few frames may be lost before the error shows.
    if (ec) {
      client = std::make_unique<Client>(server.port());
      ++connections;
    }
  }
  client.reset();
  EXPECT_GE(connections, 1);

  Client healthy(server.port());
  healthy.send({{"type", "session.update"}});
  EXPECT_EQ(healthy.read()["type"], "session.updated");
  // Goes beyond session.update: two whole blocks and a commit have to pass through the engine side
  // and come back as a job.
  healthy.send(append_event(ramp(2560)));
  healthy.send(commit_event());
  EXPECT_EQ(healthy.read()["type"], "test.job");
}

// Calls the handler directly, with no socket, backend or engine: the decision needs just the
// state's model and key and the request.
TEST(RealtimeUpgrade, RefusalsInOrder) {
  serve::AppState state;
  state.model = "model-4bit";
  state.api_key = "secret";
  auto request = [](bhttp::verb method, std::vector<std::pair<std::string, std::string>> fields,
                    std::string target = "/v1/realtime", unsigned version = 11) {
    UpgradeRequest r{method, target, version};
    // insert() keeps repeated fields apart, where set() would replace an earlier one of the same
    // name.
    for (auto& [name, value] : fields) r.insert(name, value);
    return r;
  };
  const std::vector<std::pair<std::string, std::string>> valid = {{"Connection", "keep-alive, Upgrade"},
                                                                  {"Upgrade", "WebSocket"},
                                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                  {"Sec-WebSocket-Version", "13"}};
  // Drops before it adds, so a field is replaced by naming it in both arguments, as the version 12
  // case does.
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra, std::string drop = "") {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : valid) {
      if (field.first != drop) fields.push_back(field);
    }
    for (auto& field : extra) fields.push_back(field);
    return fields;
  };
  struct Case {
    const char* name;
    UpgradeRequest request;
    unsigned status;  // 0: accepted
    std::string body;
  };
  // The refusals before "no bearer" carry no Authorization although a key is set, so each proves
  // that its check runs before the key check; even the repeated model is reported first. "bearer
  // secret" fails on its lower-case scheme alone.
  const std::vector<Case> cases = {
      {"not GET", request(bhttp::verb::head, with({})), 405, "Request method must be `GET`"},
      {"plain GET without key", request(bhttp::verb::get, {}), 400, "Connection header did not include 'upgrade'"},
      {"no upgrade header", request(bhttp::verb::get, with({}, "Upgrade")), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"no key", request(bhttp::verb::get, with({}, "Sec-WebSocket-Key")), 400, "`Sec-WebSocket-Key` header missing"},
      {"version 12", request(bhttp::verb::get, with({{"Sec-WebSocket-Version", "12"}}, "Sec-WebSocket-Version")), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"HTTP/1.0", request(bhttp::verb::get, with({}), "/v1/realtime", 10), 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"model twice", request(bhttp::verb::get, with({}), "/v1/realtime?model=a&model=b"), 400,
       "Failed to deserialize query string: duplicate field `model`"},
      {"no bearer", request(bhttp::verb::get, with({})), 401,
       R"({"error":{"message":"unauthorized","type":"auth_error"}})"},
      {"wrong bearer", request(bhttp::verb::get, with({{"Authorization", "bearer secret"}})), 401,
       R"({"error":{"message":"unauthorized","type":"auth_error"}})"},
      {"right bearer", request(bhttp::verb::get, with({{"Authorization", "Bearer secret"}})), 0, ""},
  };
  for (const auto& c : cases) {
    const auto decision = realtime_ws_handler(state, c.request);
    if (c.status == 0) {
      EXPECT_FALSE(decision.refusal.has_value()) << c.name;
      // The query names no model, so the state's own name is used. The accept key is the answer to
      // the Sec-WebSocket-Key in valid and has to change with it.
      EXPECT_EQ(decision.model_id, "model-4bit");
      EXPECT_EQ(decision.accept_key, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      continue;
    }
    // Has to stop the test on failure, since the lines below dereference the refusal.
    ASSERT_TRUE(decision.refusal.has_value()) << c.name;
    EXPECT_EQ(decision.refusal->status, c.status) << c.name;
    EXPECT_EQ(decision.refusal->body, c.body) << c.name;
  }
}

TEST(RealtimeUpgrade, QueryDecoding) {
  struct Case {
    std::string query;
    std::optional<std::string> model;
    bool ok;
  };
  // A missing model gives nullopt, while "model" and "model=" both give an empty one. Names are
  // decoded too, so mo%64el is model. A cut-off escape such as %2 stays as written, a byte that is
  // not UTF-8 becomes the replacement character, and empty pieces between ampersands are skipped.
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {"model=", "", true},
      {"model", "", true},
      {"mode=batch&model=a", "a", true},
      {"model=a+b%20c%2", "a b c%2", true},
      {"model=%FF", "\xEF\xBF\xBD", true},
      {"&&model=x&", "x", true},
      {"model=a&model=b", std::nullopt, false},
      {"mo%64el=z", "z", true},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_realtime_query(c.query);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.query;
    if (decoded) {
      EXPECT_EQ(decoded->model, c.model) << c.query;
    }
  }
}

// Uses plain HTTP instead of a WebSocket client, so the test can choose the key itself and look at
// the reply's headers.
TEST(RealtimeUpgrade, SwitchingReplyOverTheWire) {
  RealtimeServer server;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  UpgradeRequest request{bhttp::verb::get, "/v1/realtime", 11};
  request.set(bhttp::field::host, "localhost");
  request.set(bhttp::field::connection, "Upgrade");
  request.set(bhttp::field::upgrade, "websocket");
  request.set(bhttp::field::sec_websocket_key, "a key of any length and shape, not base64 at all");
  request.set(bhttp::field::sec_websocket_version, "13");
  // The client offers two subprotocols; the reply must not name one, as the count of 0 below
  // checks.
  request.set(bhttp::field::sec_websocket_protocol, "chat, superchat");
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  // Tells the parser to expect no body: whatever follows a 101 header belongs to the WebSocket
  // stream.
  parser.skip(true);
  bhttp::read_header(stream, buffer, parser);
  const auto response = parser.release();
  EXPECT_EQ(response.result_int(), 101u);
  // The key is taken as plain text and not checked for form. The expected value comes from the
  // helper, while RefusalsInOrder compares with a fixed one.
  EXPECT_EQ(response[bhttp::field::sec_websocket_accept],
            websocket_accept_key("a key of any length and shape, not base64 at all"));
  EXPECT_EQ(response.count(bhttp::field::sec_websocket_protocol), 0u);
  EXPECT_TRUE(beast::iequals(response[bhttp::field::upgrade], "websocket"));
}

}  // namespace
