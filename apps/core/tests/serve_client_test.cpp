/*
 * Checks how the serve client builds its URLs, sends its requests and turns replies into decoded
 * values or classified errors. The loopback tests queue replies on a local HTTP server before
 * making the calls that consume them, then inspect the requests it recorded. The await helper
 * turns a completion callback into a returned value by waiting until the callback has run.
 * Time-outs run on a manual clock, so a slow machine cannot trigger one and a test must advance
 * the clock to see one. The URL, error and settings tests need no server.
 */
#include "parly_app/serve/serve_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parly_app_testing/http_test_server.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_testing/loopback_port.h"

namespace parly::app {
namespace {

using parly_app_testing::HttpTestReply;
using parly_app_testing::HttpTestServer;
using parly_app_testing::waitUntil;

// A status without calibrationIdentity, so a successful decode also shows that this member is
// optional.
const char* kStatusBody =
    R"({"builtAt":"2026-03-01T09:15:02Z","calibration":{"error":null,"finishedUnixMs":null,"result":null,)"
    R"("startedUnixMs":null,"state":"idle"},"model":"tiny","modelLoaded":true,"port":4077,"state":"ready"})";

TEST(ServeClientEndpointTest, OnlyThePathChanges) {
  struct Case {
    const char* base;
    const char* name;
    const char* expected;
  };
  // The rows fix the rule: a path already ending in /v1/name stays, one ending in /v1 gains the
  // name, and any other gains /v1/name. A trailing slash is dropped first, so /x/v1/ becomes /x/v1
  // and then /x/v1/status. The match is case-sensitive, so /V1 counts as an ordinary prefix, and
  // the query and fragment are removed. The last row shows that only the requested name is
  // recognised: /v1/status is just a prefix for calibrate/live.
  const Case cases[] = {
      {"http://127.0.0.1:4077/v1", "status", "http://127.0.0.1:4077/v1/status"},
      {"http://127.0.0.1:4077", "status", "http://127.0.0.1:4077/v1/status"},
      {"http://127.0.0.1:4077/", "status", "http://127.0.0.1:4077/v1/status"},
      {"http://127.0.0.1:4077/api", "status", "http://127.0.0.1:4077/api/v1/status"},
      {"http://127.0.0.1:4077/x/v1/", "status", "http://127.0.0.1:4077/x/v1/status"},
      {"http://127.0.0.1:4077/v1/status", "status", "http://127.0.0.1:4077/v1/status"},
      {"http://127.0.0.1:4077/v1/calibrate/live", "calibrate/live", "http://127.0.0.1:4077/v1/calibrate/live"},
      {"http://127.0.0.1:4077/V1", "status", "http://127.0.0.1:4077/V1/v1/status"},
      {"http://127.0.0.1:4077/v1?x=1#frag", "status", "http://127.0.0.1:4077/v1/status"},
      {"https://host.example:9/v1/", "calibrate/live/status", "https://host.example:9/v1/calibrate/live/status"},
      {"http://127.0.0.1:4077/v1/status", "calibrate/live", "http://127.0.0.1:4077/v1/status/v1/calibrate/live"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServeClient::endpoint(QUrl(c.base), c.name).toString().toStdString(), c.expected)
        << c.base << " + " << c.name;
  }
}

TEST(ServeClientErrorTest, TextsAndTimeouts) {
  EXPECT_EQ(ServeClientError::httpStatus(409).message(), "http status 409");
  EXPECT_EQ(ServeClientError::emptyResponse().message(), "empty response");
  // Adding context must not hide the code, since callers may wrap the error before someone asks
  // for it.
  EXPECT_EQ(ServeClientError::httpStatusCode(ServeClientError::httpStatus(401).context("status poll")), 401);
  EXPECT_FALSE(ServeClientError::httpStatusCode(common::Error("http status 4x")));
  // The code is data the reply set, never read back from a text that looks like one.
  EXPECT_FALSE(ServeClientError::httpStatusCode(common::Error("http status 409", common::ErrorKind::rejected)));
  // A matching text in the second argument counts no more than one in the first, even with the
  // rejected kind set.
  EXPECT_FALSE(
      ServeClientError::httpStatusCode(common::Error("outer", "http status 409").as(common::ErrorKind::rejected)));
  EXPECT_FALSE(ServeClient::isTimeout(common::Error("Connection refused")));
  EXPECT_TRUE(ServeClient::isTimeout(common::Error("request timed out", common::ErrorKind::timed_out)));
  // The time-out must still be recognised after the error is wrapped.
  EXPECT_TRUE(
      ServeClient::isTimeout(common::Error("request timed out", common::ErrorKind::timed_out).context("outer")));
}

TEST(ServeClientSettingsTest, TheSettingsBuilderTrimsTheKeyAndFallsBackToTheDefaultURL) {
  platform::ManualClock clock;
  auto c = serveClientFromSettings("http://127.0.0.1:5000/v1", std::string("  secret \n"), clock);
  EXPECT_EQ(c.baseURL().toString().toStdString(), "http://127.0.0.1:5000/v1");
  EXPECT_EQ(c.apiKey(), "secret");
  EXPECT_EQ(c.statusURL().toString().toStdString(), "http://127.0.0.1:5000/v1/status");
  // A key of blanks only trims to nothing and then counts as no key, just like an absent one.
  EXPECT_FALSE(serveClientFromSettings("", std::string(" \t "), clock).apiKey());
  EXPECT_FALSE(serveClientFromSettings("", std::nullopt, clock).apiKey());
  EXPECT_EQ(serveClientFromSettings("", std::nullopt, clock).baseURL().toString().toStdString(), kDefaultServeURL);
  // The space in the host makes this an invalid URL, so the builder uses the default instead of a
  // client that could never connect.
  EXPECT_EQ(serveClientFromSettings("http://exa mple:1/v1", std::nullopt, clock).baseURL().toString().toStdString(),
            kDefaultServeURL);
}

// Runs one call of the client and waits for its completion.
template <typename T, typename Call>
std::expected<T, common::Error> await(Call&& call) {
  // The outer optional tells "no reply yet" from a reply that is itself an error.
  std::optional<std::expected<T, common::Error>> out;
  call([&](std::expected<T, common::Error> r) { out = std::move(r); });
  // EXPECT is used because the ASSERT macros return without a value, which a function with a
  // result cannot do. The check below covers the case where nothing arrived.
  EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
  if (!out) return std::unexpected(common::Error("no completion"));
  return std::move(*out);
}

// Member order matters: the client is built from the server's URL and the clock, so both must come
// first. Destruction runs in reverse, so the client goes before them.
class ServeClientLoopbackTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  HttpTestServer server;
  ServeClient client{QUrl(QString::fromStdString(server.baseURL())), std::nullopt, clock};
};

TEST_F(ServeClientLoopbackTest, StatusDecodesInBothForms) {
  // One reply with a Content-Type and one without: decoding must not depend on that header. The
  // first goes to fetchStatus, the second to fetchStatusAsync.
  server.script({200, kStatusBody, {{"Content-Type", "application/json"}}});
  server.script({200, kStatusBody, {}});
  auto polled = await<ServeStatus>([&](auto done) { client.fetchStatus(done); });
  ASSERT_TRUE(polled) << polled.error().chain();
  EXPECT_EQ(polled->model, "tiny");
  auto once = await<ServeStatus>([&](auto done) { client.fetchStatusAsync(done); });
  ASSERT_TRUE(once) << once.error().chain();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/v1/status");
  EXPECT_FALSE(server.requests()[0].header("authorization"));
  EXPECT_EQ(clock.pendingCount(), 0u);  // each time-out was cancelled with its reply
}

TEST_F(ServeClientLoopbackTest, CalibrationStartAndStatus) {
  // Success is not limited to 200: the 202 here must decode like any other good reply.
  server.script({202, R"({"ok":true,"calibration":{"state":"running","startedUnixMs":1,"result":null}})", {}});
  server.script({409,
                 R"({"error":{"message":"live calibration is already running","type":"calibration_busy"},)"
                 R"("calibration":{"state":"running"}})",
                 {}});
  server.script({200, R"({"state":"failed","result":null,"error":"no fixture"})", {}});
  auto started = await<StartCalibrationResponse>([&](auto done) { client.startLiveCalibration(done); });
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->calibration.state, "running");
  auto busy = await<StartCalibrationResponse>([&](auto done) { client.startLiveCalibration(done); });
  ASSERT_FALSE(busy);
  // The server's own message is left out of the error; only the status code is reported.
  EXPECT_EQ(busy.error().chain(), "http status 409");
  auto status = await<ServeCalibrationStatus>([&](auto done) { client.fetchLiveCalibrationStatus(done); });
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->error, "no fixture");
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].target, "/v1/calibrate/live");
  // The start call is a bare POST: no body, and therefore no content type.
  EXPECT_EQ(server.requests()[0].body, "");
  EXPECT_FALSE(server.requests()[0].header("content-type"));
  EXPECT_EQ(server.requests()[2].target, "/v1/calibrate/live/status");
}

TEST_F(ServeClientLoopbackTest, StatusCodesOutsideTheSuccessRangeAreErrors) {
  // The same body is sent with each code, so the differing errors can come only from the status
  // line. For 401 the text is "http status 401" and the extracted code is 401.
  for (int code : {401, 404, 409, 500}) {
    server.script({code, R"({"error":{"message":"unauthorized","type":"auth_error"}})", {}});
    auto r = await<ServeStatus>([&](auto done) { client.fetchStatus(done); });
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().chain(), "http status " + std::to_string(code));
    EXPECT_EQ(ServeClientError::httpStatusCode(r.error()), code);
    EXPECT_FALSE(ServeClient::isTimeout(r.error()));
  }
}

TEST_F(ServeClientLoopbackTest, EmptyAndUndecodableBodies) {
  // The two empty replies serve the two status calls, which report an empty body differently:
  // fetchStatus says "empty response", while fetchStatusAsync fails with another text.
  server.script({200, "", {}});
  server.script({200, "", {}});
  server.script({200, "not json", {}});
  server.script({200, R"({"state":"ready","port":1})", {}});
  auto empty = await<ServeStatus>([&](auto done) { client.fetchStatus(done); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain(), "empty response");
  auto emptyOnce = await<ServeStatus>([&](auto done) { client.fetchStatusAsync(done); });
  ASSERT_FALSE(emptyOnce);
  EXPECT_NE(emptyOnce.error().chain(), "empty response");
  auto garbage = await<ServeStatus>([&](auto done) { client.fetchStatus(done); });
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().chain().starts_with("could not decode server status")) << garbage.error().chain();
  auto partial = await<ServeStatus>([&](auto done) { client.fetchStatus(done); });
  ASSERT_FALSE(partial);
  // The partial body is valid JSON, so the error has to name the missing member to be of use.
  EXPECT_NE(partial.error().chain().find("modelLoaded"), std::string::npos) << partial.error().chain();
}

TEST_F(ServeClientLoopbackTest, AServerThatNeverAnswersTimesOutOnTheInjectedClock) {
  // The last value makes the server take the request and hold back its answer.
  server.script({200, "", {}, true});
  std::optional<std::expected<ServeStatus, common::Error>> out;
  client.fetchStatus([&](auto r) { out = std::move(r); });
  // Waiting for the request to arrive ensures the call is under way before the clock moves.
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
  clock.advance(std::chrono::milliseconds(1499));
  // Pending events are handled so that a completion fired too early would show up in the next
  // check. The limit is exact: nothing at 1499 ms, a time-out at 1499 + 1 = 1500 ms.
  QCoreApplication::processEvents();
  EXPECT_FALSE(out);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitUntil([&] { return out.has_value(); }));
  ASSERT_FALSE(*out);
  EXPECT_TRUE(ServeClient::isTimeout(out->error()));
  EXPECT_TRUE(ServeClient::isTimeout(out->error().context("status poll failed")));

  // The calibration start waits 45 s.
  server.script({200, "", {}, true});
  std::optional<std::expected<StartCalibrationResponse, common::Error>> start;
  client.startLiveCalibration([&](auto r) { start = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
  // The limit counts from this call, not from the clock's start: the clock has already moved 1500
  // ms, so this time-out falls at 46500 ms in total.
  clock.advance(std::chrono::milliseconds(44999));
  QCoreApplication::processEvents();
  EXPECT_FALSE(start);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitUntil([&] { return start.has_value(); }));
  EXPECT_TRUE(ServeClient::isTimeout(start->error()));
}

TEST_F(ServeClientLoopbackTest, ARefusedConnectionIsNotATimeout) {
  // Nothing listens on a reserved port, so the connection is refused. The clock stands still, so
  // the failure cannot come from the time-out.
  ServeClient gone(QUrl(QString("http://127.0.0.1:%1/v1").arg(parly_testing::reserved_loopback_port())), std::nullopt,
                   clock);
  auto r = await<ServeStatus>([&](auto done) { gone.fetchStatus(done); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ServeClient::isTimeout(r.error()));
  EXPECT_FALSE(ServeClientError::httpStatusCode(r.error()));
  EXPECT_NE(r.error().chain().find("refused"), std::string::npos) << r.error().chain();
}

TEST_F(ServeClientLoopbackTest, TheKeyIsSentAsGivenAndTrimmedOnlyByTheSettingsBuilder) {
  // The default reply answers all three calls, so none has to be scripted.
  server.setDefault({200, kStatusBody, {}});
  const QUrl base(QString::fromStdString(server.baseURL()));
  ServeClient emptyKey(base, std::string(), clock);
  ServeClient blanks(base, std::string(" k e y "), clock);
  auto fromSettings = serveClientFromSettings(server.baseURL(), std::string(" k e y "), clock);
  ASSERT_TRUE(await<ServeStatus>([&](auto done) { emptyKey.fetchStatus(done); }));
  ASSERT_TRUE(await<ServeStatus>([&](auto done) { blanks.fetchStatus(done); }));
  ASSERT_TRUE(await<ServeStatus>([&](auto done) { fromSettings.fetchStatus(done); }));
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(server.requests()[0].header("authorization"));
  // Two spaces follow "Bearer": one from the header format and one from the key itself. Trimming
  // in the settings builder removes only the outer blanks, so the inner ones remain in the third
  // request.
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer  k e y ");
  EXPECT_EQ(server.requests()[2].header("authorization"), "Bearer k e y");
}

}  // namespace
}  // namespace parly::app
