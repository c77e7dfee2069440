// `parly-serve model` end to end in-process: the download option rules (seen through which source
// gets asked), set and clear with their text and JSON replies, list and the artifact checks. The
// hub download and the converter have their own tests (model_hub_test.cpp).
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_command_support.h"
#include "model_support.h"
#include "serve/dispatch.h"
#include "serve/model/cache.h"
#include "serve/model/checks.h"
#include "serve/model/command.h"
#include "serve/model/hf.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve::ModelCli;
using serve::model_command::Clear;
using serve::model_command::Download;
using serve::model_command::Set;
using serve_test::ScopedEnv;
using serve_test::TempDir;
using serve_test::write_complete_model;
using serve_test::write_file;

// Runs the command inside a temporary home folder, with one loopback server as the mirror and
// another as the hub. Declaration order matters: the folder is made before HOME points into it,
// and each server is up before its address goes into the environment. Reordering these members
// would read an object that is not yet built.
class ModelCommand : public model_test::ModelCommandTest {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  model_test::MirrorServer mirror;
  ScopedEnv base{"PARLY_MODEL_MIRROR_URL", mirror.base_url()};
  // The hub is a loopback port that answers 404 to everything: a download from it fails at the file list.
  model_test::MirrorServer hub;
  ScopedEnv hub_endpoint{"PARLY_HF_ENDPOINT", hub.base_url()};
  // Both paths repeat by hand where the command keeps its cache under HOME, so the tests can name
  // the folders that replies must show.
  fs::path root = tmp.path() / ".cache/parly";
  fs::path models = root / "models";

  // The mirror answers with a valid but empty manifest. A download that picks the mirror therefore
  // fails with "model mirror missing ...", which is how the option cases tell that the mirror was
  // asked.
  void SetUp() override { mirror.set("/manifest.json", {.body = R"({"models": []})"}); }

  // The streams are not emptied here, so replies of successive calls add up in `out`. A test that
  // compares or parses a whole reply calls `out.str("")` before the next run.
  std::expected<void, serve::Error> run(serve::ModelCommand command, bool json = false) {
    return serve::model::run_model_command(ModelCli{.json = json, .command = std::move(command)}, context);
  }
};

// No case here succeeds. The error text shows how far the run came: a refusal of the options,
// "model mirror missing" once the mirror was asked, or "file list fetch failed" once the hub was
// asked.
TEST_F(ModelCommand, DownloadOptionRules) {
  struct Case {
    std::string label;
    Download d;
    std::string message;
  };
  // This is what the --fp route ends in when no repository is given. The named repository shows
  // which default was used, and the 404 shows that the request went out.
  const std::string hf_default =
      "file list fetch failed: HTTP 404 Not Found; no repository or file mistralai/Voxtral-Mini-4B-Realtime-2602 on "
      "the hub";
  // A value of blanks counts as not given: --fp with mirror version " " goes on to the hub, while
  // "next" is refused, and model " " still uses the mirror. Blanks around a real value are
  // trimmed, so " org/my-model " asks for org/my-model. The malformed repository ids end in an
  // error without an HTTP status, unlike the well-formed org/my-model.
  const std::vector<Case> cases = {
      {"defaults use the mirror", {}, "model mirror missing model-4bit v1"},
      {"explicit 4bit with the default id",
       {.four_bit = true, .mirror_model_id = "model-4bit"},
       "model mirror missing model-4bit v1"},
      {"4bit with another id",
       {.four_bit = true, .mirror_model_id = "other"},
       "--4bit cannot be combined with --mirror-model-id other"},
      {"another version", {.mirror_model_version = "next"}, "model mirror missing model-4bit next"},
      {"fp and 4bit", {.fp = true, .four_bit = true}, "--fp and --4bit are mutually exclusive"},
      {"fp with a mirror version",
       {.fp = true, .mirror_model_version = "next"},
       "--mirror-model-id/--mirror-model-version cannot be combined with --fp or --model"},
      {"fp with a blank mirror version", {.fp = true, .mirror_model_version = " "}, hf_default},
      {"blank model", {.model = " "}, "model mirror missing model-4bit v1"},
      {"mxfp8 and 4bit", {.four_bit = true, .mxfp8 = true}, "--mxfp8 and --4bit are mutually exclusive"},
      {"fp with a blank model", {.fp = true, .model = " "}, hf_default},
      {"custom repo",
       {.model = " org/my-model "},
       "file list fetch failed: HTTP 404 Not Found; no repository or file org/my-model on the hub"},
      {"repo with characters a path would read",
       {.model = "Org/My Model!"},
       "invalid HuggingFace repo id: Org/My Model!"},
      {"mirror id with a separator", {.mirror_model_id = "../x"}, "mirror model id must not contain path separators"},
      {"repo that reads as an option", {.model = "--local-dir=/"}, "invalid HuggingFace repo id: --local-dir=/"},
      {"repo that derives a parent folder", {.model = ".."}, "invalid HuggingFace repo id: .."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto done = run(tc.d);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().chain(), tc.message);
  }
  // Counts the direct children of the parly folder after the whole table has run, so names such as
  // "../x" and ".." must have left nothing beside the models folder. The iterator throws if the
  // parly folder does not exist.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << "only the models folder";
}

// A slash becomes "--" and a space "-", while characters that cannot be kept leave nothing at the
// end: "Org/My Model!" gives "Org--My-Model". If nothing usable is left, as with "///", a fixed
// name is used. ".." comes through unchanged, so this function alone does not keep a name inside
// the cache; the download refuses such an id first.
TEST(HfNames, DerivedFromTheRepository) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Org/My Model!", "Org--My-Model"},
      {"///", "voxtral-model"},
      {"mistralai/Voxtral-Mini-4B-Realtime-2602", "mistralai--Voxtral-Mini-4B-Realtime-2602"},
      {"a.b_c/d", "a.b_c--d"},
      {"caf\xc3\xa9", "caf"},
      {"..", ".."},
  };
  for (const auto& [repo, name] : cases) EXPECT_EQ(serve::model::hf_model_name_for_repo(repo), name) << repo;
}

// Set is tried on folders from unusable to ready. A refused folder must leave the active record at
// "before", a mismatched one is accepted with a warning, and a complete one is accepted without.
TEST_F(ModelCommand, SetReadyMismatchedAndIncomplete) {
  write_complete_model(models / "ready");
  write_complete_model(models / "mismatch");
  write_file(models / "mismatch" / "config.json", "");
  fs::remove(models / "mismatch" / "config.json");
  // The folder now has the publisher's kind of config beside converted weights, which gives the
  // expected=original_mistral, actual=converted_voxmlx pair in the check below.
  write_file(models / "mismatch" / "params.json", R"({"dim": 64, "n_layers": 2})");
  // Only the tokenizer file is present, so the config and the weights are the two artifacts the
  // error has to list.
  write_file(models / "no-weights" / "tekken.json", R"({"special_tokens": []})");
  ASSERT_TRUE(serve::model::write_active_model_name("before").has_value());

  auto incomplete = run(Set{.name = "no-weights"}, true);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().chain(),
            "model 'no-weights' is missing required artifacts: missing_model_config, missing_weights");
  // With JSON on, a failed set both prints a reply and returns an error. The parse takes the whole
  // stream, so it needs exactly one reply in it.
  EXPECT_EQ(nlohmann::json::parse(out.str())["message"], "model artifacts are incomplete");
  EXPECT_EQ(serve::model::read_active_model_name(), "before");

  // Full-precision weights under the engine's names: no start could load them.
  write_complete_model(models / "dense");
  // The new config has the sizes but no quantization entry, and the folder is then judged to hold
  // full-precision weights. All files are there, so the refusal is about the layout and not about
  // missing artifacts.
  write_file(models / "dense" / "config.json", R"({"dim": 64, "n_layers": 2})");
  out.str("");
  auto dense = run(Set{.name = "dense"}, true);
  ASSERT_FALSE(dense.has_value());
  EXPECT_EQ(dense.error().chain(),
            "model 'dense' cannot be run: full-precision weights in the engine's layout (the engine runs 4-bit or "
            "MXFP8). Convert the publisher's release folder instead: parly-serve model convert <folder>");
  EXPECT_EQ(nlohmann::json::parse(out.str())["ok"], false);
  EXPECT_EQ(serve::model::read_active_model_name(), "before");

  out.str("");
  // A mismatch does not stop the selection: the run succeeds, prints the failed check with its
  // fix, and the record moves to this model.
  ASSERT_TRUE(run(Set{.name = "mismatch"}).has_value());
  EXPECT_NE(out.str().find("fail weight_format  weight format mismatch (expected=original_mistral, "
                           "actual=converted_voxmlx)\n   fix: Use matching config and weight set from the same model "
                           "variant\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("warning: weight format mismatch detected (see checks above)\n"
                           "Ready! Start with: parly-serve start\n"),
            std::string::npos);
  EXPECT_EQ(serve::model::read_active_model_name(), "mismatch");

  out.str("");
  ASSERT_TRUE(run(Set{.name = "ready"}, true).has_value());
  const auto reply = nlohmann::json::parse(out.str());
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["ready"], true);
  EXPECT_EQ(reply["warning"], nullptr);
  EXPECT_EQ(reply["variant"], "4bit");
  EXPECT_EQ(reply["modelDir"], (models / "ready").string());
  EXPECT_EQ(reply["checks"].size(), 5u);
  // The parsed reply says nothing about key order or indentation, so the raw text is checked for
  // those.
  EXPECT_TRUE(out.str().starts_with("{\n  \"activeModel\": \"ready\",\n  \"checks\": [")) << out.str();

  // The path leads back to the complete "ready" folder, so the refusal can only come from the form
  // of the name.
  auto escape = run(Set{.name = "../models/ready"});
  ASSERT_FALSE(escape.has_value());
  EXPECT_TRUE(escape.error().message().starts_with("invalid model name: ../models/ready"));
}

// The steps build on each other: first the two option errors, then an empty cache, then clearing
// everything, then a single model. The later replies depend on the active record left by the step
// before.
TEST_F(ModelCommand, ClearReplies) {
  struct Case {
    Clear c;
    std::string message;
  };
  // The commands are made before the table: GCC 12 warns falsely that an optional string built
  // inside an aggregate table "may be used uninitialized" (on the path that unwinds the table).
  const Clear both{.name = "a", .all = true};
  const Clear neither;
  const Case cases[] = {{both, "cannot provide model name with --all"}, {neither, "provide a model name or --all"}};
  for (const auto& tc : cases) {
    auto done = run(tc.c);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), tc.message);
  }
  // Clearing a name when nothing is cached is a success with a message, not an error.
  ASSERT_TRUE(run(Clear{.name = "anything"}).has_value());
  EXPECT_EQ(out.str(), "no cached models to clear\n");
  out.str("");
  ASSERT_TRUE(run(Clear{.all = true}, true).has_value());
  EXPECT_EQ(out.str(),
            "{\n  \"cacheDir\": \"" + models.string() +
                "\",\n  \"message\": \"no cached models to clear\",\n  \"ok\": true,\n  \"removed\": []\n}\n");

  // Made in the order b, a but reported as "a, b", so the reply is sorted by name.
  write_complete_model(models / "b");
  write_complete_model(models / "a");
  ASSERT_TRUE(serve::model::write_active_model_name("a").has_value());
  out.str("");
  ASSERT_TRUE(run(Clear{.all = true}).has_value());
  EXPECT_EQ(out.str(), "removed cached models: a, b\nactive model selection cleared\n");

  // The step before cleared the active selection, so removing this model has no selection to clear
  // and `clearedActiveModel` is false.
  write_complete_model(models / "c");
  out.str("");
  ASSERT_TRUE(run(Clear{.name = "c"}, true).has_value());
  EXPECT_EQ(out.str(),
            "{\n  \"cacheDir\": \"" + models.string() +
                "\",\n  \"clearedActiveModel\": false,\n  \"ok\": true,\n  \"removed\": [\n    \"c\"\n  ]\n}\n");
  // Taken as a path, ".." under the models folder is the parly folder itself. Both this neighbour
  // and the models folder must survive the refusal.
  fs::create_directories(root / "precious");
  auto outside = run(Clear{.name = ".."});
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(fs::exists(root / "precious"));
  EXPECT_TRUE(fs::exists(models));
}

// Goes through `main_entry` with its own streams, so argument parsing, exit status and error
// printing are covered too. The fixture's context is not used; only its environment variables take
// effect. Fields without a value are printed as null, not left out.
TEST_F(ModelCommand, ListThroughTheDispatch) {
  std::ostringstream dispatch_out, dispatch_err;
  const int status = serve::main_entry({"parly-serve", "model", "--json", "list"}, dispatch_out, dispatch_err);
  EXPECT_EQ(status, 0) << dispatch_err.str();
  EXPECT_EQ(dispatch_out.str(), "{\n  \"cacheDir\": \"" + models.string() +
                                    "\",\n  \"configuredActiveModel\": null,\n  \"activeModel\": null,\n"
                                    "  \"activeTier\": null,\n  \"activeTierLabel\": null,\n"
                                    "  \"activeModelFallbackReason\": null,\n  \"q4FallbackAvailable\": false,\n"
                                    "  \"q4FallbackModel\": null,\n  \"models\": []\n}\n");
  std::ostringstream out2, err2;
  // An error returned by the command becomes status 1 and a line with the "error: " prefix on the
  // error stream.
  EXPECT_EQ(serve::main_entry({"parly-serve", "model", "clear"}, out2, err2), 1);
  EXPECT_EQ(err2.str(), "error: provide a model name or --all\n");
}

// The two hooks report different memory sizes on purpose of telling them apart: the plan reads the
// 16 GiB snapshot and gives ram_below_24gb, while the UI policy reads the 24 GiB figure and gives
// ram_24_to_31gb. Quality control is therefore hidden in the first reply and visible in the
// second.
TEST_F(ModelCommand, PlanAndUiPolicyUseTheInjectedMachine) {
  context.machine_snapshot = [](const fs::path& dir) {
    serve::resources::MachineResourceSnapshot m;
    m.model_cache_dir = dir;
    m.total_ram_bytes = std::uint64_t{16} << 30;
    m.chip_brand = "Apple M1";
    m.power_source = serve::resources::PowerSource::ac;
    m.memory_pressure = serve::resources::MemoryPressure::normal;
    m.free_disk_bytes = std::uint64_t{100} << 30;
    return m;
  };
  context.total_ram_bytes = [] { return std::optional<std::uint64_t>(std::uint64_t{24} << 30); };
  ASSERT_TRUE(run(serve::model_command::Plan{}).has_value());
  EXPECT_EQ(out.str(),
            "target active tier: Balanced\nfirst download tier: Balanced\nactivation allowed: false\n"
            "quality control visible: false\nreasons: ram_below_24gb, chip_below_auto_enhanced_floor, "
            "power_ac_or_unknown, setting_auto, auto_enhanced_blocked_by_chip, download_balanced_first, "
            "target_not_cached_activation_blocked\n");
  out.str("");
  ASSERT_TRUE(run(serve::model_command::UiPolicy{}, true).has_value());
  EXPECT_EQ(out.str(),
            "{\n  \"qualityControlVisible\": true,\n  \"reasons\": [\n    \"ram_24_to_31gb\",\n"
            "    \"quality_control_visible\"\n  ]\n}\n");
}

}  // namespace
