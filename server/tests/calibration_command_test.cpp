// `parly-serve calibrate-live`: the mock run's output in both forms, the refusals that come
// before any model is touched, a run over a stand-in backend, and the pretty JSON form.
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calibration_support.h"
#include "serve/calibration/command.h"
#include "serve/calibration/run.h"
#include "serve/dispatch.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace serve::calibration;

constexpr const char* kTekken =
    R"({"special_tokens":[{"rank":1,"token_str":"<s>"},{"rank":32,"token_str":"[STREAMING_PAD]"}]})";

// `tmp` must stay declared first because `home` is built from it. The three environment overrides
// keep a model installed on the developer's machine from being found, which the "No model found"
// case depends on.
class CalibrateLiveCommand : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  serve_test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  serve_test::ScopedEnv model_env{"PARLY_MODEL_DIR", std::nullopt};
  serve_test::ScopedEnv hf_env{"HF_HOME", std::nullopt};
  // Shared with the backend that the factory creates, so a test can change the simulated engine
  // time between two runs.
  std::shared_ptr<calibration_test::CalibratingBackend::Script> script =
      std::make_shared<calibration_test::CalibratingBackend::Script>();
  std::ostringstream out;
  std::ostringstream err;

  // Runs the real command line entry in this process with captured output. Text piles up in `out`
  // and `err` from run to run, so tests that call this more than once empty both in between.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), {"parly-serve", "calibrate-live"});
    serve::ServeHooks hooks;
    hooks.voxparly = calibration_test::calibrating_factory(script);
    return serve::main_entry(args, out, err, hooks);
  }
};

TEST_F(CalibrateLiveCommand, MockTextLines) {
  EXPECT_EQ(run({"--mock"}), 0) << err.str();
  // The last figure goes through fmt because 18/480 + 0.055 is 0.0925, halfway between two
  // three-digit values. Which way it rounds depends on its binary form, so the test computes it
  // the same way instead of spelling it out.
  EXPECT_EQ(
      out.str(),
      "live calibration ok=true mode=mock fixture=zolt-mono-16k-v1 budget=steady\n"
      "blitz: commit_ms=200 partial_every_n_commits=1 min_feed_tokens=3 transcription_delay_ms=480 live_rtf=0.177\n"
      "quick: commit_ms=240 partial_every_n_commits=1 min_feed_tokens=3 transcription_delay_ms=480 live_rtf=0.162\n"
      "moderate: commit_ms=480 partial_every_n_commits=2 min_feed_tokens=4 transcription_delay_ms=480 live_rtf=" +
          fmt::format("{:.3f}", 18.0 / 480 + 0.055) + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(CalibrateLiveCommand, MockJsonIsThePrettyResult) {
  EXPECT_EQ(run({"--mock", "--json"}), 0) << err.str();
  const std::string text = out.str();
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(text.rfind("{\n  \"ok\": true,\n  \"mode\": \"mock\",\n  \"metadata\": {\n    \"schema\": 2,\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  // The ordered type is needed here: plain nlohmann::json sorts its keys, and the check of the key
  // order below would then say nothing about the output.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "mode", "metadata", "fixture", "budgets", "selectedBudget", "paces",
                                            "measurements", "durationMs", "error"}));
  EXPECT_EQ(doc["measurements"].size(), 24u);
  // The JSON keeps the full 0.0925 that the text form rounds to three digits.
  EXPECT_EQ(doc["paces"]["moderate"]["liveRtf"], 0.0925);
  EXPECT_EQ(doc["selectedBudget"], nlohmann::ordered_json::parse(R"({"label":"steady","liveRtf":0.2})"));
  EXPECT_NE(text.find("\n      \"budgetLabel\": \"fast\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"liveRtf\": 0.4\n"), std::string::npos) << "floats keep a fraction";
}

TEST_F(CalibrateLiveCommand, OptionRefusalsComeFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The 500 ms case appears with and without --mock. Without it no model exists, so getting the
  // duration message shows that the options are checked before the model lookup; the last row,
  // with valid options, gets as far as that lookup.
  const std::vector<Case> cases = {
      {{"--mock", "--fast-live-rtf", "1.5"}, "error: --fast-live-rtf must be finite and in 0.01..=1.0, got 1.5\n"},
      {{"--mock", "--fast-live-rtf", "0.5", "--steady-live-rtf", "0.2"},
       "error: calibration live RTF budgets must be ordered fast <= steady <= stable <= safe\n"},
      {{"--mock", "--max-duration-ms", "500"}, "error: --max-duration-ms must be in 1000..=120000, got 500\n"},
      {{"--max-duration-ms", "500"}, "error: --max-duration-ms must be in 1000..=120000, got 500\n"},
      {{}, "error: No model found. Run 'parly-serve model download' first.\n"},
  };
  for (const auto& tc : cases) {
    out.str("");
    err.str("");
    EXPECT_EQ(run(tc.args), 1);
    EXPECT_EQ(out.str(), "") << tc.error;
    EXPECT_EQ(err.str(), tc.error);
  }
}

TEST_F(CalibrateLiveCommand, RealRunOverAStandInBackend) {
  const fs::path model_dir = tmp.path() / "model-4bit";
  serve_test::write_complete_model(model_dir);
  serve_test::write_file(model_dir / "tekken.json", kTekken);
  const fs::path fixture = tmp.path() / "f.wav";
  serve_test::write_file(fixture, calibration_test::wav16k(16000));

  EXPECT_EQ(run({"--model-dir", model_dir.string(), "--fixture", fixture.string()}), 0) << err.str();
  // Only the part before the budget label is compared, because which budget wins depends on the
  // run's timing.
  EXPECT_EQ(out.str().rfind("live calibration ok=true mode=real fixture=override budget=", 0), 0u) << out.str();

  // Far too slow for every budget: the output is printed, then the failure.
  script->engine_us_per_call = 1000000000;
  out.str("");
  err.str("");
  EXPECT_EQ(run({"--model-dir", model_dir.string(), "--fixture", fixture.string(), "--json"}), 1);
  // Parsing the whole of `out` also proves that the error message went to the other stream, since
  // stray text after the document would make it throw.
  const auto doc = nlohmann::json::parse(out.str());
  EXPECT_EQ(doc["ok"], false);
  EXPECT_TRUE(doc["paces"].is_null());
  EXPECT_EQ(err.str(), "error: no live calibration candidate fit safe live_rtf budget\n");

  // A fixture that is not there fails after the model was resolved.
  out.str("");
  err.str("");
  EXPECT_EQ(run({"--model-dir", model_dir.string(), "--fixture", (tmp.path() / "none.wav").string()}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().rfind("error: failed reading calibration fixture ", 0), 0u);
}

TEST(CalibrationReport, FailedResultForms) {
  LiveCalibrationResult failed;
  failed.mode = "real";
  failed.fixture.id = "override";
  {
    std::ostringstream out;
    // `false` selects the text form. The summary is written before the failure is returned, so
    // both can be checked here.
    const auto outcome = report_result(failed, false, out);
    ASSERT_FALSE(outcome.has_value());
    // A failed result without an error of its own gets this general message, and the text form
    // then has no "error=" line.
    EXPECT_EQ(outcome.error().chain(), "live calibration failed");
    EXPECT_EQ(out.str(), "live calibration ok=false mode=real fixture=override budget=none\n");
  }
  failed.error = "it broke";
  {
    std::ostringstream out;
    EXPECT_EQ(report_result(failed, false, out).error().chain(), "it broke");
    EXPECT_EQ(out.str(), "live calibration ok=false mode=real fixture=override budget=none\nerror=it broke\n");
  }
  const std::string json = result_json_text(failed);
  EXPECT_NE(json.find("\n  \"paces\": null,\n"), std::string::npos);
  EXPECT_NE(json.find("\n  \"measurements\": [],\n"), std::string::npos);
  EXPECT_NE(json.find("\n  \"budgets\": [],\n"), std::string::npos);

  // A live RTF of exactly 0.2 prints as 0.200.
  LiveCalibrationResult paced = failed;
  paced.ok = true;
  // The copy still carries "it broke" from the failed result, so it has to be cleared for a run
  // that counts as good.
  paced.error.reset();
  paced.selected_budget = CalibrationBudget{"steady", 0.2};
  paced.paces = CalibrationPaces{};
  paced.paces->blitz = CalibrationPace{160, 1, 2, 480, 0.2, "steady", 0.2};
  // Searched for instead of compared whole, because the text also holds the summary line and the
  // other paces, which are left at their defaults.
  EXPECT_NE(result_text_lines(paced).find("blitz: commit_ms=160 partial_every_n_commits=1 min_feed_tokens=2 "
                                          "transcription_delay_ms=480 live_rtf=0.200\n"),
            std::string::npos);
}

TEST(CalibrationReport, MeasurementJsonLeavesRedactedTextOut) {
  CalibrationMeasurement failed;
  failed.error = "candidate timed out after 900ms";
  failed.timed_out = true;
  const auto doc = to_ordered_json(failed);
  // The transcript key is absent altogether, while figures that were never measured stay in the
  // object as null, so readers can count on those keys.
  EXPECT_FALSE(doc.contains("transcriptText"));
  EXPECT_TRUE(doc["engineMs"].is_null());
  EXPECT_TRUE(doc["liveRtf"].is_null());
  EXPECT_EQ(doc["error"], "candidate timed out after 900ms");
  // Non-finite floats are written as null.
  CalibrationMeasurement odd;
  // JSON has no way to write infinity, so the check looks at the dumped text, where the value must
  // appear as null.
  odd.live_rtf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_ordered_json(odd).dump().find("\"liveRtf\":null") != std::string::npos, true);
}

}  // namespace
