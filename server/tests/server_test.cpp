// The server over a real loopback socket with a fake backend: start-up announcement, the four
// routes' bodies, key and origin refusals, router answers, the pid file and a busy port, and the
// I/O thread answering while the engine thread is held by a slow call.
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/engine_thread.h"
#include "serve/pid_file.h"
#include "serve/routes.h"
#include "serve/start.h"
#include "server_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using boost::beast::http::verb;
using serve_test::FakeBackend;
using serve_test::http_get;
using serve_test::http_request;
using serve_test::RunningServer;

// A tokenizer file cut down to two special tokens, at ranks 1 and 32, with no vocabulary; the fake
// backend never reads it.
constexpr const char* kTekken =
    R"({"special_tokens":[{"rank":1,"token_str":"<s>"},{"rank":32,"token_str":"[STREAMING_PAD]"}]})";

// Each test gets its own fixture object, so its folder, script and output start fresh. Members are
// built in declaration order, so tmp must stay first: the paths below are made from it. A
// RunningServer local to a test body is destroyed before these members, so they outlive the server
// that uses them.
class ServerTest : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  serve_test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  // The pid file tests look under this same run folder, so it has to match the path they pass to
  // pid_file_path.
  serve_test::ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv api_env{"PARLY_API_KEY", std::nullopt};
  // The expected announcements spell out the default cadence (1 commit, none after the first
  // delta), so values from the caller's shell must not reach the server.
  serve_test::ScopedEnv cadence1{"PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", std::nullopt};
  serve_test::ScopedEnv cadence2{"PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", std::nullopt};
  serve_test::ScopedEnv cadence3{"PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE", std::nullopt};
  fs::path model_dir = tmp.path() / "models" / "model-4bit";
  // Shared with the backend through the factory. Fill it in before the server starts; afterwards
  // the engine thread uses it too, and access needs its mutex.
  std::shared_ptr<FakeBackend::Script> script = std::make_shared<FakeBackend::Script>();
  std::ostringstream out;

  void SetUp() override {
    serve_test::write_complete_model(model_dir);
    // Written after the model files, so this content stands whatever the call above put there.
    serve_test::write_file(model_dir / "tekken.json", kTekken);
  }

  // Takes options as a flat list of name and value pairs. With {"--api-key", "k-123"} the loop
  // runs once, at i = 0, and ends at i = 2. A name without a value and an unknown name are both
  // ignored.
  serve::Cli cli(std::vector<std::string> extra = {}) {
    serve::Cli c;
    // Port 0 lets the system choose a free port; tests read the real one from server.port().
    c.port = 0;
    c.model_dir = model_dir;
    for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
      if (extra[i] == "--api-key") c.api_key = extra[i + 1];
      if (extra[i] == "--json") c.json = extra[i + 1] == "1";
    }
    return c;
  }

  // Returns the failure instead of checking it, so tests of refused starts call this directly. The
  // server writes through a plain pointer, so a stream passed in must stay alive as long as the
  // server may print.
  std::expected<std::unique_ptr<serve::Server>, serve::Error> start(serve::Cli c, std::ostream* stream = nullptr) {
    return serve::Server::start(
        std::move(c), serve::ServeHooks{.voxparly = serve_test::fake_factory(script), .out = stream ? stream : &out});
  }

  // For tests that expect the start to succeed. The result is returned unnamed, which builds it
  // directly in the caller's variable: RunningServer can be neither copied nor moved, and its
  // thread holds a pointer to it.
  RunningServer started(serve::Cli c) {
    auto server = start(std::move(c));
    // The error is evaluated only when the check fails; asking for it while a value is held would
    // be undefined.
    EXPECT_TRUE(server.has_value()) << server.error().chain();
    return RunningServer(std::move(*server));
  }
};

TEST_F(ServerTest, AnnouncesTheJsonRecordOnceAfterBinding) {
  auto c = cli();
  c.json = true;
  RunningServer server = started(c);
  const std::string port = std::to_string(server.port());
  ASSERT_NE(server.port(), 0);
  const std::string expected =
      "{\n"
      "  \"backend\": \"voxparly\",\n"
      "  \"bind\": \"http://127.0.0.1:" +
      port +
      "\",\n"
      "  \"detectedModelDir\": \"" +
      model_dir.string() +
      "\",\n"
      "  \"host\": \"127.0.0.1\",\n"
      "  \"inferenceReadiness\": \"artifacts_ready\",\n"
      "  \"mode\": \"live\",\n"
      "  \"model\": \"model-4bit\",\n"
      "  \"modelVariant\": \"4bit\",\n"
      "  \"ok\": true,\n"
      "  \"port\": " +
      port +
      ",\n"
      "  \"realtimeDecodeCadence\": {\n"
      "    \"baseEveryNCommits\": 1,\n"
      "    \"configuredAfterFirstDeltaEveryNCommits\": \"none\",\n"
      "    \"effectiveAfterFirstDeltaEveryNCommits\": \"none\",\n"
      "    \"partialDecodeEnabled\": true\n"
      "  },\n"
      "  \"service\": \"parly-serve\"\n"
      "}\n";
  // Nothing waits for the server thread here, so the text must already be complete when start()
  // returns. The comparison is exact, covering key order, indentation and the final newline.
  EXPECT_EQ(out.str(), expected);
  // The announcement promised a listening socket.
  EXPECT_EQ(http_get(server.port(), "/v1/version").status, 200u);
  EXPECT_EQ(out.str(), expected) << "nothing more is printed while serving";
}

TEST_F(ServerTest, AnnouncesOneListeningLineWithoutJson) {
  // Set before the server starts and declared ahead of it, so the value holds for the server's
  // whole life. The line then reports 3 as configured while the effective value stays none.
  serve_test::ScopedEnv after("PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", "3");
  auto c = cli();
  c.mode = serve::ServeMode::batch;
  RunningServer server = started(c);
  EXPECT_EQ(out.str(), "parly-serve listening on http://127.0.0.1:" + std::to_string(server.port()) +
                           " (model=model-4bit, backend=voxparly, mode=batch, partialDecodeEnabled=true, "
                           "partialDecodeEveryNCommits=1, configuredPartialDecodeAfterFirstDeltaEveryNCommits=3, "
                           "effectivePartialDecodeAfterFirstDeltaEveryNCommits=none)\n");
}

TEST_F(ServerTest, TheFourRoutesAnswerOverTheSocket) {
  RunningServer server = started(cli());
  const auto version = http_get(server.port(), "/v1/version");
  EXPECT_EQ(version.status, 200u);
  EXPECT_EQ(version.content_type, "application/json");
  EXPECT_EQ(version.body, R"({"builtAt":"2026-06-12T13:51:14Z","parlyServeVersion":"0.1.85","version":"0.1.85"})");

  const auto models = http_get(server.port(), "/v1/models");
  EXPECT_EQ(models.status, 200u);
  // The expected text comes from the same function over the live state, so this checks what the
  // route sends, not whether the listing itself is right.
  EXPECT_EQ(models.body, serve::routes::models_body(server->state()).dump());

  const auto health = nlohmann::json::parse(http_get(server.port(), "/v1/health").body);
  EXPECT_EQ(health["backend"], "voxparly");
  EXPECT_EQ(health["model"], "model-4bit");
  // 480 is the delay FakeBackend reports, so this value has travelled from the backend to the
  // reply.
  EXPECT_EQ(health["transcriptionDelayMs"], 480);
  EXPECT_EQ(health["artifacts"]["inferenceReadiness"], "artifacts_ready");
  // Empty because SetUp wrote a complete model folder.
  EXPECT_EQ(health["artifacts"]["setupIssues"], nlohmann::json::array());

  const auto status = nlohmann::json::parse(http_get(server.port(), "/v1/status").body);
  EXPECT_EQ(status["port"], server.port());
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["calibration"]["state"], "idle");
}

TEST_F(ServerTest, KeyRefusalsPerRoute) {
  RunningServer server = started(cli({"--api-key", "k-123"}));
  const std::string auth_error = R"({"error":{"message":"unauthorized","type":"auth_error"}})";
  struct Case {
    verb method;
    std::string target;
    std::string refusal;
  };
  // Health has its own refusal body; the other routes share auth_error.
  const std::vector<Case> cases = {
      {verb::get, "/v1/health", R"({"error":"unauthorized","ok":false})"},
      {verb::get, "/v1/status", auth_error},
      {verb::get, "/v1/version", auth_error},
      {verb::get, "/v1/models", auth_error},
      {verb::post, "/v1/calibrate/live", auth_error},
      {verb::get, "/v1/calibrate/live/status", auth_error},
      {verb::post, "/v1/audio/transcriptions", auth_error},
  };
  // The upload route checks that its body is a form before it checks the key.
  const std::pair<std::string, std::string> form{"Content-Type", "multipart/form-data; boundary=x"};
  for (const auto& tc : cases) {
    const auto missing = http_request(server.port(), tc.method, tc.target, {form});
    EXPECT_EQ(missing.status, 401u) << tc.target;
    EXPECT_EQ(missing.body, tc.refusal) << tc.target;
    // k-12 is a prefix of the real key, so a comparison that stopped at the shorter length would
    // wrongly accept it.
    const auto wrong = http_request(server.port(), tc.method, tc.target, {form, {"Authorization", "Bearer k-12"}});
    EXPECT_EQ(wrong.status, 401u) << tc.target;
    const auto right = http_request(server.port(), tc.method, tc.target, {form, {"Authorization", "Bearer k-123"}});
    // Passing the key check is enough here: the bodies are empty, so some routes may still refuse
    // the request for another reason.
    EXPECT_NE(right.status, 401u) << tc.target;
  }
  EXPECT_EQ(http_get(server.port(), "/v1/status", {{"Authorization", "Bearer k-123"}}).status, 200u);
}

TEST_F(ServerTest, BlankKeyRefusedAtStart) {
  auto server = start(cli({"--api-key", " \t "}));
  ASSERT_FALSE(server.has_value());
  EXPECT_NE(server.error().chain().find("API key is empty or blank"), std::string::npos) << server.error().chain();
}

TEST_F(ServerTest, RouterAnswersNotFoundMethodNotAllowedAndHead) {
  RunningServer server = started(cli());
  const auto missing = http_get(server.port(), "/v1/nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");

  const auto wrong_method = http_request(server.port(), verb::post, "/v1/health");
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.body, "");
  // The field is optional, so a reply without an Allow header fails this comparison too.
  EXPECT_EQ(wrong_method.allow, "GET,HEAD");

  const auto get = http_get(server.port(), "/v1/version");
  const auto head = http_request(server.port(), verb::head, "/v1/version");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length GET would send but carries no body; http_request tells its parser to
  // skip the body, or it would wait for bytes that never come.
  EXPECT_EQ(head.content_length, std::to_string(get.body.size()));

  // HEAD is accepted where GET is, and the upload route takes POST.
  EXPECT_EQ(http_request(server.port(), verb::head, "/v1/audio/transcriptions").status, 405u);
  EXPECT_EQ(http_get(server.port(), "/v1/version?x=1").status, 200u);
}

TEST_F(ServerTest, RealtimeRouteRefusesAPlainRequestBeforeTheKey) {
  // The upgrade checks come before the bearer check, so a plain GET is a bad request either way.
  RunningServer server = started(cli({"--api-key", "k"}));
  // No key is sent, so a bearer check made first would have answered 401.
  const auto reply = http_request(server.port(), verb::get, "/v1/realtime?model=model-4bit");
  EXPECT_EQ(reply.status, 400u);
}

TEST_F(ServerTest, BrowserPagesFromElsewhereAreRefused) {
  RunningServer server = started(cli({"--api-key", "k"}));
  const std::pair<std::string, std::string> key{"Authorization", "Bearer k"};
  struct Case {
    std::string origin;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173", 200},
      {"http://127.0.0.1", 200},
      {"http://[::1]:8080", 200},
      {"https://example.com", 403},
      {"null", 403},
  };
  for (const auto& tc : cases) {
    // The key is right in each case, so a 403 can only come from the origin.
    const auto reply = http_get(server.port(), "/v1/version", {key, {"Origin", tc.origin}});
    EXPECT_EQ(reply.status, tc.status) << tc.origin;
    if (tc.status == 403) {
      EXPECT_EQ(reply.body, serve::routes::forbidden_origin_response().body) << tc.origin;
    }
  }
  // The refusal comes before the key check and before routing.
  EXPECT_EQ(http_get(server.port(), "/v1/health", {{"Origin", "https://example.com"}}).status, 403u);
  // Without the origin check this path would give 404, and the one above 401 for its missing key.
  EXPECT_EQ(http_get(server.port(), "/v1/nothing", {{"Origin", "https://example.com"}}).status, 403u);
}

TEST_F(ServerTest, WithPortZeroThePidFileIsNamedByTheBoundPort) {
  auto c = cli();
  c.json = true;
  // Declared outside the block so the path can still be checked once the server is gone.
  fs::path pid_file;
  {
    RunningServer first = started(c);
    pid_file = serve::pid_file_path(tmp.path() / "run", first.port());
    ASSERT_TRUE(fs::exists(pid_file));
    // A file named after the requested port 0 would mean the name was chosen before binding.
    EXPECT_FALSE(fs::exists(serve::pid_file_path(tmp.path() / "run", 0)));
    // The runtime folder is private.
    EXPECT_EQ(fs::status(tmp.path() / "run").permissions() & fs::perms::all, fs::perms::owner_all);

    // A second server on the bound port is refused (by the address) and leaves the first one's file.
    auto again = cli();
    again.port = first.port();
    // A separate stream keeps the first server's announcement out of this check.
    std::ostringstream second_out;
    auto second = start(again, &second_out);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second_out.str(), "") << "a refused start announces nothing";
    EXPECT_EQ(http_get(first.port(), "/v1/version").status, 200u);
  }
  // Leaving the block stops the server, joins its thread and destroys it, so no wait is needed
  // here.
  EXPECT_FALSE(fs::exists(pid_file)) << "the pid file goes with the server";
}

TEST_F(ServerTest, ABusyPortFailsWithoutAnnouncementOrPidFile) {
  boost::asio::io_context io;
  // This constructor opens, binds and listens at once, and the acceptor lives to the end of the
  // test, so the port stays taken throughout.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  auto c = cli();
  c.port = port;
  auto server = start(c);
  ASSERT_FALSE(server.has_value());
  EXPECT_NE(server.error().chain().find("Address already in use"), std::string::npos) << server.error().chain();
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(serve::pid_file_path(tmp.path() / "run", port)));
}

TEST_F(ServerTest, StatusIsAnsweredWhileTheEngineIsBusy) {
  // Both latches are declared before the server, so they outlive its threads. One count each is
  // enough for the single call made here.
  std::latch entered(1);
  std::latch release(1);
  script->entered = &entered;
  script->release = &release;
  script->results.push_back(std::optional<std::string>("slow words"));
  RunningServer server = started(cli());

  // A long engine call, queued the way a route would queue it.
  std::promise<std::expected<serve::TranscribeResult, serve::Error>> finished;
  const std::vector<std::int16_t> pcm(1280, 0);
  // The first lambda runs on the engine thread, the second on the server's I/O thread, and the
  // promise carries the result to the test thread. pcm and finished are captured by reference, so
  // the test must not leave before the result arrives.
  server->state().engine->async_call<serve::TranscribeResult>(
      server->io_context().get_executor(),
      [&pcm](serve::RealtimeBackend& backend) { return backend.transcribe_recording(1, pcm, 8); },
      [&finished](std::expected<serve::TranscribeResult, serve::Error> result) {
        finished.set_value(std::move(result));
      });
  entered.wait();  // the engine thread is now inside the call

  // The engine stays held until the release below, so a route that needed it would hang here
  // instead of answering.
  const auto status = http_get(server.port(), "/v1/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(http_get(server.port(), "/v1/health").status, 200u);

  release.count_down();
  auto result = finished.get_future().get();
  // The outer layer says whether the queued call ran, the inner one whether the backend succeeded;
  // the value inside is an optional transcript.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, std::optional<std::string>("slow words"));
}

TEST_F(ServerTest, ConnectionsKeepAliveAcrossRequests) {
  RunningServer server = started(cli());
  namespace bhttp = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // Shared by the three reads, since a read may take in bytes beyond its own response. The
  // response object is new each time, so bodies do not run together.
  boost::beast::flat_buffer buffer;
  for (const char* target : {"/v1/version", "/v1/nothing", "/v1/models"}) {
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
    request.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(stream, request);
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream, buffer, response);
    // The 404 sits in the middle on purpose: the third request succeeds only if an error reply
    // leaves the connection open.
    EXPECT_EQ(response.result_int(), std::string(target) == "/v1/nothing" ? 404 : 200) << target;
  }
}

TEST(StartupFacts, ModelVariantNameAndMissingFolder) {
  serve::ModelArtifacts none;
  EXPECT_EQ(serve::model_variant_name(none, "voxtral-q4"), "voxtral-q4");
  serve::ModelArtifacts with_dir;
  with_dir.model_dir = "/models/model-8bit";
  EXPECT_EQ(serve::model_variant_name(with_dir, "model-4bit"), "model-8bit");
  // The last part of this path is "..", which names no folder, so the fallback is used.
  with_dir.model_dir = "/models/..";
  EXPECT_EQ(serve::model_variant_name(with_dir, "model-4bit"), "model-4bit");

  serve::StartupFacts facts;
  facts.bind_address = "127.0.0.1:4077";
  facts.host = "127.0.0.1";
  facts.port = 4077;
  facts.model = "model-4bit";
  facts.model_variant = "4bit";
  facts.backend_name = "burn";
  facts.inference_readiness = "artifacts_incomplete";
  const auto record = serve::startup_record(facts);
  // No model folder was set in the facts; the record keeps the key and gives it a null value.
  EXPECT_TRUE(record["detectedModelDir"].is_null());
  EXPECT_EQ(record["bind"], "http://127.0.0.1:4077");
  EXPECT_TRUE(serve::startup_record_text(facts).ends_with("\n}\n"));
}

}  // namespace
