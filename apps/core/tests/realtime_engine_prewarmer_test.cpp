/*
 * Runs the prewarmer over real loopback WebSockets while a manual clock controls its time limits.
 * A scripted server records each connection and answers audio commits as the test chooses, so a
 * test can let an attempt finish, stall it or replace it. An attempt opens the socket, sends a
 * session update and then alternates audio pieces with commits, waiting for the reply to each
 * commit before the next piece. However an attempt ends, its completion is expected to run and its
 * id to be given up. Tests must keep serving both the event loop and the clock, which the
 * fixture's helpers do.
 */
#include "parly_app/serve/realtime_engine_prewarmer.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include "parly_app_testing/http_test_server.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_testing/loopback_port.h"

namespace parly::app {
namespace {

using parly_app_testing::waitUntil;

// Covers the rewriting of a base URL: http or no scheme becomes ws, https becomes wss, and ws
// stays. A trailing slash is dropped before "/realtime" is added, and the base's own query is
// replaced, so "?model=x&y=1" leaves no trace.
TEST(RealtimeEnginePrewarmerURLTest, SocketURLs) {
  struct Case {
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4077/v1", "ws://127.0.0.1:4077/v1/realtime?model=voxtral-realtime"},
      {"https://host.example/v1", "wss://host.example/v1/realtime?model=voxtral-realtime"},
      {"//127.0.0.1:9/v1", "ws://127.0.0.1:9/v1/realtime?model=voxtral-realtime"},
      {"http://127.0.0.1:4077/v1/", "ws://127.0.0.1:4077/v1/realtime?model=voxtral-realtime"},
      {"http://127.0.0.1:4077", "ws://127.0.0.1:4077/realtime?model=voxtral-realtime"},
      {"http://127.0.0.1:4077/v1?model=x&y=1", "ws://127.0.0.1:4077/v1/realtime?model=voxtral-realtime"},
      {"ws://127.0.0.1:9/a/b/", "ws://127.0.0.1:9/a/b/realtime?model=voxtral-realtime"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RealtimeEnginePrewarmer::websocketURL(QUrl(c.base)).toString().toStdString(), c.expected) << c.base;
  }
}

// A realtime server on loopback that records what it receives and answers commits as scripted.
class ScriptedRealtimeServer {
 public:
  // Replies to one commit, given whether it is final.
  std::function<std::vector<std::string>(bool final)> replies = [](bool final) {
    // The default script lets an attempt succeed: each commit gets "response.done", and the final
    // one also gets "transcription.done". The extra delta event must not disturb the wait.
    std::vector<std::string> out{R"({"type":"transcription.delta","delta":""})", R"({"type":"response.done"})"};
    if (final) out.push_back(R"({"type":"transcription.done","text":""})");
    return out;
  };

  ScriptedRealtimeServer() : server_("prewarm-test", QWebSocketServer::NonSecureMode) {
    // Port 0 lets the system choose a free port, so several servers can run in one test. base()
    // reads the chosen port back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
      while (QWebSocket* s = server_.nextPendingConnection()) {
        // The slots keep an index and not a reference, because a later push_back can move the
        // vector's elements.
        const int index = static_cast<int>(connections.size());
        connections.push_back({});
        connections[index].origin = s->origin().toStdString();
        connections[index].authorization = s->request().rawHeader("Authorization").toStdString();
        // Without scheme and authority, the path and query remain, which can be compared without
        // knowing the port.
        connections[index].path = s->requestUrl().toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString();
        QObject::connect(s, &QWebSocket::textMessageReceived, s, [this, s, index](const QString& text) {
          connections[index].messages.push_back(text.toStdString());
          const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
          if (o.value("type").toString() == "session.update") s->sendTextMessage(R"({"type":"session.updated"})");
          // Messages other than a commit are recorded but get no scripted replies.
          if (o.value("type").toString() != "input_audio_buffer.commit") return;
          for (const auto& r : replies(o.value("final").toBool())) s->sendTextMessage(QString::fromStdString(r));
        });
        QObject::connect(s, &QWebSocket::disconnected, s, [this, s, index] {
          // The code is stored before the closed flag, since tests wait for the flag and then read
          // the code.
          connections[index].closeCode = s->closeCode();
          connections[index].closed = true;
          // The socket is still emitting this signal, so it is deleted later from the event loop
          // and not here.
          s->deleteLater();
        });
      }
    });
  }

  // Gives an http address on purpose, so each attempt also goes through the conversion to ws.
  QUrl base() const { return QUrl(QString("http://127.0.0.1:%1/v1").arg(server_.serverPort())); }

  struct Connection {
    std::string origin;
    std::string authorization;
    std::string path;
    std::vector<std::string> messages;
    bool closed = false;
    int closeCode = 0;
  };
  // Entries stay after a disconnect so that tests can inspect them. The vector is declared before
  // server_ and thus outlives it, along with the sockets that are its children and whose slots
  // write here.
  std::vector<Connection> connections;

 private:
  QWebSocketServer server_;
};

class RealtimeEnginePrewarmerTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  ScriptedRealtimeServer server;
  // Declared after the clock it uses, so it is destroyed before it.
  RealtimeEnginePrewarmer prewarmer{clock};
  int completions = 0;

  // One round without waiting: socket events first, then whatever is due on the clock. Tests
  // repeat it to give an unwanted completion the chance to appear.
  void runDue() {
    QCoreApplication::processEvents();
    clock.runDue();
  }
  // Runs due clock work at every poll, because the manual clock does nothing by itself. Time does
  // not move here, so a limit can pass only through clock.advance().
  bool waitFor(const std::function<bool()>& done) {
    return waitUntil([&] {
      clock.runDue();
      return done();
    });
  }
};

// Thirteen is one session update plus six pairs of append and commit.
TEST_F(RealtimeEnginePrewarmerTest, ASuccessfulAttemptSendsThirteenMessages) {
  prewarmer.start(server.base(), std::string("k"), [&] { ++completions; });
  // The id is set before start() returns, and 0 means that no attempt is active.
  EXPECT_EQ(prewarmer.activeAttemptId(), 1u);
  ASSERT_TRUE(waitFor([&] { return completions == 1 && !server.connections.empty() && server.connections[0].closed; }));
  EXPECT_EQ(prewarmer.activeAttemptId(), 0u);
  EXPECT_EQ(prewarmer.lastAttemptCompleted(), true);
  const auto& c = server.connections[0];
  EXPECT_EQ(c.origin, "");
  EXPECT_EQ(c.authorization, "Bearer k");
  EXPECT_EQ(c.path, "/v1/realtime?model=voxtral-realtime");
  // 1001 is the WebSocket code for "going away". The prewarmer closes with it after success as
  // well as after a timeout.
  EXPECT_EQ(c.closeCode, 1001);
  ASSERT_EQ(c.messages.size(), 13u);
  EXPECT_EQ(c.messages[0], R"({"type":"session.update"})");
  for (int i = 0; i < 6; ++i) {
    // Five pieces of 8192 zero bytes and a last one of 7040 make 48,000 bytes in total. Appends
    // sit at the odd indexes 1 to 11 and commits at the even ones 2 to 12, with only the last
    // marked final.
    const std::size_t bytes = i < 5 ? 8192 : 7040;
    const std::string audio = QByteArray(static_cast<qsizetype>(bytes), '\0').toBase64().toStdString();
    EXPECT_EQ(c.messages[1 + 2 * i], R"({"type":"input_audio_buffer.append","audio":")" + audio + R"("})") << i;
    EXPECT_EQ(c.messages[2 + 2 * i],
              std::string(R"({"type":"input_audio_buffer.commit","final":)") + (i == 5 ? "true" : "false") + "}")
        << i;
  }
}

// The same prewarmer serves each round in turn, which also shows that a finished attempt leaves it
// ready for another start.
TEST_F(RealtimeEnginePrewarmerTest, AFinalCommitNeedsBothDoneEventsInEitherOrder) {
  for (bool transcriptionFirst : {true, false}) {
    ScriptedRealtimeServer s;
    s.replies = [transcriptionFirst](bool final) -> std::vector<std::string> {
      if (!final) return {R"({"type":"response.done"})"};
      if (transcriptionFirst) return {R"({"type":"transcription.done"})", R"({"type":"response.done"})"};
      return {R"({"type":"response.done"})", R"({"type":"transcription.done"})"};
    };
    int done = 0;
    prewarmer.start(s.base(), std::nullopt, [&] { ++done; });
    // Waiting for the close as well as the completion matters, as the server is destroyed at the
    // end of each round.
    ASSERT_TRUE(waitFor([&] { return done == 1 && !s.connections.empty() && s.connections[0].closed; }));
    EXPECT_EQ(s.connections[0].messages.size(), 13u);
    EXPECT_EQ(s.connections[0].authorization, "");
  }

  // Only "response.done" to the final commit: the attempt waits until its limit.
  ScriptedRealtimeServer partial;
  partial.replies = [](bool) -> std::vector<std::string> { return {R"({"type":"response.done"})"}; };
  int done = 0;
  prewarmer.start(partial.base(), std::nullopt, [&] { ++done; });
  ASSERT_TRUE(waitFor([&] { return partial.connections.size() == 1 && partial.connections[0].messages.size() == 13; }));
  // Twenty rounds give the replies time to arrive, so the missing completion is due to the absent
  // "transcription.done" and not to slow delivery.
  for (int i = 0; i < 20; ++i) runDue();
  EXPECT_EQ(done, 0);
  clock.advance(RealtimeEnginePrewarmer::kReceiveTimeout);
  ASSERT_TRUE(waitFor([&] { return done == 1 && partial.connections[0].closed; }));
  EXPECT_EQ(partial.connections[0].closeCode, 1001);
}

TEST_F(RealtimeEnginePrewarmerTest, AnErrorEventDoesNotEndTheWaitOnlyTheLimitDoes) {
  server.replies = [](bool) -> std::vector<std::string> {
    return {R"({"type":"error","error":{"code":"backend_error","message":"x"}})"};
  };
  prewarmer.start(server.base(), std::nullopt, [&] { ++completions; });
  // Three messages are the session update, the first piece and its commit. The attempt is now
  // waiting for a reply to that commit.
  ASSERT_TRUE(waitFor([&] { return server.connections.size() == 1 && server.connections[0].messages.size() == 3; }));
  for (int i = 0; i < 20; ++i) runDue();
  // Stops one millisecond before the limit to show that the attempt is still waiting, and the next
  // advance then reaches the limit exactly.
  clock.advance(RealtimeEnginePrewarmer::kReceiveTimeout - std::chrono::milliseconds(1));
  runDue();
  EXPECT_EQ(completions, 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitFor([&] { return completions == 1 && server.connections[0].closed; }));
  EXPECT_EQ(server.connections[0].messages.size(), 3u);  // no further piece after the unanswered commit
  EXPECT_EQ(prewarmer.lastAttemptCompleted(), false);
  EXPECT_EQ(server.connections[0].closeCode, 1001);
  EXPECT_EQ(prewarmer.activeAttemptId(), 0u);
}

TEST_F(RealtimeEnginePrewarmerTest, ASecondStartReplacesTheFirstAttempt) {
  server.replies = [](bool) -> std::vector<std::string> { return {}; };  // the first attempt hangs
  int first = 0;
  int second = 0;
  prewarmer.start(server.base(), std::nullopt, [&] { ++first; });
  ASSERT_TRUE(waitFor([&] { return server.connections.size() == 1 && server.connections[0].messages.size() == 3; }));
  // The replaced attempt still owes its caller a completion, which must come once, and its socket
  // is closed. Ids count upwards, so the new attempt is number 2.
  prewarmer.start(server.base(), std::nullopt, [&] { ++second; });
  EXPECT_EQ(prewarmer.activeAttemptId(), 2u);
  ASSERT_TRUE(waitFor([&] { return first == 1 && server.connections[0].closed; }));
  EXPECT_EQ(server.connections[0].closeCode, 1001);
  for (int i = 0; i < 20; ++i) runDue();
  EXPECT_EQ(second, 0);
  EXPECT_EQ(prewarmer.activeAttemptId(), 2u);  // the first attempt's clean-up left the second in place

  // cancel() clears the id at once, while the completion is waited for on the event loop. Callers
  // are told about a cancelled attempt too.
  prewarmer.cancel();
  EXPECT_EQ(prewarmer.activeAttemptId(), 0u);
  ASSERT_TRUE(waitFor([&] { return second == 1; }));
}

TEST_F(RealtimeEnginePrewarmerTest, AnUpgradeThatIsNeverAnsweredEndsAtTheConnectionLimit) {
  parly_app_testing::HttpTestServer silent;
  // The request reaches this server, so the connection itself works, but the upgrade gets no
  // answer. That leaves the attempt to the connection limit and not the receive limit.
  silent.setDefault({200, "", {}, true});
  prewarmer.start(QUrl(QString::fromStdString(silent.baseURL())), std::string("k"), [&] { ++completions; });
  ASSERT_TRUE(waitFor([&] { return silent.requests().size() == 1; }));
  EXPECT_EQ(silent.requests()[0].header("authorization"), "Bearer k");
  // Looks at the raw request to make sure that no Origin header is sent at all, where the scripted
  // server could only show an empty one.
  EXPECT_FALSE(silent.requests()[0].header("origin"));
  clock.advance(RealtimeEnginePrewarmer::kConnectTimeout - std::chrono::milliseconds(1));
  runDue();
  EXPECT_EQ(completions, 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitFor([&] { return completions == 1; }));
  EXPECT_EQ(prewarmer.lastAttemptCompleted(), false);
}

// Nothing listens on the reserved port and the clock is never advanced, so the failed connection
// itself must end the attempt, not a time limit.
TEST_F(RealtimeEnginePrewarmerTest, NoServerEndsTheAttemptAtOnce) {
  const QUrl gone(QString("http://127.0.0.1:%1/v1").arg(parly_testing::reserved_loopback_port()));
  prewarmer.start(gone, std::nullopt, [&] { ++completions; });
  ASSERT_TRUE(waitFor([&] { return completions == 1; }));
  EXPECT_EQ(prewarmer.activeAttemptId(), 0u);
}

}  // namespace
}  // namespace parly::app
