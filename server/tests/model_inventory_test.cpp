// The cached model inventory, the active-model choice and its fall-backs, the named lookup with
// its refusals, clearing models, and the list replies.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/model/cache.h"
#include "serve/model/inventory.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve_test::ScopedEnv;
using serve_test::TempDir;
using serve_test::write_complete_model;
using serve_test::write_file;

// Runs the cached-model functions against real folders under a temporary home, so the code under
// test finds its cache folder and active-model record through HOME. A test writes models with
// model(), or breaks them by hand, then calls inventory() and compares the result. An inventory is
// a snapshot of the disk, so it has to be taken again after a change to the folders or to the
// record. The record lies in root beside the models folder, which lets tests change the two
// independently.
class CacheTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are built in declaration order: tmp has to stay above home and root, because both take
  // their value from its path.
  ScopedEnv home{"HOME", tmp.path().string()};
  fs::path root = tmp.path() / ".cache/parly";
  fs::path models = root / "models";

  // A usable model whose configuration states the given quantisation.
  void model(const std::string& name, const std::string& quantization = R"({"bits": 4, "group_size": 64})") {
    write_complete_model(models / name);
    // The configuration is written after the complete model, so the quantisation given here is the
    // one that stands while the other artifacts stay usable.
    write_file(models / name / "config.json",
               R"({"dim": 64, "n_layers": 2, "vocab_size": 10, "quantization": )" + quantization + "}");
  }
  serve::model::CachedModelInventory inventory() {
    auto inv = serve::model::cached_model_inventory();
    EXPECT_TRUE(inv.has_value());
    return *inv;
  }
};

TEST_F(CacheTest, NoModelsFolder) {
  ASSERT_TRUE(serve::model::write_active_model_name("model-4bit").has_value());
  const auto inv = inventory();
  EXPECT_EQ(inv.cache_dir, models);
  EXPECT_TRUE(inv.models.empty());
  EXPECT_EQ(inv.configured_active_model, "model-4bit");
  EXPECT_EQ(inv.active_model, std::nullopt);
  // A name is recorded but there is no model to fall back to, so no reason is given. A reason goes
  // together with a model chosen in place of the configured one.
  EXPECT_EQ(inv.active_model_fallback_reason, std::nullopt);
  EXPECT_FALSE(inv.q4_fallback_available);
  EXPECT_EQ(serve::model::inventory_text(inv), "no cached models found in " + models.string() + "\n");
}

TEST_F(CacheTest, ActiveChoiceAndFallbacks) {
  // Made in the order b, a to show that the inventory sorts by name: index 0 is a-mxfp8 and index
  // 1 is b-4bit.
  model("b-4bit");
  model("a-mxfp8", R"({"bits": 8, "group_size": 32, "mode": " MXFP8 "})");
  auto inv = inventory();
  ASSERT_EQ(inv.models.size(), 2u);
  EXPECT_EQ(inv.models[0].name, "a-mxfp8");
  EXPECT_EQ(inv.models[0].tier, "enhanced");
  EXPECT_EQ(inv.models[0].variant, "8bit");
  // Nothing is recorded yet. The balanced model wins although the enhanced one sorts first, and
  // the reason tells this apart from a real choice.
  EXPECT_EQ(inv.active_model, "b-4bit");
  EXPECT_EQ(inv.active_model_fallback_reason, "active_model_not_configured");
  EXPECT_EQ(inv.active_tier_label, "Balanced");
  EXPECT_TRUE(inv.models[1].active);

  ASSERT_TRUE(serve::model::write_active_model_name("a-mxfp8").has_value());
  inv = inventory();
  EXPECT_EQ(inv.active_model, "a-mxfp8");
  EXPECT_EQ(inv.active_model_fallback_reason, std::nullopt);
  // The q4 fallback is reported even while the configured model is in use, so
  // q4_fallback_available does not mean that a fall-back took place.
  EXPECT_TRUE(inv.q4_fallback_available);
  EXPECT_EQ(inv.q4_fallback_model, "b-4bit");
  EXPECT_TRUE(inv.models[0].active);
  EXPECT_FALSE(inv.models[1].active);

  // Without tekken.json the folder stays in the list but is no longer ready to run. The record
  // still says a-mxfp8, so the reason now differs from the one for a missing record.
  fs::remove(models / "a-mxfp8" / "tekken.json");
  inv = inventory();
  EXPECT_FALSE(inv.models[0].runtime_ready);
  EXPECT_EQ(inv.active_model, "b-4bit");
  EXPECT_EQ(inv.active_model_fallback_reason, "configured_active_model_unavailable");
}

TEST_F(CacheTest, FallbackPrefersModel4bitAndNeedsBalanced) {
  // a-q4 sorts before model-4bit, so a plain first-by-name choice would return a-q4. It is
  // returned only once model-4bit is gone.
  model("a-q4");
  model("model-4bit");
  EXPECT_EQ(inventory().q4_fallback_model, "model-4bit");
  fs::remove_all(models / "model-4bit");
  EXPECT_EQ(inventory().q4_fallback_model, "a-q4");
  fs::remove_all(models / "a-q4");
  // 16 bits with no mode falls in no known tier, so the model is usable but cannot serve as an
  // automatic choice.
  model("plain", R"({"bits": 16})");
  auto inv = inventory();
  EXPECT_EQ(inv.active_model, std::nullopt) << "no usable balanced model";
  EXPECT_FALSE(inv.q4_fallback_available);
  // An explicit choice has to be usable but need not be balanced. The tier only limits what is
  // picked without one.
  ASSERT_TRUE(serve::model::write_active_model_name("plain").has_value());
  inv = inventory();
  EXPECT_EQ(inv.active_model, "plain") << "a configured usable model of unknown tier is still active";
  EXPECT_EQ(inv.active_tier, "unknown");
}

TEST_F(CacheTest, CandidatesSizesAndBrokenFolders) {
  model("m");
  // Of the entries beside m, a link to a folder counts as a model, while a plain file and a link
  // that leads nowhere are passed over.
  write_file(models / "plain-file", "x");
  fs::create_directory_symlink(models / "m", models / "link-to-m");
  fs::create_symlink(models / "nowhere", models / "broken");
  fs::create_symlink(models / "m" / "tekken.json", models / "m" / "link-inside");
  write_file(models / "Q4_custom" / "config.json", "{not json");
  const auto inv = inventory();
  std::vector<std::string> names;
  for (const auto& m : inv.models) names.push_back(m.name);
  // Names are compared by byte, so the capital Q comes before the small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Q4_custom", "link-to-m", "m"}));
  const auto& broken = inv.models[0];
  // The configuration cannot be parsed, so variant and tier can only come from the folder name,
  // here the Q4 in Q4_custom.
  EXPECT_EQ(broken.variant, "4bit");
  EXPECT_EQ(broken.tier, "balanced");
  EXPECT_EQ(broken.inference_readiness, "artifacts_incomplete");
  // config.json exists but does not parse, and it is reported in the same way as a missing one.
  EXPECT_EQ(broken.setup_issues,
            (std::vector<std::string>{"missing_tekken", "missing_model_config", "missing_weights"}));
  EXPECT_FALSE(broken.runtime_ready);
  // The expected size is the sum of the three real files. Following link-inside would count
  // tekken.json twice.
  std::uint64_t expected = 0;
  for (const char* f : {"tekken.json", "config.json", "consolidated.safetensors"})
    expected += fs::file_size(models / "m" / f);
  EXPECT_EQ(inv.models[2].size_bytes, expected) << "the link inside adds nothing";
}

TEST_F(CacheTest, QuantisationTests) {
  struct Case {
    std::optional<std::uint64_t> bits, group;
    std::optional<std::string> mode;
    bool q4, mxfp8;
  };
  // Bits alone do not decide: q4 affine needs group size 64 and mxfp8 needs 32. A blank mode
  // counts as none, which q4 affine accepts and mxfp8 does not, so 8 bits with group 32 and no
  // mode is neither. Mode names are matched without regard to case or outer blanks.
  const std::vector<Case> cases = {
      {4, 64, std::nullopt, true, false}, {4, 64, " Affine ", true, false},
      {4, 64, "  ", true, false},         {4, std::nullopt, std::nullopt, false, false},
      {4, 64, "mxfp8", false, false},     {8, 32, "MXFP8", false, true},
      {8, 64, "mxfp8", false, false},     {8, 32, std::nullopt, false, false},
  };
  for (const auto& tc : cases) {
    serve::ModelConfigSummary s;
    s.quantization_bits = tc.bits;
    s.quantization_group_size = tc.group;
    s.quantization_mode = tc.mode;
    EXPECT_EQ(serve::model::config_summary_is_q4_affine(s), tc.q4) << tc.mode.value_or("-");
    EXPECT_EQ(serve::model::config_summary_is_mxfp8(s), tc.mxfp8) << tc.mode.value_or("-");
  }
  serve::ModelConfigSummary affine8;
  affine8.quantization_bits = 8;
  affine8.quantization_mode = "affine";
  // Neither the name nor an 8-bit affine configuration points to a tier. On the next line there is
  // no configuration, so the name decides, whatever its case.
  EXPECT_EQ(serve::model::model_tier_for("voxtral", affine8), serve::model::ModelTier::unknown);
  EXPECT_EQ(serve::model::model_tier_for("model-MXFP8", std::nullopt), serve::model::ModelTier::enhanced);
}

TEST_F(CacheTest, NamedLookupRefusesAnythingButAFolderName) {
  model("m");
  write_file(models / "file", "x");
  // This folder really exists at models/../outside, so "../outside" is refused for its form and
  // not because nothing is there.
  fs::create_directories(root / "outside");
  struct Case {
    std::string name;
    std::string message;  // empty: found
  };
  // The absolute path matters because joining it to a folder with std::filesystem drops the
  // folder, so models / root would be root itself. Backslashes are refused as well as slashes.
  const std::vector<Case> cases = {
      {"m", ""},
      {"  ", "model name cannot be empty"},
      {"", "model name cannot be empty"},
      {"missing", "cached model not found: missing (expected at " + (models / "missing").string() + ")"},
      {"file", "cached model path is not a directory: " + (models / "file").string()},
      {"..", "invalid model name: .."},
      {".", "invalid model name: ."},
      {"../outside", "invalid model name: ../outside"},
      {root.string(), "invalid model name: " + root.string()},
      {"a\\b", "invalid model name: a\\b"},
  };
  for (const auto& tc : cases) {
    auto dir = serve::model::resolve_cached_model_dir_by_name(tc.name);
    if (tc.message.empty()) {
      ASSERT_TRUE(dir.has_value()) << tc.name;
      EXPECT_EQ(*dir, models / tc.name);
    } else {
      ASSERT_FALSE(dir.has_value()) << tc.name;
      EXPECT_TRUE(dir.error().message().starts_with(tc.message)) << dir.error().message();
    }
  }
}

TEST_F(CacheTest, ActiveRecordWrittenOnAFreshMachine) {
  // Neither the cache folder nor its parents exist yet, so the write has to create them.
  ASSERT_TRUE(serve::model::write_active_model_name(" spaced ").has_value());
  std::ifstream in(root / "active-model.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The blanks around the name are kept and one newline is added. The file is read in binary mode
  // so that no byte is translated.
  EXPECT_EQ(text, " spaced \n") << "written byte for byte";
  ASSERT_TRUE(serve::model::clear_active_model_name().has_value());
  EXPECT_FALSE(fs::exists(root / "active-model.txt"));
  EXPECT_TRUE(serve::model::clear_active_model_name().has_value()) << "already gone";
}

TEST_F(CacheTest, ClearingModels) {
  using serve::model::ClearSelection;
  // Clearing before any model was cached succeeds and sets a flag instead of returning an error.
  EXPECT_TRUE(serve::model::clear_cached_models({.all = true, .one = {}})->models_dir_missing);

  model("a");
  model("b");
  write_file(models / "plain", "x");
  fs::create_directories(root / "kept");
  fs::create_directory_symlink(root / "kept", models / "c-link");
  ASSERT_TRUE(serve::model::write_active_model_name("b").has_value());
  // A single model is selected by its path, while the result lists names. The record names b, so
  // removing a leaves it alone.
  auto one = serve::model::clear_cached_models({.all = false, .one = models / "a"});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->removed, std::vector<std::string>{"a"});
  EXPECT_FALSE(one->cleared_active_model);
  EXPECT_TRUE(fs::exists(root / "active-model.txt"));

  // Puts a back, so that the full clear has two folders and one link to remove.
  model("a");
  auto all = serve::model::clear_cached_models({.all = true, .one = {}});
  ASSERT_TRUE(all.has_value());
  // The link is removed as an entry of its own. The plain file is neither listed nor deleted.
  EXPECT_EQ(all->removed, (std::vector<std::string>{"a", "b", "c-link"}));
  EXPECT_TRUE(all->cleared_active_model);
  EXPECT_FALSE(fs::exists(root / "active-model.txt"));
  EXPECT_TRUE(fs::exists(models / "plain"));
  EXPECT_TRUE(fs::exists(root / "kept")) << "a link's target outside the models folder survives";

  model("d");
  // The record names a model that is not among those removed, so clearing d must not touch it.
  ASSERT_TRUE(serve::model::write_active_model_name("gone").has_value());
  all = serve::model::clear_cached_models({.all = true, .one = {}});
  EXPECT_FALSE(all->cleared_active_model);
  EXPECT_EQ(serve::model::read_active_model_name(), "gone");
}

TEST_F(CacheTest, ListReplies) {
  model("model-4bit");
  // Only tekken.json is present. With no configuration and nothing telling in the name, the row
  // shows fp and Unknown, and its two missing artifacts go on an issues line below it.
  write_file(models / "zz" / "tekken.json", R"({"special_tokens": []})");
  const auto inv = inventory();
  const std::string text = serve::model::inventory_text(inv);
  // Sizes are in units of 2^30 bytes with two decimals, so a folder of a few bytes prints as
  // 0.00GB.
  const std::string size = fmt::format("{:>7.2f}GB", static_cast<double>(inv.models[0].size_bytes) / (1u << 30));
  EXPECT_EQ(text, "cached models (" + models.string() +
                      "):\n"
                      "active tier: Balanced\n"
                      "active model fallback: active_model_not_configured\n" +
                      fmt::format("{:<2} {:<34} {:>10} {:<8} {:<18} {:<18}\n", "", "name", "size", "variant", "tier",
                                  "readiness") +
                      fmt::format("{:<2} {:<34} {} {:<8} {:<18} {:<18}\n", "*", "model-4bit", size, "4bit", "Balanced",
                                  "artifacts_ready") +
                      fmt::format("{:<2} {:<34} {} {:<8} {:<18} {:<18}\n", " ", "zz", "   0.00GB", "fp", "Unknown",
                                  "artifacts_incomplete") +
                      "   issues: missing_model_config, missing_weights\n");
  auto json = serve::model::inventory_json(inv);
  ASSERT_TRUE(json.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : json->items()) keys.push_back(k);
  // The keys are gathered in iteration order, so this checks their order as well as their names.
  // The order is not alphabetical, so the reply has to keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"cacheDir", "configuredActiveModel", "activeModel", "activeTier",
                                            "activeTierLabel", "activeModelFallbackReason", "q4FallbackAvailable",
                                            "q4FallbackModel", "models"}));
  std::vector<std::string> model_keys;
  for (const auto& [k, v] : (*json)["models"][0].items()) model_keys.push_back(k);
  EXPECT_EQ(model_keys,
            (std::vector<std::string>{"name", "path", "size_bytes", "variant", "tier", "tier_label", "known_tier",
                                      "active", "inference_readiness", "setup_issues", "runtimeReady"}));

  // The byte 0xff cannot occur in UTF-8. The JSON reply refuses the whole inventory, while the
  // text reply goes on and prints U+FFFD, the bytes EF BF BD, in its place.
  fs::create_directories(models / "bad\xff");
  auto bad = serve::model::inventory_json(inventory());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_NE(serve::model::inventory_text(inventory()).find("bad\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
