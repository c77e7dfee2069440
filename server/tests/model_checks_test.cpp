// The five artifact checks over folders built to fail each one, the printed download result, and
// when the aligned weights copy is asked for.
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/model/checks.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve_test::TempDir;
using serve_test::write_file;

// Builds model folders on disk, resolves them into artifacts and compares the outcome of the
// checks as text; later tests cover the printed download result and the aligned weights copy.
// artifacts_of and summary turn a folder into one string per check. The order is fixed as tekken,
// model_config, weights, weight_format and quantization, and the tests rely on it when they index
// from 0 to 4.
constexpr const char* kTekken = R"({"config": {"default_num_special_tokens": 40}, "vocab": [], "special_tokens": [)"
                                R"({"rank": 1, "token_str": "<s>", "is_control": true},)"
                                R"({"rank": 32, "token_str": "[STREAMING_PAD]", "is_control": true}]})";

// Resolves a folder without a further override. The failure message is evaluated only when the
// expectation fails, so error() is not called on a result that holds a value.
serve::ModelArtifacts artifacts_of(const fs::path& dir) {
  auto a = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  EXPECT_TRUE(a.has_value()) << a.error().chain();
  return *a;
}

// Flattens a check to "ok|fail name detail | fix", with "-" for a missing fix, so that one string
// comparison covers all four fields.
std::vector<std::string> summary(const std::vector<serve::model::ArtifactCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks)
    out.push_back(fmt::format("{} {} {} | {}", c.ok ? "ok" : "fail", c.name, c.detail, c.suggested_fix.value_or("-")));
  return out;
}

TEST(ArtifactChecks, FoldersThatFailEachCheck) {
  TempDir tmp;
  const fs::path only_weights = tmp.path() / "only-weights";
  // With no config there is no expected weight format, so weight_format passes with
  // expected=unknown. The quantization check still fails, because these tensor names show the
  // engine's layout and nothing marks them as quantised.
  serve_test::write_safetensors(only_weights / "consolidated.safetensors", serve_test::converted_names());
  EXPECT_EQ(summary(serve::model::build_artifact_checks(artifacts_of(only_weights))),
            (std::vector<std::string>{
                "fail tekken missing tekken.json | Place tekken.json in the model directory",
                "fail model_config missing config.json/params.json | Download model config artifacts",
                "ok weights consolidated.safetensors present (2 tensors, format_hint=converted_voxmlx) | -",
                "ok weight_format weight format compatible (expected=unknown, actual=converted_voxmlx) | -",
                "fail quantization full-precision weights in the engine's layout (the engine runs 4-bit or MXFP8) | "
                "Convert the publisher's release folder instead: parly-serve model convert <folder>"}));

  // This folder has every artifact, but params.json makes the expected format original_mistral
  // while the tensor names are in the converted layout, so weight_format fails although the other
  // files are complete.
  const fs::path full = tmp.path() / "full";
  write_file(full / "tekken.json", kTekken);
  write_file(full / "params.json",
             R"({"dim": 64, "n_layers": 2, "vocab_size": 100, "multimodal": {"whisper_model_args": {"encoder_args": )"
             R"({"audio_encoding_args": {"num_mel_bins": 128}}}}, "quantization": {"bits": 4, "group_size": 64}})");
  // The name ending in ".scales" is what adds "scale/bias keys hinted" to the quantization detail;
  // the mxfp8 row below lacks such a tensor and that phrase.
  serve_test::write_safetensors(full / "consolidated.safetensors",
                                {"decoder.layers.0.attention.wq.scales", "decoder.tok_embeddings.weight"});
  const auto checks = summary(serve::model::build_artifact_checks(artifacts_of(full)));
  // An ASSERT, because the lines after it index into the vector.
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0], "ok tekken tekken.json parsed (BOS=1, STREAMING_PAD=32) | -");
  EXPECT_EQ(checks[3],
            "fail weight_format weight format mismatch (expected=original_mistral, actual=converted_voxmlx) | "
            "Use matching config and weight set from the same model variant");
  EXPECT_EQ(checks[4],
            "ok quantization quantized model detected (4-bit, metadata present, scale/bias keys hinted) | -");

  struct QuantCase {
    std::string quantization;
    std::string check;
  };
  // Stated bits are not enough: the check also wants a group size, as in the folder above, or a
  // mode that is not blank. Zero bits counts as full precision, so that row gets the advice to
  // convert the release and not the one about metadata.
  const std::vector<QuantCase> quant = {
      {R"({"bits": 4})",
       "fail quantization quantized model detected (4-bit) but quantization metadata missing | "
       "Use converted quantized weights with quantization config metadata"},
      {R"({"bits": 4, "mode": "  "})",
       "fail quantization quantized model detected (4-bit) but quantization metadata "
       "missing | Use converted quantized weights with quantization config metadata"},
      {R"({"bits": 8, "mode": "mxfp8"})", "ok quantization quantized model detected (8-bit, metadata present) | -"},
      {R"({"bits": 0})",
       "fail quantization full-precision weights in the engine's layout (the engine runs 4-bit or MXFP8) | "
       "Convert the publisher's release folder instead: parly-serve model convert <folder>"},
  };
  const fs::path q = tmp.path() / "q";
  // The file parses, but "<s>" has rank 0 where kTekken gives it 1, and that makes the tekken
  // check fail for every row below.
  write_file(
      q / "tekken.json",
      R"({"special_tokens": [{"rank": 0, "token_str": "<s>", "is_control": true}, {"rank": 32, "token_str": "[STREAMING_PAD]", "is_control": true}]})");
  serve_test::write_safetensors(q / "consolidated.safetensors", serve_test::converted_names());
  for (const auto& tc : quant) {
    // Only config.json changes between rows, and the artifacts are resolved again after each
    // write. That is why got[0] and got[1] stay the same while got[4] follows the row.
    write_file(q / "config.json", R"({"dim": 64, "quantization": )" + tc.quantization + "}");
    const auto got = summary(serve::model::build_artifact_checks(artifacts_of(q)));
    EXPECT_EQ(got[4], tc.check) << tc.quantization;
    EXPECT_EQ(got[0],
              "fail tekken tekken.json parsed but BOS/STREAMING_PAD tokens are invalid | "
              "Re-download model artifacts; tekken.json appears incomplete");
    // The message lists the whole set of required fields, including dim, which this config does
    // have.
    EXPECT_EQ(got[1],
              "fail model_config config.json missing required fields (need n_layers, dim, vocab_size, "
              "mel_bins) | Use a complete Voxtral model config.json/params.json");
  }

  const fs::path sharded = tmp.path() / "sharded";
  // An index that lists no shards is reported as present but still fails the weights check.
  serve_test::write_index(sharded / "model.safetensors.index.json", {});
  write_file(sharded / "tekken.json", "{broken");
  const auto s = summary(serve::model::build_artifact_checks(artifacts_of(sharded)));
  EXPECT_EQ(s[2],
            "fail weights model.safetensors.index.json present (0 tensors across 0 shard files) | "
            "Ensure shard files listed in model.safetensors.index.json exist");
  // Only the start is compared, as the rest describes the parse error and is not pinned here.
  EXPECT_TRUE(s[0].starts_with("fail tekken failed to parse tekken.json: ")) << s[0];
}

// Prints one result twice, as text and then as JSON, changing fields in between, so the order of
// the steps matters.
TEST(DownloadResult, TextAndJson) {
  serve::model::ModelDownloadResult r;
  r.checks = {{.name = "tekken", .ok = true, .detail = "d1", .suggested_fix = std::nullopt},
              {.name = "weights", .ok = false, .detail = "d2", .suggested_fix = "fix it"}};
  r.source = "parly_model_mirror";
  r.model_id = "model-4bit";
  r.model_dir = "/cache/models/model-4bit";
  r.model_name = "model-4bit";
  r.activated = true;
  r.download_skipped = true;
  r.warnings = {"w1"};
  std::ostringstream text;
  ASSERT_TRUE(serve::model::emit_download_result(r, text).has_value());
  // Because download_skipped is set, the first line says the model was already cached. Check names
  // are padded to 15 characters, 6 plus 9 blanks for "tekken" and 7 plus 8 for "weights", while
  // the status before them is not padded. A fix gets its own line below its check.
  EXPECT_EQ(text.str(),
            "model already cached and verified: /cache/models/model-4bit\nwarning: w1\n"
            "ok tekken         d1\nfail weights        d2\n   fix: fix it\n"
            "set active model: model-4bit\nReady! Start with: parly-serve start\n");

  r.json = true;
  // model_name keeps its value, so the null activeModel below comes from this flag.
  r.activated = false;
  // An invalid byte in this path is replaced by U+FFFD in the output, unlike one in model_dir,
  // which makes the whole call fail further down.
  r.mmap_weights_path = fs::path("/cache/models/model-4bit/consolidated.aligned\xff.safetensors");
  std::ostringstream json;
  ASSERT_TRUE(serve::model::emit_download_result(r, json).has_value());
  const auto reply = nlohmann::json::parse(json.str());
  EXPECT_EQ(reply["activeModel"], nullptr);
  EXPECT_EQ(reply["activated"], false);
  EXPECT_EQ(reply["mmapWeightsPath"], "/cache/models/model-4bit/consolidated.aligned\xEF\xBF\xBD.safetensors");
  // Keys inside a check use snake_case, while the outer keys use camelCase. A missing fix is
  // written as null.
  EXPECT_EQ(reply["checks"][1]["suggested_fix"], "fix it");
  EXPECT_EQ(reply["checks"][0]["suggested_fix"], nullptr);
  // A sorted map: "activated" sorts before "activeModel" (their sixth bytes are 'a' and 'e').
  EXPECT_TRUE(json.str().starts_with("{\n  \"activated\": false,\n  \"activeModel\": null,\n")) << json.str();

  r.model_dir = "/cache/\xff";
  std::ostringstream bad;
  auto failed = serve::model::emit_download_result(r, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
  // The path is checked before anything is written, so a failure leaves the stream empty and not
  // with half a document.
  EXPECT_EQ(bad.str(), "");
}

// Walks one artifacts value from no summary, through 16 bits, to 4 bits, and counts how often the
// preparer is reached.
TEST(AlignedWeights, OnlyForQuantisedSingleFileModels) {
  int calls = 0;
  // The result type separates a path, no path and an error. This one only does path arithmetic, so
  // nothing has to exist under /m.
  const serve::model::MmapWeightsPreparer preparer =
      [&](const fs::path& weights) -> std::expected<std::optional<fs::path>, serve::Error> {
    ++calls;
    if (weights.filename() == "broken.safetensors") return std::unexpected(serve::Error("disk full"));
    return weights.parent_path() / "aligned";
  };
  serve::ModelArtifacts a;
  a.model_dir = "/m";
  a.consolidated_weights_exists = true;
  EXPECT_EQ(serve::model::prepare_mmap_weights_artifact_for_cache(a, preparer).value(), std::nullopt) << "no summary";
  a.config_summary.emplace();
  // 16 bits is full precision, so the result is empty without an error.
  a.config_summary->quantization_bits = 16;
  EXPECT_EQ(serve::model::prepare_mmap_weights_artifact_for_cache(a, preparer).value(), std::nullopt)
      << "not quantised";
  a.config_summary->quantization_bits = 4;
  a.config_summary->quantization_group_size = 64;
  // The weights file lies directly in /m, so its parent path plus "aligned" gives /m/aligned.
  EXPECT_EQ(serve::model::prepare_mmap_weights_artifact_for_cache(a, preparer).value(), fs::path("/m/aligned"));
  // One call in total shows that the two earlier cases returned before they reached the preparer.
  EXPECT_EQ(calls, 1);
  // The artifacts still qualify here, so the empty preparer alone leads to the empty result, which
  // is not an error.
  EXPECT_EQ(serve::model::prepare_mmap_weights_artifact_for_cache(a, {}).value(), std::nullopt) << "no engine linked";
}

}  // namespace
