// The /v1 handlers without sockets: the bearer check, the origin guard, the router's decisions
// and the exact bodies of health, version, models and status.
#include <functional>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/artifacts.h"
#include "serve/calibration/identity.h"
#include "serve/calibration/status.h"
#include "serve/http_server.h"
#include "serve/routes.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve::routes::RequestHeaders;
using verb = boost::beast::http::verb;

// Keeps the fields in the order given, duplicates included. The tests on repeated headers depend
// on that, so a map would not do here.
RequestHeaders with(std::vector<std::pair<std::string, std::string>> fields) {
  return RequestHeaders{std::move(fields)};
}

// The header name is matched without regard to case, but everything in the value is compared byte
// for byte: the scheme, the one blank after it and the key.
TEST(BearerCheck, ExactSchemeAndKeyOnly) {
  const std::optional<std::string> key = "s3cret-Key";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    bool authorized;
  };
  // Most rows are one small step away from the right value. The trailing blank and tab matter
  // because trimming the value first would let them through. With repeated headers the first one
  // decides, in both directions, so a correct second header can't rescue a wrong first one.
  const std::vector<Case> cases = {
      {"exact", {{"Authorization", "Bearer s3cret-Key"}}, true},
      {"header name in any case", {{"AUTHORIZATION", "Bearer s3cret-Key"}}, true},
      {"no header", {}, false},
      {"empty value", {{"authorization", ""}}, false},
      {"lower-case scheme", {{"authorization", "bearer s3cret-Key"}}, false},
      {"two blanks", {{"authorization", "Bearer  s3cret-Key"}}, false},
      {"trailing blank", {{"authorization", "Bearer s3cret-Key "}}, false},
      {"trailing tab", {{"authorization", "Bearer s3cret-Key\t"}}, false},
      {"other letter case", {{"authorization", "Bearer S3CRET-KEY"}}, false},
      {"prefix of the key", {{"authorization", "Bearer s3cret"}}, false},
      {"key plus more", {{"authorization", "Bearer s3cret-Key2"}}, false},
      {"scheme alone", {{"authorization", "Bearer "}}, false},
      {"shorter than the scheme", {{"authorization", "Bear"}}, false},
      {"byte above 126", {{"authorization", "Bearer s3cret-Key\xC3\xA9"}}, false},
      {"control byte", {{"authorization", "Bearer s3cret-Key\x01"}}, false},
      {"only the first header counts",
       {{"authorization", "Bearer wrong"}, {"authorization", "Bearer s3cret-Key"}},
       false},
      {"first header right", {{"authorization", "Bearer s3cret-Key"}, {"authorization", "Bearer wrong"}}, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(serve::routes::is_authorized(key, with(tc.fields)), tc.authorized) << tc.what;
  }
  // Without a key every request passes, whatever it carries.
  EXPECT_TRUE(serve::routes::is_authorized(std::nullopt, with({})));
  EXPECT_TRUE(serve::routes::is_authorized(std::nullopt, with({{"authorization", "garbage\xFF"}})));
}

TEST(BearerCheck, KeyWithTabAndBlanksIsComparedAsGiven) {
  const std::optional<std::string> key = " a\tb ";
  // The key itself starts with a blank, so the header has two: the first ends the scheme and the
  // second belongs to the key. The same double blank is refused in the test above, where the key
  // starts with a letter.
  EXPECT_TRUE(serve::routes::is_authorized(key, with({{"authorization", "Bearer  a\tb "}})));
  // This is the key with its outer blanks trimmed off, and it must not match.
  EXPECT_FALSE(serve::routes::is_authorized(key, with({{"authorization", "Bearer a\tb"}})));
}

TEST(OriginGuard, OnlyLoopbackPagesPass) {
  struct Case {
    std::string origin;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://LOCALHOST:8443", true},
      {"http://127.0.0.1", true},
      {"http://127.8.9.10:4077", true},
      {"http://[::1]:5173", true},
      {"null", false},
      {"", false},
      {"https://example.com", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://0.0.0.0", false},
      {"file://", false},
      {"localhost:3000", false},  // no scheme
      {"http://localhost/", false},
      {"http://localhost:80/path", false},
      {"http://user@localhost", false},
      {"http://localhost:", true},
      {"http://localhost:x", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(serve::routes::is_loopback_origin(tc.origin), tc.loopback) << tc.origin;
  }
  // A request without an Origin header passes, since clients other than browsers usually send
  // none.
  EXPECT_TRUE(serve::routes::origin_allowed(with({})));
  EXPECT_TRUE(serve::routes::origin_allowed(with({{"Origin", "http://localhost:1"}})));
  // Here the first header does not settle the matter, unlike in the bearer check: a foreign origin
  // after a loopback one still gets the request refused.
  EXPECT_FALSE(
      serve::routes::origin_allowed(with({{"origin", "http://localhost:1"}, {"Origin", "https://a.example"}})));
  const auto refusal = serve::routes::forbidden_origin_response();
  EXPECT_EQ(refusal.status, 403u);
  EXPECT_EQ(nlohmann::json::parse(refusal.body)["error"]["type"], "forbidden");
}

TEST(Router, DecidesFoundNotFoundAndMethodNotAllowed) {
  // The index in each row below is a position in this table, so moving a route or putting one in
  // between changes the expected numbers.
  const auto table = serve::http::v1_routes();
  using Kind = serve::http::RouteDecision::Kind;
  struct Case {
    verb method;
    std::string target;
    Kind kind;
    std::size_t index;
    bool head;
    std::string allow;
  };
  // The query is cut off before the path is compared, and the comparison minds letter case and a
  // trailing slash. HEAD is accepted on GET routes and flagged through head, but a POST route
  // refuses it. An unknown path is not_found whatever the method, as the DELETE row shows;
  // method_not_allowed needs a path that exists.
  const std::vector<Case> cases = {
      {verb::get, "/v1/health", Kind::found, 0, false, ""},
      {verb::get, "/v1/status", Kind::found, 1, false, ""},
      {verb::get, "/v1/version?verbose=1", Kind::found, 2, false, ""},
      {verb::head, "/v1/models", Kind::found, 3, true, ""},
      {verb::get, "/v1/realtime?model=m", Kind::found, 4, false, ""},
      {verb::post, "/v1/calibrate/live", Kind::found, 5, false, ""},
      {verb::get, "/v1/calibrate/live/status", Kind::found, 6, false, ""},
      {verb::post, "/v1/audio/transcriptions", Kind::found, 7, false, ""},
      {verb::post, "/v1/health", Kind::method_not_allowed, 0, false, "GET,HEAD"},
      {verb::get, "/v1/calibrate/live", Kind::method_not_allowed, 0, false, "POST"},
      {verb::head, "/v1/audio/transcriptions", Kind::method_not_allowed, 0, false, "POST"},
      {verb::get, "/v1/health/", Kind::not_found, 0, false, ""},
      {verb::get, "/V1/health", Kind::not_found, 0, false, ""},
      {verb::get, "/", Kind::not_found, 0, false, ""},
      {verb::delete_, "/v1/nothing", Kind::not_found, 0, false, ""},
  };
  for (const auto& tc : cases) {
    const auto d = serve::http::decide(table, tc.method, tc.target);
    EXPECT_EQ(d.kind, tc.kind) << tc.target;
    // The index and head of a refused row are fillers, so they are compared for found routes
    // alone. The allow text is likewise checked just for method_not_allowed.
    if (tc.kind == Kind::found) {
      EXPECT_EQ(d.index, tc.index) << tc.target;
      EXPECT_EQ(d.head, tc.head) << tc.target;
    }
    if (tc.kind == Kind::method_not_allowed) {
      EXPECT_EQ(d.allow, tc.allow) << tc.target;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so every test gets its own temporary
// folder and can reuse names such as "m" without seeing another test's files.
class Bodies : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;

  // The folder is examined once, during this call, and the result is stored in the state. Tests
  // therefore write their files first; a change made afterwards reaches just the code that looks
  // at the disk again.
  serve::AppState state_for(const fs::path& dir) {
    auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result. An ASSERT would not compile here, because it returns void from a function
    // that has a value to return.
    EXPECT_TRUE(artifacts.has_value()) << artifacts.error().chain();
    serve::AppState state;
    state.model = "model-4bit";
    state.backend_name = "voxparly";
    state.artifacts = std::move(*artifacts);
    state.transcription_delay_ms = 480;
    state.port = 4077;
    state.calibration = std::make_shared<serve::calibration::LiveCalibrationState>();
    return state;
  }
};

TEST_F(Bodies, VersionIsFixed) {
  // A default state is enough: it has no key, so the request is let in, and the reply needs no
  // model folder.
  const auto reply = serve::routes::version_handler(serve::AppState{}, {});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"builtAt":"2026-06-12T13:51:14Z","parlyServeVersion":"0.1.85","version":"0.1.85"})");
}

TEST_F(Bodies, ModelsListsTheOneModel) {
  const fs::path dir = tmp.path() / "m";
  serve_test::write_complete_model(dir);
  // The adjacent raw strings join into one literal and are compared byte by byte, so a changed key
  // order or an added blank fails the test. The keys are in alphabetical order, as nlohmann::json
  // writes them by default.
  EXPECT_EQ(serve::routes::models_handler(state_for(dir), {}).body,
            R"({"data":[{"id":"model-4bit","metadata":{"artifactsReady":true,)"
            R"("expectedWeightFormatHint":"converted_voxmlx","inferenceReadiness":"artifacts_ready",)"
            R"("weightFormatHint":"converted_voxmlx","weightsSource":"consolidated"},"object":"model",)"
            R"("owned_by":"parly-serve"}],"object":"list"})");

  // An empty folder resolves without an error and the model is still listed. What tells a client
  // that it can't be used is the metadata: artifactsReady false and weightsSource missing.
  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(serve::routes::models_handler(state_for(empty), {}).body,
            R"({"data":[{"id":"model-4bit","metadata":{"artifactsReady":false,)"
            R"("expectedWeightFormatHint":"unknown","inferenceReadiness":"artifacts_incomplete",)"
            R"("weightFormatHint":"unknown","weightsSource":"missing"},"object":"model",)"
            R"("owned_by":"parly-serve"}],"object":"list"})");
}

TEST_F(Bodies, ModelsShowsAMismatch) {
  const fs::path dir = tmp.path() / "m";
  serve_test::write_complete_model(dir);
  // Replaces just the weights of a converted folder with tensors under release names. The found
  // format then disagrees with the expected one, which still follows the rest of the folder, and
  // that disagreement is what artifacts_mismatch stands for.
  serve_test::write_safetensors(dir / "consolidated.safetensors", serve_test::release_names());
  const auto body = nlohmann::json::parse(serve::routes::models_handler(state_for(dir), {}).body);
  const auto& metadata = body["data"][0]["metadata"];
  EXPECT_EQ(metadata["artifactsReady"], false);
  EXPECT_EQ(metadata["inferenceReadiness"], "artifacts_mismatch");
  EXPECT_EQ(metadata["weightFormatHint"], "original_mistral");
  EXPECT_EQ(metadata["expectedWeightFormatHint"], "converted_voxmlx");
}

TEST_F(Bodies, HealthReportsTheFolderInFull) {
  const fs::path dir = tmp.path() / "m";
  // The folder holds every file inference needs, but in the release layout. So
  // hasMinimumInferenceArtifacts is true while the readiness is still artifacts_incomplete, and a
  // setup issue gives the reason.
  serve_test::write_complete_model(dir, /*converted=*/false);
  const std::string d = dir.string();
  const auto reply = serve::routes::health_handler(state_for(dir), {});
  EXPECT_EQ(reply.status, 200u);
  // Configuration values that the folder does not give appear as null and are not left out. One
  // piece uses the x delimiter because its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The folder path is inserted as it is, so it must
  // hold no character that JSON escapes.
  EXPECT_EQ(reply.body, R"({"artifacts":{"configExists":false,"configSummary":{"decoderSlidingWindow":null,)"
                        R"("defaultDelayTokens":null,"dim":64,"downsampleFactor":null,"encoderRopeTheta":null,)"
                        R"("encoderSlidingWindow":null,"headDim":null,"hiddenDim":null,"melBins":null,"nHeads":null,)"
                        R"("nKvHeads":null,"nLayers":2,"quantizationBits":4,"quantizationGroupSize":64,)"
                        R"("quantizationMode":null,"ropeTheta":null,"sourceFile":"params.json","vocabSize":null},)"
                        R"("consolidatedFormatHint":"original_mistral","consolidatedSampleKeys":)"
                        R"(["layers.0.attention.wq.weight","tok_embeddings.weight"],"consolidatedTensors":2,)"
                        R"("consolidatedWeightsExists":true,"expectedWeightFormatHint":"original_mistral",)"
                        R"("hasMinimumInferenceArtifacts":true,"indexedFormatHint":"unknown","indexedSampleKeys":[],)"
                        R"("indexedTensors":0,"inferenceReadiness":"artifacts_incomplete","modelDir":")" +
                            d +
                            R"(","paramsExists":true,"preferredWeightFormatHint":"original_mistral","setupIssues":[)"
                            R"("release_layout_needs_conversion: run parly-serve model convert <folder> )"
                            R"x((parly-serve start converts it too)"],)x"
                            R"("shardedIndexExists":false,"shardedWeightFilenames":[],"shardedWeightFiles":0,)"
                            R"("tekkenPath":")" +
                            d +
                            R"(/tekken.json","weightsSource":"consolidated"},)"
                            R"("backend":"voxparly","model":"model-4bit","ok":true,"service":"parly-serve",)"
                            R"("transcriptionDelayMs":480})");
}

// A release folder converted after the start: each phase of the conversion is a setup issue in
// place of the advice to convert, status says "converting_model" until it fails ("setup_required")
// or ends (the folder's own readiness again), and health stays up throughout.
TEST_F(Bodies, AConversionAfterTheStartIsTheFirstSetupIssue) {
  const fs::path dir = tmp.path() / "release";
  serve_test::write_complete_model(dir, /*converted=*/false);
  serve::AppState state = state_for(dir);
  state.preparation = std::make_shared<serve::ModelPreparation>(dir);
  // This refers to the same object the state shares, so each step below shows up in the next body
  // without the state being touched. The artifacts inside the state stay those of the release
  // folder.
  serve::ModelPreparation& p = *state.preparation;
  const std::string d = dir.string();
  // The rows run in order on one object and build on each other: the name set in the second row is
  // still in the messages of the later ones, so they can't be reordered. The empty first step
  // checks the starting phase. Setting progress moves the phase to converting by itself, and 1.2
  // of 8.86 billion bytes is 13.5%, shown as 13%, with GB meaning 10^9 bytes.
  const struct {
    std::function<void()> step;
    std::string state;
    std::string issue;
    std::string phase;
  } cases[] = {
      {[] {}, "converting_model",
       "model_conversion_running: checking the model release in " + d + " before converting it into the model cache",
       "checking"},
      {[&] { p.set_target("release-4bit"); }, "converting_model",
       "model_conversion_running: checking the model release in " + d +
           " before converting it into the model cache as release-4bit",
       "checking"},
      {[&] { p.set_progress(1'200'000'000, 8'860'000'000); }, "converting_model",
       "model_conversion_running: converting " + d + " into the model cache as release-4bit: 1.20 GB of 8.86 GB (13%)",
       "converting"},
      {[&] { p.set_phase(serve::PreparationPhase::installing); }, "converting_model",
       "model_conversion_running: converted " + d + "; putting it in the model cache as release-4bit", "installing"},
      {[&] { p.set_phase(serve::PreparationPhase::loading); }, "converting_model",
       "model_conversion_running: converted " + d + " into the model cache as release-4bit; loading it", "loading"},
      {[&] { p.fail("failed converting the model release in " + d + ": no space left on device"); }, "setup_required",
       "model_conversion_failed: failed converting the model release in " + d + ": no space left on device", "failed"},
  };
  for (const auto& c : cases) {
    c.step();
    SCOPED_TRACE(c.phase);
    const auto status = serve::routes::status_body(state);
    EXPECT_EQ(status["state"], c.state);
    EXPECT_EQ(status["modelLoaded"], false);
    // The array must hold this one issue and nothing else. If the advice to convert were still
    // listed, users would be told to start something that is already running.
    EXPECT_EQ(status["setupIssues"], nlohmann::json::array({c.issue}));
    EXPECT_EQ(status["modelPreparation"]["phase"], c.phase);
    const auto health = serve::routes::health_body(state);
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["artifacts"]["setupIssues"], nlohmann::json::array({c.issue}));
    // Health and status must describe the preparation in the same way, and model_not_ready must
    // give the same sentence as the setup issue.
    EXPECT_EQ(health["modelPreparation"], status["modelPreparation"]);
    EXPECT_EQ(serve::routes::model_not_ready(state), c.issue);
  }
  // The error field carries the bare text given to fail, without the model_conversion_failed
  // prefix that the setup issue puts in front of it.
  EXPECT_EQ(serve::routes::status_body(state)["modelPreparation"]["error"],
            "failed converting the model release in " + d + ": no space left on device");

  // Once ready the preparation says nothing more: what shows is the folder the state names.
  p.finish();
  EXPECT_FALSE(serve::routes::model_not_ready(state).has_value());
  const auto status = serve::routes::status_body(state);
  EXPECT_FALSE(status.contains("modelPreparation"));
  // The state still names the release folder, so its own advice to convert comes back once the
  // preparation has stepped aside.
  EXPECT_EQ(status["setupIssues"], nlohmann::json::array({std::string(serve::kNeedsConversionIssue)}));
}

TEST_F(Bodies, HealthFollowsTheFolderOnDisk) {
  const fs::path dir = tmp.path() / "m";
  serve_test::write_complete_model(dir);
  const serve::AppState state = state_for(dir);
  // The file has to go after state_for has run. Removed earlier, it would already be missing from
  // the recorded readiness, and the two checks below could not differ.
  fs::remove(dir / "consolidated.safetensors");
  const auto body = serve::routes::health_body(state);
  // Readiness comes from what start-up recorded; the issues are checked now.
  EXPECT_EQ(body["artifacts"]["inferenceReadiness"], "artifacts_ready");
  EXPECT_NE(body["artifacts"]["setupIssues"], nlohmann::json::array());
}

TEST_F(Bodies, HealthWithoutConfigurationOrWithShardsOnly) {
  const fs::path dir = tmp.path() / "m";
  serve_test::write_file(dir / "tekken.json", "{}");
  // The index names a shard that is never written. The weights still count as sharded and the file
  // name is still listed, so both are taken from the index and not from the shard itself.
  serve_test::write_index(dir / "model.safetensors.index.json",
                          {{"decoder.tok_embeddings.weight", "model-00001.safetensors"}});
  const auto a = serve::routes::health_body(state_for(dir))["artifacts"];
  // Without any configuration file the whole summary is null. That differs from a configuration
  // with gaps, where the summary is an object with null members.
  EXPECT_TRUE(a["configSummary"].is_null());
  EXPECT_EQ(a["configExists"], false);
  EXPECT_EQ(a["paramsExists"], false);
  EXPECT_EQ(a["expectedWeightFormatHint"], "unknown");
  EXPECT_EQ(a["consolidatedTensors"], 0);
  EXPECT_EQ(a["consolidatedSampleKeys"], nlohmann::json::array());
  EXPECT_EQ(a["consolidatedFormatHint"], "unknown");
  EXPECT_EQ(a["weightsSource"], "sharded");
  EXPECT_EQ(a["shardedWeightFilenames"], nlohmann::json::array({"model-00001.safetensors"}));
}

TEST_F(Bodies, HealthRefusalHasItsOwnShape) {
  serve::AppState state;
  // The state holds nothing but a key and the request carries no header. Each handler has to
  // refuse before it needs a model or a calibration record.
  state.api_key = "k";
  const auto reply = serve::routes::health_handler(state, {});
  EXPECT_EQ(reply.status, 401u);
  // Health answers with a flat object that keeps the ok field its normal reply has, while the
  // other three handlers share the nested error object.
  EXPECT_EQ(reply.body, R"({"error":"unauthorized","ok":false})");
  for (const auto& other : {serve::routes::status_handler(state, {}), serve::routes::version_handler(state, {}),
                            serve::routes::models_handler(state, {})}) {
    EXPECT_EQ(other.status, 401u);
    EXPECT_EQ(other.body, R"({"error":{"message":"unauthorized","type":"auth_error"}})");
  }
}

TEST_F(Bodies, StatusSnapshot) {
  const fs::path dir = tmp.path() / "m";
  serve_test::write_complete_model(dir);
  serve::AppState state = state_for(dir);
  state.mode = serve::ServeMode::batch;
  const auto reply = serve::routes::status_handler(state, {});
  ASSERT_EQ(reply.status, 200u);
  // Sorted keys at every level, the idle calibration first among its kind.
  EXPECT_TRUE(reply.body.starts_with(
      R"({"backend":"voxparly","builtAt":"2026-06-12T13:51:14Z","calibration":{"error":null,)"
      R"("finishedUnixMs":null,"result":null,"startedUnixMs":null,"state":"idle"},"calibrationIdentity":{)"
      R"("engine":"voxparly","engineBuildId":"voxparly-calibration.2026.7","fixtureHash":")"))
      << reply.body;
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["inferenceReadiness"], "artifacts_ready");
  // Nothing loads a model in this test. The flag is true because the recorded artifacts are ready
  // and no preparation is under way.
  EXPECT_EQ(body["modelLoaded"], true);
  EXPECT_EQ(body["state"], "ready");
  EXPECT_EQ(body["mode"], "batch");
  EXPECT_EQ(body["port"], 4077);
  EXPECT_EQ(body["transcriptionDelayMs"], 480);
  EXPECT_EQ(body["parlyServeVersion"], "0.1.85");
  EXPECT_EQ(body["version"], "0.1.85");
  EXPECT_EQ(body["service"], "parly-serve");
  const auto& identity = body["calibrationIdentity"];
  EXPECT_EQ(identity["schema"], 2);
  EXPECT_EQ(identity["modelTier"], "balanced");
  EXPECT_EQ(identity["quantizationMode"], "affine");
  EXPECT_EQ(identity["quantizationBits"], 4);
  EXPECT_EQ(identity["quantizationGroupSize"], 64);
  // A SHA-256 digest written in hex has 64 digits. The two hashes are checked by length alone,
  // since the hardware key depends on the machine running the test.
  EXPECT_EQ(identity["modelHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(identity["hardwareKey"].get<std::string>().size(), 64u);
  EXPECT_EQ(identity["fixtureHash"], std::string(serve::calibration::kReferenceFixtureSha256));
  std::vector<std::string> keys;
  // items() walks the keys in sorted order, so comparing the list pins the exact set: a field
  // added to the identity fails here just as a removed one does.
  for (const auto& [k, v] : identity.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"engine", "engineBuildId", "fixtureHash", "hardwareKey", "modelHash", "modelTier",
                                      "quantizationBits", "quantizationGroupSize", "quantizationMode", "schema"}));
}

TEST_F(Bodies, StatusOfAnIncompleteOrMismatchedFolder) {
  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  // Both folders end in setup_required; inferenceReadiness is what separates files that are absent
  // from files that don't belong together.
  auto body = serve::routes::status_body(state_for(empty));
  EXPECT_EQ(body["modelLoaded"], false);
  EXPECT_EQ(body["state"], "setup_required");
  EXPECT_EQ(body["inferenceReadiness"], "artifacts_incomplete");

  const fs::path mixed = tmp.path() / "mixed";
  serve_test::write_complete_model(mixed);
  serve_test::write_safetensors(mixed / "consolidated.safetensors", serve_test::release_names());
  body = serve::routes::status_body(state_for(mixed));
  EXPECT_EQ(body["inferenceReadiness"], "artifacts_mismatch");
  EXPECT_EQ(body["state"], "setup_required");
}

TEST_F(Bodies, StatusShowsAPoisonedCalibrationRecord) {
  serve::AppState state;
  state.calibration = std::make_shared<serve::calibration::LiveCalibrationState>();
  // The exception must reach the caller and also leave a mark on the record, because an update
  // that stopped halfway can't be relied on. Later reads then report a failure instead of
  // half-written values.
  EXPECT_THROW(state.calibration->update([](auto&) { throw std::runtime_error("died mid-update"); }),
               std::runtime_error);
  // status_body is called directly, so no key check is involved, and it has to cope with a state
  // that has no model folder.
  const auto calibration = serve::routes::status_body(state)["calibration"];
  EXPECT_EQ(calibration["state"], "failed");
  EXPECT_EQ(calibration["error"], "calibration status lock poisoned");
  // The poisoned record gives no start time or result, but it does carry a finish time, so a
  // client waiting for the calibration to end sees that it has.
  EXPECT_TRUE(calibration["startedUnixMs"].is_null());
  EXPECT_TRUE(calibration["finishedUnixMs"].is_number_unsigned());
  EXPECT_TRUE(calibration["result"].is_null());
}

TEST(LaterRoutes, AnswerServiceUnavailableAfterTheKeyCheck) {
  serve::AppState state;
  // The third argument becomes the start of the message, so each route can name the feature it
  // stands for.
  const auto open = serve::routes::unavailable_handler(state, {}, "batch transcription");
  EXPECT_EQ(open.status, 503u);
  EXPECT_EQ(
      open.body,
      R"({"error":{"message":"batch transcription is not available in this build yet","type":"service_unavailable"}})");
  state.api_key = "k";
  // With a key set, the same call answers 401 and not 503: the key check comes first, and a caller
  // without the key does not learn what the build offers.
  EXPECT_EQ(serve::routes::unavailable_handler(state, {}, "x").status, 401u);
}

}  // namespace
