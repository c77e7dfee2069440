// The program started on a model folder the engine cannot run (its tokenizer missing): it starts
// and says "setup_required" with the issue, and refuses uploads, realtime sessions and calibration
// as it does while a model is still being made ready (503 or the "model_not_ready" event, with the
// issue, what is missing and what to do), never with the engine's own error.
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "../tests/test_support.h"
#include "engine_test_support.h"
#include "live_client.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using serve_test::ScopedEnv;

using engine_test::ServeProgram;

TEST(IncompleteModelFolder, WithoutItsTokenizerEveryRouteSaysWhatIsMissing) {
  serve_test::TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv model_env("PARLY_MODEL_DIR", std::nullopt);
  ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  ScopedEnv key("PARLY_API_KEY", std::nullopt);
  const fs::path dir = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
  fs::remove(dir / "tekken.json");

  ServeProgram serve(dir, tmp.path());
  ASSERT_NE(serve.port(), 0) << serve.errors();
  const json status = json::parse(serve_test::http_get(serve.port(), "/v1/status").body);
  EXPECT_EQ(status["state"], "setup_required");
  EXPECT_EQ(status["modelLoaded"], false);
  EXPECT_EQ(status["setupIssues"], json::array({"missing_tekken"})) << status.dump();

  const std::string issue = "missing_tekken: the model folder " + dir.string() +
                            " has no tekken.json (the tokenizer); download the model again with 'parly-serve model "
                            "download' (or put the missing file in the folder), then restart parly-serve";
  const std::string boundary = "no-tokenizer";
  const auto upload = serve_test::http_request(serve.port(), boost::beast::http::verb::post, "/v1/audio/transcriptions",
                                               {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                               live_client::upload_body(std::vector<std::int16_t>(16000, 0), boundary));
  EXPECT_EQ(upload.status, 503u) << upload.body;
  EXPECT_EQ(json::parse(upload.body), (json{{"error", {{"message", issue}, {"type", "service_unavailable"}}}}));

  {
    live_client::Live live(serve.port());
    EXPECT_EQ(live.read(), (json{{"type", "error"}, {"error", {{"code", "model_not_ready"}, {"message", issue}}}}));
    EXPECT_EQ(live.read_end(), boost::beast::websocket::error::closed) << "closed normally";
  }

  const auto calibration = serve_test::http_request(
      serve.port(), boost::beast::http::verb::post, "/v1/calibrate/live", {},
      R"({"fastLiveRtf":1,"steadyLiveRtf":1,"stableLiveRtf":1,"safeLiveRtf":1,"redactText":false})");
  EXPECT_EQ(calibration.status, 503u) << calibration.body;
  EXPECT_EQ(json::parse(calibration.body), (json{{"error", {{"message", issue}, {"type", "service_unavailable"}}}}));

  // The server itself stays up and answers.
  EXPECT_EQ(json::parse(serve_test::http_get(serve.port(), "/v1/health").body)["ok"], true);
}

}  // namespace
