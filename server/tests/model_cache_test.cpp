// The model cache root, the active-model record and the model variant rules.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/model/cache.h"
#include "serve/model/variant.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve_test::ScopedEnv;
using serve_test::TempDir;
using serve_test::write_file;

// Points HOME and XDG_CACHE_HOME at chosen folders and checks the cache root, the models folder
// and the active model name that follow from them, then checks how a model's variant is inferred.
// The paths are worked out from the environment when the functions are called, so a test sets its
// variables first and then writes files where the reader will look.
TEST(ModelCache, RootUnderHome) {
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(serve::model::parly_cache_dir().value(), fs::path("/home/someone/.cache/parly"));
  EXPECT_EQ(serve::model::models_root().value(), fs::path("/home/someone/.cache/parly/models"));
}

// The folder by the XDG rules, an earlier cache still found, and no relative folder ever.
TEST(ModelCache, RootByTheXdgRules) {
  TempDir tmp;
  const fs::path home_dir = tmp.path() / "home";
  ScopedEnv home("HOME", home_dir.string());
  struct Case {
    std::optional<std::string> xdg;
    fs::path root;
  };
  // An absolute XDG folder gets "parly" appended. Empty, blank and relative values are ignored in
  // favour of .cache under HOME. The test has created neither cache folder yet, so the older
  // location cannot win here.
  const Case cases[] = {
      {std::nullopt, home_dir / ".cache/parly"},
      {(tmp.path() / "xdg").string(), tmp.path() / "xdg/parly"},
      {"", home_dir / ".cache/parly"},
      {"   ", home_dir / ".cache/parly"},
      {"relative/cache", home_dir / ".cache/parly"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    EXPECT_EQ(serve::model::parly_cache_dir().value(), c.root) << c.xdg.value_or("<unset>");
  }
  // A cache an earlier version left in ~/Library/Caches/parly is read while the new one is absent.
  ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  // This has to come before .cache/parly is created below, since the older folder counts only
  // while the new one is absent.
  write_file(home_dir / "Library/Caches/parly/active-model.txt", "old-model\n");
  EXPECT_EQ(serve::model::parly_cache_dir().value(), home_dir / "Library/Caches/parly");
  EXPECT_EQ(serve::model::read_active_model_name(), "old-model");
  // The new folder wins as soon as it exists, even though it is empty and the record is still in
  // the old one.
  fs::create_directories(home_dir / ".cache/parly");
  EXPECT_EQ(serve::model::parly_cache_dir().value(), home_dir / ".cache/parly");
}

TEST(ModelCache, ActiveModelRecord) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  const fs::path record = tmp.path() / ".cache/parly/active-model.txt";
  EXPECT_EQ(serve::model::read_active_model_name(), std::nullopt) << "missing file";
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // Only the ends are trimmed, so "my model" keeps its inner blank. A record with nothing left
  // after trimming names no model, the same result as a missing file.
  const std::vector<Case> cases = {
      {"  model-4bit \n\n", "model-4bit"},  {"model-mxfp8\n", "model-mxfp8"}, {"\n", std::nullopt}, {"", std::nullopt},
      {"\xc2\xa0mine\xe3\x80\x80", "mine"},                              // Unicode blanks are trimmed too
      {"my model\n", "my model"},           {"\xff\xfe", std::nullopt},  // not text
  };
  for (const auto& tc : cases) {
    write_file(record, tc.text);
    EXPECT_EQ(serve::model::read_active_model_name(), tc.name) << "'" << tc.text << "'";
  }
  // The file has to go first, because a directory cannot be created at a path where a regular file
  // stands.
  fs::remove(record);
  fs::create_directories(record);  // unreadable as a file
  EXPECT_EQ(serve::model::read_active_model_name(), std::nullopt);
}

// Bits stated in the summary win over the name: "model-4bit" with 8 bits is "8bit", and with 16 it
// is "fp". Without stated bits the name is searched regardless of case, 4-bit marks before 8-bit
// ones, so "4bit-and-8bit" is "4bit". A name with no mark is "fp".
TEST(ModelVariant, FromSummaryOrName) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> bits;  // nullopt: summary without bits; a value: stated bits
    bool with_summary;
    std::string variant;
  };
  const std::vector<Case> cases = {
      {"model-4bit", std::nullopt, false, "4bit"},
      {"Q4_custom", std::nullopt, false, "4bit"},
      {"voxtral-INT4", std::nullopt, false, "4bit"},
      {"model-8bit", std::nullopt, false, "8bit"},
      {"x-q8", std::nullopt, false, "8bit"},
      {"voxtral-int8", std::nullopt, true, "8bit"},
      {"model-mxfp8", std::nullopt, false, "fp"},
      {"plain", std::nullopt, true, "fp"},
      {"4bit-and-8bit", std::nullopt, false, "4bit"},
      {"model-4bit", 16, true, "fp"},
      {"model-4bit", 8, true, "8bit"},
      {"plain", 4, true, "4bit"},
      {"plain", 2, true, "2bit"},
      {"plain", 0, true, "0bit"},
      {"plain", 9, true, "fp"},
  };
  for (const auto& tc : cases) {
    std::optional<serve::ModelConfigSummary> summary;
    // Without a summary the row's bits are not used. A summary with empty bits is a separate case,
    // in which the name decides as well.
    if (tc.with_summary) {
      summary.emplace();
      summary->quantization_bits = tc.bits;
    }
    EXPECT_EQ(serve::model::infer_model_variant(tc.name, summary), tc.variant) << tc.name;
    // The overload that takes whole artifacts must agree with the one that takes the summary.
    serve::ModelArtifacts artifacts;
    artifacts.config_summary = summary;
    EXPECT_EQ(serve::model::infer_model_variant(tc.name, artifacts), tc.variant) << tc.name;
  }
}

}  // namespace
