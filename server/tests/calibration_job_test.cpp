// The calibration job and its routes: the request body forms, admission of one job at a time, how
// a job's end is recorded (also when it never runs), and the two routes over a real loopback
// server with a stand-in backend: 202, 400 before 409, the state moving from idle through running
// to its end, and status answered while the calibration holds the engine.
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calibration_support.h"
#include "serve/calibration/job.h"
#include "serve/start.h"
#include "server_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace serve::calibration;
using boost::beast::http::verb;
using serve_test::http_get;
using serve_test::http_request;
using serve_test::RunningServer;

TEST(CalibrateLiveRequestBody, AcceptedForms) {
  struct Case {
    std::string body;
    std::optional<double> fast, steady;
    std::optional<std::uint64_t> max;
    std::optional<bool> redact;
  };
  // An empty body means no options, and so does an object with whitespace around it. Members may
  // be spelled in snake or camel case, null counts as not given, whole numbers are accepted for
  // RTF values, and unknown members are ignored. An array gives six values by position: fast and
  // steady come first, the maximum duration is fifth and the redaction flag last.
  const std::vector<Case> cases = {
      {"", {}, {}, {}, {}},
      {"{}", {}, {}, {}, {}},
      {" {} \n", {}, {}, {}, {}},
      {R"({"fast_live_rtf": 0.1})", 0.1, {}, {}, {}},
      {R"({"fastLiveRtf": 0.1})", 0.1, {}, {}, {}},
      {R"({"fastLiveRtf": null, "steady_live_rtf": 1})", {}, 1.0, {}, {}},
      {R"({"unknown": 1, "maxDurationMs": 1000})", {}, {}, 1000, {}},
      {R"({"redact_text": false})", {}, {}, {}, false},
      {"[0.1,0.2,0.3,0.4,60000,false]", 0.1, 0.2, 60000, false},
      {"[null,null,null,null,null,null]", {}, {}, {}, {}},
  };
  for (const auto& tc : cases) {
    const auto r = parse_calibrate_live_request(tc.body);
    ASSERT_TRUE(r.has_value()) << tc.body << ": " << r.error().message();
    // The fields are compared as optionals, so a value that was not given stays distinct from zero
    // or false.
    EXPECT_EQ(r->fast_live_rtf, tc.fast) << tc.body;
    EXPECT_EQ(r->steady_live_rtf, tc.steady) << tc.body;
    EXPECT_EQ(r->max_duration_ms, tc.max) << tc.body;
    EXPECT_EQ(r->redact_text, tc.redact) << tc.body;
  }
}

TEST(CalibrateLiveRequestBody, RefusedForms) {
  // Whitespace alone is refused although an empty body is not. Naming one field twice is an error,
  // whether in one spelling or in both. An array that is too short or too long fails, durations
  // must be whole and not negative, and nothing is converted: "0.1" is not a number and 1 is not a
  // boolean.
  for (const std::string body : {" ", "null", "1", R"("x")", "{} x", "{", R"({"fast_live_rtf":0.1,"fastLiveRtf":0.1})",
                                 R"({"fastLiveRtf":0.1,"fastLiveRtf":0.2})", "[0.1]", "[1,2,3,4,5,6,7]",
                                 R"({"maxDurationMs":1.5})", R"({"maxDurationMs":-1})", R"({"fastLiveRtf":"0.1"})",
                                 R"({"redactText":1})", R"([0.1,0.2,0.3,0.4,"60000",false])"}) {
    const auto r = parse_calibrate_live_request(body);
    EXPECT_FALSE(r.has_value()) << body;
    // EXPECT_FALSE lets the test go on after a failure, so this guard keeps error() from being
    // called on a result that holds a value.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty()) << body;
      EXPECT_EQ(r.error().kind(), parly::common::ErrorKind::invalid_input) << body;
    }
  }
}

TEST(CalibrationAdmission, OneJobAtATimeAndItsEnd) {
  LiveCalibrationState state;
  // Times are passed in by the caller, which lets the test compare exact values such as 1000 and
  // 1500 without a clock.
  ASSERT_TRUE(try_mark_running(state, 1000));
  auto running = state.status();
  EXPECT_EQ(running.state, "running");
  EXPECT_EQ(running.started_unix_ms, 1000u);
  EXPECT_FALSE(running.finished_unix_ms.has_value());
  EXPECT_FALSE(try_mark_running(state, 1001)) << "a second job is refused";

  // A job that fails before the engine: no result, the whole error chain.
  record_job_outcome(state, std::unexpected(load_job_fixture([] { return std::nullopt; }).error()), 1500);
  // Recording the end keeps the start time from admission and adds the finish time beside it.
  auto failed = state.status();
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "missing bundled calibration fixture");
  EXPECT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.started_unix_ms, 1000u);
  EXPECT_EQ(failed.finished_unix_ms, 1500u);

  // The next admission clears the previous end.
  ASSERT_TRUE(try_mark_running(state, 2000));
  EXPECT_FALSE(state.status().error.has_value());
  EXPECT_FALSE(state.status().finished_unix_ms.has_value());

  // A run can complete and still find nothing usable. Unlike the failure above it has a result,
  // which must be kept, and the result's error is copied into the status. The three empty
  // measurements are there so that a lost result would show.
  LiveCalibrationResult no_paces;
  no_paces.ok = false;
  no_paces.error = "no live calibration candidate fit safe live_rtf budget";
  no_paces.measurements.resize(3);
  record_job_outcome(state, no_paces, 2500);
  auto ended = state.status();
  EXPECT_EQ(ended.state, "failed");
  ASSERT_TRUE(ended.result.has_value());
  EXPECT_EQ(ended.result->measurements.size(), 3u);
  EXPECT_EQ(ended.error, no_paces.error);

  // Admission depends only on whether a job is running now, so an earlier failure does not stop
  // this one.
  ASSERT_TRUE(try_mark_running(state, 3000));
  LiveCalibrationResult chosen;
  chosen.ok = true;
  record_job_outcome(state, chosen, 3500);
  EXPECT_EQ(state.status().state, "succeeded");
  EXPECT_FALSE(state.status().error.has_value());
}

TEST(CalibrationAdmission, AJobDroppedBeforeItsEndStillEnds) {
  // JobCompletion takes the state as a shared pointer, so the state is held that way here and not
  // as a plain local as in the other admission tests.
  auto state = std::make_shared<LiveCalibrationState>();
  ASSERT_TRUE(try_mark_running(*state, 10));
  { JobCompletion dropped(state); }
  // The closing brace above destroyed the completion without a finish() call. Its destructor
  // records the failure; otherwise the status would stay at "running" and refuse each later job.
  EXPECT_EQ(state->status().state, "failed");
  EXPECT_EQ(state->status().error, "live calibration job ended before it could run");

  // Finished once, a completion writes nothing more when it goes.
  ASSERT_TRUE(try_mark_running(*state, 20));
  {
    JobCompletion done(state);
    LiveCalibrationResult chosen;
    chosen.ok = true;
    done.finish(chosen);
    // Moving after finish() leaves two objects to be destroyed at the brace. Neither may write the
    // "ended before it could run" failure over the recorded success.
    JobCompletion moved(std::move(done));
  }
  EXPECT_EQ(state->status().state, "succeeded");
}

TEST(CalibrationAdmission, PoisonedStatusRefusesAndKeepsItsRecord) {
  LiveCalibrationState state;
  EXPECT_THROW(state.update([](LiveCalibrationStatus&) { throw std::runtime_error("boom"); }), std::runtime_error);
  // No job is running here, yet admission is refused, because the update that would mark one as
  // running is not applied to a poisoned state.
  EXPECT_FALSE(try_mark_running(state, 1));
  // Recording an end on a poisoned state does not throw, and the status still reports the
  // poisoning and not the given result.
  record_job_outcome(state, LiveCalibrationResult{}, 2);
  const auto status = state.status();
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.error, "calibration status lock poisoned");
  EXPECT_FALSE(status.started_unix_ms.has_value());
}

constexpr const char* kTekken =
    R"({"special_tokens":[{"rank":1,"token_str":"<s>"},{"rank":32,"token_str":"[STREAMING_PAD]"}]})";

// Runs a real server on loopback against files in a private directory. Members are initialised in
// the order they are declared, so `tmp` must stay ahead of the paths and variables built from it,
// and `fixture` ahead of `fixture_env`.
class CalibrationRoutes : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  serve_test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  serve_test::ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  // Removes any API key found in the environment, so that requests without an Authorization header
  // are accepted. The key test sets its own value over this one.
  serve_test::ScopedEnv api_env{"PARLY_API_KEY", std::nullopt};
  fs::path fixture = tmp.path() / "fixture.wav";
  serve_test::ScopedEnv fixture_env{kFixtureVariable, fixture.string()};
  fs::path model_dir = tmp.path() / "models" / "model-4bit";
  // Shared between the test and the backend factory. Tests that need special behaviour set its
  // fields before they start the server.
  std::shared_ptr<calibration_test::CalibratingBackend::Script> script =
      std::make_shared<calibration_test::CalibratingBackend::Script>();
  std::ostringstream out;

  void SetUp() override {
    serve_test::write_complete_model(model_dir);
    // Written after write_complete_model, so this is the tokenizer content that remains on disk.
    serve_test::write_file(model_dir / "tekken.json", kTekken);
    serve_test::write_file(fixture, calibration_test::wav16k(2 * 16000));
  }

  RunningServer started() {
    serve::Cli cli;
    // Port 0 asks the system for any free port, so tests can run side by side. The port actually
    // in use comes from server.port().
    cli.port = 0;
    cli.model_dir = model_dir;
    serve::ServeHooks hooks;
    hooks.voxparly = calibration_test::calibrating_factory(script);
    // The server keeps a pointer to this stream, which belongs to the test object and so outlives
    // the RunningServer held in a test body.
    hooks.out = &out;
    auto server = serve::Server::start(cli, hooks);
    EXPECT_TRUE(server.has_value()) << server.error().chain();
    return RunningServer(std::move(*server));
  }

  static serve_test::HttpReply post(std::uint16_t port, const std::string& body) {
    return http_request(port, verb::post, "/v1/calibrate/live", {}, body);
  }

  // Polls the status until the job has ended (the bound only keeps a broken job from hanging).
  static nlohmann::json wait_for_end(std::uint16_t port) {
    nlohmann::json status;
    // The waits add up to at least 30 seconds (6000 times 5 ms). If the bound is reached, the last
    // status is returned and still says "running", so the caller's check on the state fails.
    for (int i = 0; i < 6000; ++i) {
      status = nlohmann::json::parse(http_get(port, "/v1/calibrate/live/status").body);
      // Any state but "running" ends the wait, "idle" included. This works because a job is marked
      // as running before its 202 is sent; otherwise the first poll could see "idle" and return
      // too early.
      if (status["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
  }
};

TEST_F(CalibrationRoutes, FromIdleThroughRunningToSucceeded) {
  RunningServer server = started();
  const auto idle = http_get(server.port(), "/v1/calibrate/live/status");
  EXPECT_EQ(idle.status, 200u);
  EXPECT_EQ(idle.content_type, "application/json");
  EXPECT_EQ(idle.body, R"({"state":"idle","startedUnixMs":null,"finishedUnixMs":null,"result":null,"error":null})");

  const auto accepted = post(server.port(), "");
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  // The reply has sorted keys, so "error" comes first inside the record. The compared prefix stops
  // before the finish time, whose value is not fixed here.
  EXPECT_EQ(accepted.body.rfind(R"({"calibration":{"error":null,"finishedUnixMs":)", 0), 0u) << accepted.body;
  const auto accepted_json = nlohmann::json::parse(accepted.body);
  EXPECT_EQ(accepted_json["ok"], true);
  EXPECT_TRUE(accepted_json["calibration"]["startedUnixMs"].is_number_unsigned());

  const auto status = wait_for_end(server.port());
  EXPECT_EQ(status["state"], "succeeded") << status.dump();
  // Equality is allowed because a short job can start and finish within the same millisecond.
  EXPECT_GE(status["finishedUnixMs"].get<std::uint64_t>(), status["startedUnixMs"].get<std::uint64_t>());
  const auto& result = status["result"];
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["mode"], "real");
  EXPECT_EQ(result["fixture"]["id"], "override");
  EXPECT_EQ(result["metadata"]["engine"], "voxparly");
  // The empty body named no budgets, so this is the default fast budget.
  EXPECT_EQ(result["metadata"]["fastLiveRtf"], 0.12);
  EXPECT_FALSE(result["measurements"][0].contains("transcriptText")) << "redacted by default";
  EXPECT_TRUE(status["error"].is_null());

  // The GET form keeps member order; /v1/status carries the same record with sorted keys.
  const auto direct = http_get(server.port(), "/v1/calibrate/live/status").body;
  EXPECT_EQ(direct.rfind(R"({"state":"succeeded","startedUnixMs":)", 0), 0u);
  // Both searches must land on the same position, which means that the first "result" member
  // begins with exactly this run of members in this order.
  EXPECT_EQ(direct.find(R"("result":{"ok":true,"mode":"real","metadata":{"schema":2,)"), direct.find(R"("result")"));
  const auto overall = http_get(server.port(), "/v1/status").body;
  EXPECT_NE(overall.find(R"("calibration":{"error":null,"finishedUnixMs":)"), std::string::npos);
  // Compares parsed values, where member order does not count, with the status fetched earlier.
  // The record no longer changes once the job has ended, so the two can be equal.
  EXPECT_EQ(nlohmann::json::parse(overall)["calibration"], status);

  // A finished job does not block the next one.
  EXPECT_EQ(post(server.port(), R"({"redactText":false})").status, 202u);
  const auto again = wait_for_end(server.port());
  // Turning redaction off brings back the member that was absent from the first run.
  EXPECT_EQ(again["result"]["measurements"][0]["transcriptText"], "hello there");
}

TEST_F(CalibrationRoutes, BadBodiesAreRefusedBeforeTheBusyTestAndStatusAnswersWhileTheEngineIsHeld) {
  // The latches are declared before the server, so they are destroyed after it, and the script's
  // pointers to them stay valid for as long as the server exists.
  std::latch entered(1);
  std::latch release(1);
  script->entered = &entered;
  script->release = &release;
  RunningServer server = started();

  ASSERT_EQ(post(server.port(), "{}").status, 202u);
  entered.wait();  // the calibration now holds the engine thread

  // The engine thread is blocked at this point, so an answer from these routes proves that they do
  // not wait for it. Without the latch the job might already be over and the checks would show
  // nothing.
  const auto status = http_get(server.port(), "/v1/calibrate/live/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(status.body)["state"], "running");
  EXPECT_EQ(http_get(server.port(), "/v1/health").status, 200u);
  EXPECT_EQ(nlohmann::json::parse(http_get(server.port(), "/v1/status").body)["calibration"]["state"], "running");

  struct Case {
    std::string body;
    unsigned status;
    std::string type;
    std::string message;  // the whole message, or its prefix when it ends in "..."
  };
  // The first six bodies get 400 although a job is running, so both parsing and range checks come
  // before the busy test. They fail on form, on a duration below 1000, on an RTF above 1.0 and on
  // a fast budget of 0.5 above a steady one of 0.4. The last two are valid and therefore reach the
  // 409. Range messages use the command-line option names, even for a JSON body.
  const std::vector<Case> cases = {
      {" ", 400, "invalid_request", "invalid calibration request: ..."},
      {"null", 400, "invalid_request", "invalid calibration request: ..."},
      {R"({"fast_live_rtf":0.1,"fastLiveRtf":0.1})", 400, "invalid_request", "invalid calibration request: ..."},
      {R"({"maxDurationMs":500})", 400, "invalid_request", "--max-duration-ms must be in 1000..=120000, got 500"},
      {R"({"fastLiveRtf":2})", 400, "invalid_request", "--fast-live-rtf must be finite and in 0.01..=1.0, got 2"},
      {R"({"fastLiveRtf":0.5,"steadyLiveRtf":0.4})", 400, "invalid_request",
       "calibration live RTF budgets must be ordered fast <= steady <= stable <= safe"},
      {"", 409, "calibration_busy", "live calibration is already running"},
      {R"({"fastLiveRtf":0.1})", 409, "calibration_busy", "live calibration is already running"},
  };
  for (const auto& tc : cases) {
    const auto reply = post(server.port(), tc.body);
    EXPECT_EQ(reply.status, tc.status) << tc.body;
    const auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["error"]["type"], tc.type) << tc.body;
    const std::string message = body["error"]["message"];
    // Removes the three dots and compares what is left as a prefix, so the parser's own
    // explanation after it may vary.
    if (tc.message.ends_with("...")) {
      EXPECT_EQ(message.rfind(tc.message.substr(0, tc.message.size() - 3), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, tc.message) << tc.body;
    }
    // A busy reply also carries the record of the running job, placed before the error by key
    // order. A 400 says nothing about that job.
    if (tc.status == 409) {
      EXPECT_EQ(body["calibration"]["state"], "running");
      EXPECT_EQ(reply.body.rfind(R"({"calibration":{)", 0), 0u);
    } else {
      EXPECT_FALSE(body.contains("calibration"));
    }
  }

  // Lets the held calibration go on. The wait below would otherwise use up its whole bound and
  // still see "running".
  release.count_down();
  const auto ended = wait_for_end(server.port());
  // The run was held up on purpose, so the test asks only that it ended and not whether it
  // succeeded.
  EXPECT_NE(ended["state"], "running");
  EXPECT_TRUE(ended["finishedUnixMs"].is_number_unsigned());
}

TEST_F(CalibrationRoutes, AnUnreadableFixtureFailsTheJobWithoutAResult) {
  // The variable still names the deleted file, so no other location is tried. The request is
  // accepted all the same, which shows that the recording is loaded inside the job and not when it
  // is admitted.
  fs::remove(fixture);
  RunningServer server = started();
  ASSERT_EQ(post(server.port(), "").status, 202u);
  const auto status = wait_for_end(server.port());
  EXPECT_EQ(status["state"], "failed");
  EXPECT_TRUE(status["result"].is_null());
  // This is the whole error chain: the loader's message, a colon, then the system's cause.
  EXPECT_EQ(status["error"],
            "failed reading calibration fixture " + fixture.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(status["startedUnixMs"].is_number_unsigned());
  EXPECT_TRUE(status["finishedUnixMs"].is_number_unsigned());
}

TEST_F(CalibrationRoutes, ARunWithoutPacesKeepsItsWholeResult) {
  // One billion microseconds are 1000 seconds for each engine call.
  script->engine_us_per_call = 1000000000;  // far slower than any budget
  RunningServer server = started();
  // 120000 is the largest duration the range check accepts.
  ASSERT_EQ(post(server.port(), R"({"maxDurationMs":120000})").status, 202u);
  const auto status = wait_for_end(server.port());
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "no live calibration candidate fit safe live_rtf budget");
  // The status and its result both describe the failure and must agree. Unlike the job with an
  // unreadable recording, this one did measure, so its measurements are kept while the paces are
  // null.
  EXPECT_EQ(status["result"]["ok"], false);
  EXPECT_EQ(status["result"]["error"], status["error"]);
  EXPECT_EQ(status["result"]["measurements"].size(), 48u);
  EXPECT_TRUE(status["result"]["paces"].is_null());
}

TEST_F(CalibrationRoutes, KeyIsCheckedFirst) {
  // Replaces the cleared variable from the test class, and has to come before the server starts.
  serve_test::ScopedEnv key{"PARLY_API_KEY", std::string("k-1")};
  RunningServer server = started();
  // This body would get a 400 if it were parsed, so the 401 shows that the key is checked before
  // the body is looked at.
  EXPECT_EQ(post(server.port(), "not json").status, 401u);
  EXPECT_EQ(http_get(server.port(), "/v1/calibrate/live/status").status, 401u);
  EXPECT_EQ(http_get(server.port(), "/v1/calibrate/live/status", {{"Authorization", "Bearer k-1"}}).status, 200u);
  // The state is still "idle", so the refused request did not start a job.
  EXPECT_EQ(nlohmann::json::parse(
                http_get(server.port(), "/v1/calibrate/live/status", {{"Authorization", "Bearer k-1"}}).body)["state"],
            "idle");
}

}  // namespace
