// Live calibration over the real engine: a server started on a generated tiny model runs the
// calibration job end to end through POST /v1/calibrate/live, measuring with the engine's own
// timings, while the status route keeps answering.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/calibration_support.h"
#include "../tests/server_support.h"
#include "../tests/test_support.h"
#include "engine_backend/voxparly_backend.h"
#include "engine_test_support.h"
#include "live_client.h"
#include "mlx/c/error.h"
#include "serve/calibration/fixture.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;

using engine_test::ReturningMlxErrors;

TEST(CalibrationOverTheEngine, TheHttpJobRunsToItsEnd) {
  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  const fs::path dir = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
  const fs::path fixture = tmp.path() / "fixture.wav";
  serve_test::write_file(fixture, calibration_test::wav16k(2 * 16000));
  serve_test::ScopedEnv fixture_env(serve::calibration::kFixtureVariable, fixture.string());
  serve_test::ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  serve_test::ScopedEnv key("PARLY_API_KEY", std::nullopt);

  const auto engine_server = live_client::start_engine_server(dir);
  ASSERT_NE(engine_server, nullptr);
  serve_test::RunningServer& running = *engine_server->running;

  // Every budget at 1.0: a single "fast" budget, at most twelve candidates.
  const auto accepted = serve_test::http_request(
      running.port(), boost::beast::http::verb::post, "/v1/calibrate/live", {},
      R"({"fastLiveRtf":1,"steadyLiveRtf":1,"stableLiveRtf":1,"safeLiveRtf":1,"redactText":false})");
  ASSERT_EQ(accepted.status, 202u) << accepted.body;

  nlohmann::json status;
  for (int i = 0; i < 24000; ++i) {
    status = nlohmann::json::parse(serve_test::http_get(running.port(), "/v1/calibrate/live/status").body);
    if (status["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(status["state"], "running");
  ASSERT_TRUE(status["result"].is_object()) << status.dump();
  const auto& result = status["result"];
  EXPECT_EQ(result["mode"], "real");
  EXPECT_EQ(result["metadata"]["engine"], "voxparly");
  EXPECT_EQ(result["metadata"]["modelTier"], "balanced");
  ASSERT_FALSE(result["measurements"].empty());
  // The engine reported its own time for every completed measurement.
  for (const auto& m : result["measurements"]) {
    if (m["error"].is_null()) {
      EXPECT_TRUE(m["engineMs"].is_number()) << m.dump();
    }
  }
  EXPECT_EQ(status["state"], result["ok"] == true ? "succeeded" : "failed") << status.dump();
}

}  // namespace
