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

TEST(ModelCache, RootUnderHome) {
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(serve::model::parly_cache_dir(), fs::path("/home/someone/Library/Caches/parly"));
  EXPECT_EQ(serve::model::models_root(), fs::path("/home/someone/Library/Caches/parly/models"));
}

TEST(ModelCache, ActiveModelRecord) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  const fs::path record = tmp.path() / "Library/Caches/parly/active-model.txt";
  EXPECT_EQ(serve::model::read_active_model_name(), std::nullopt) << "missing file";
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"  model-4bit \n\n", "model-4bit"},  {"model-mxfp8\n", "model-mxfp8"}, {"\n", std::nullopt}, {"", std::nullopt},
      {"\xc2\xa0mine\xe3\x80\x80", "mine"},                              // Unicode blanks are trimmed too
      {"my model\n", "my model"},           {"\xff\xfe", std::nullopt},  // not text
  };
  for (const auto& tc : cases) {
    write_file(record, tc.text);
    EXPECT_EQ(serve::model::read_active_model_name(), tc.name) << "'" << tc.text << "'";
  }
  fs::remove(record);
  fs::create_directories(record);  // unreadable as a file
  EXPECT_EQ(serve::model::read_active_model_name(), std::nullopt);
}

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
    if (tc.with_summary) {
      summary.emplace();
      summary->quantization_bits = tc.bits;
    }
    EXPECT_EQ(serve::model::infer_model_variant(tc.name, summary), tc.variant) << tc.name;
    serve::ModelArtifacts artifacts;
    artifacts.config_summary = summary;
    EXPECT_EQ(serve::model::infer_model_variant(tc.name, artifacts), tc.variant) << tc.name;
  }
}

}  // namespace
