// Model folder inspection over folders generated in the test: hints, readiness, setup issues and
// the weights path the engine would load, including files that vanish after resolution.
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/artifacts.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve::ModelArtifacts;
using serve::WeightFormatHint;
using serve_test::TempDir;
using serve_test::write_file;
using serve_test::write_index;
using serve_test::write_safetensors;
using Strings = std::vector<std::string>;

// The hint comes from the tensor names alone, matched by case-sensitive prefix, and is given only
// when the names point to one layout. A single telling name is enough: "norm.weight" says nothing
// by itself, but next to "layers.0.attention.wq.weight" the list counts as original_mistral. Names
// that point both ways give no hint, so a caller can't mistake a mixed file for either layout.
TEST(ClassifyWeightFormat, NameRules) {
  using H = std::optional<WeightFormatHint>;
  struct Case {
    Strings names;
    H hint;
  };
  // The rows without a hint fix the edges of the prefixes. "layers.1.attention.wq" is not evidence
  // although "layers.0.attention.wq.weight" is, a capital T spoils "Tok_embeddings.w", and
  // "adapter" lacks the dot that "adapter.w" has. Loosening the match would turn these rows into
  // hints.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"tok_embeddings.weight"}, WeightFormatHint::original_mistral},
      {{"layers.0.attention.wq.weight", "norm.weight"}, WeightFormatHint::original_mistral},
      {{"whisper_encoder.x"}, WeightFormatHint::original_mistral},
      {{"language_model.model.embed"}, WeightFormatHint::converted_voxmlx},
      {{"encoder.conv1.weight"}, WeightFormatHint::converted_voxmlx},
      {{"adapter.w"}, WeightFormatHint::converted_voxmlx},
      {{"decoder.tok_embeddings.weight"}, WeightFormatHint::converted_voxmlx},
      {{"decoder.layers.0.attention.wq"}, WeightFormatHint::converted_voxmlx},
      {{"encoder.transformer_layers.0.attention.wq"}, WeightFormatHint::converted_voxmlx},
      {{"tok_embeddings.weight", "language_model.x"}, std::nullopt},          // both kinds
      {{"tok_embeddings.weight", "decoder.tok_embeddings.w"}, std::nullopt},  // both kinds
      {{"decoder.tok_embeddings"}, std::nullopt},  // a prefix without its final dot matches nothing
      {{"layers.1.attention.wq", "Tok_embeddings.w", "adapter"}, std::nullopt},
      {{"norm.weight", "output.weight"}, std::nullopt},
  };
  // The first row has no names, and front() on an empty vector is undefined, hence the placeholder
  // in the failure text.
  for (const auto& tc : cases) {
    EXPECT_EQ(serve::classify_weight_format(tc.names), tc.hint) << (tc.names.empty() ? "<none>" : tc.names.front());
  }
  // The same spellings appear inside the weight_format_mismatch texts that FolderLayouts expects,
  // so renaming one here means changing those as well.
  EXPECT_EQ(serve::hint_name(std::nullopt), "unknown");
  EXPECT_EQ(serve::hint_name(WeightFormatHint::original_mistral), "original_mistral");
  EXPECT_EQ(serve::hint_name(WeightFormatHint::converted_voxmlx), "converted_voxmlx");
}

// Having neither folder nor tokenizer is a successful resolution with an empty record, not an
// error. The problems surface through the issue methods: setup_issues() lists all three, while
// runtime_readiness_issue() gives just the first, missing_tekken.
TEST(ModelArtifacts, NoFolderAndNoTokenizer) {
  const auto a = serve::resolve_model_artifacts_for_paths(std::nullopt, std::nullopt);
  ASSERT_TRUE(a.has_value());
  // All three members are tested for presence at once, so a failure here doesn't tell which one
  // was set.
  EXPECT_FALSE(a->model_dir || a->tekken_path || a->config_summary);
  EXPECT_EQ(a->inference_readiness(), "artifacts_incomplete");
  EXPECT_EQ(a->runtime_readiness_issue(), std::optional<std::string>("missing_tekken"));
  EXPECT_EQ(a->setup_issues(), (Strings{"missing_tekken", "missing_model_config", "missing_weights"}));
  EXPECT_EQ(a->weights_source(), "missing");
  EXPECT_EQ(a->runtime_weights_path(), std::nullopt);
}

// A tokenizer path the caller names must exist, or the resolution fails. That is stricter than a
// folder without tekken.json, which still resolves and reports missing_tekken as an issue.
TEST(ModelArtifacts, ExplicitTokenizerPath) {
  TempDir tmp;
  // This has to run while the folder is still empty of tokenizers; the files written further down
  // serve the later checks.
  const auto missing = serve::resolve_model_artifacts_for_paths(tmp.path(), tmp.path() / "nope.json");
  ASSERT_FALSE(missing.has_value());
  // The whole chain is compared, so the message must end with the path and carry no further cause.
  EXPECT_EQ(missing.error().chain(), "tekken path does not exist: " + (tmp.path() / "nope.json").string());

  // An explicit tokenizer wins over the folder's own, and works without any folder.
  write_file(tmp.path() / "tekken.json", "{}");
  write_file(tmp.path() / "other.json", "{}");
  const auto given = serve::resolve_model_artifacts_for_paths(tmp.path(), tmp.path() / "other.json");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->tekken_path, tmp.path() / "other.json");
  const auto alone = serve::resolve_model_artifacts_for_paths(std::nullopt, tmp.path() / "other.json");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->tekken_path, tmp.path() / "other.json");
  // With the tokenizer found, the first issue moves on to the next in the order: tokenizer,
  // configuration, weights.
  EXPECT_EQ(alone->runtime_readiness_issue(), std::optional<std::string>("missing_model_config"));
}

// One folder layout and everything the record should say about it.
struct FolderCase {
  std::string label;
  // A plain function pointer, so the lambdas in the table can't capture anything and must build
  // the folder from the path they are handed.
  void (*make)(const fs::path& dir);
  std::string readiness;
  // The full result of setup_issues(), compared in order, so an extra or reordered issue fails the
  // case.
  Strings issues;
  // None means the engine can load the folder. This is separate from readiness: a folder with a
  // missing shard is "artifacts_ready" and still has a runtime issue.
  std::optional<std::string> runtime_issue;
  std::string weights_source;
  // None when there are no weights to point to. A path here doesn't promise that the folder can
  // run, since the cases with missing shards still name the index file.
  std::optional<std::string> weights_file;  // relative to the folder
};

TEST(ModelArtifacts, FolderLayouts) {
  const std::vector<FolderCase> cases = {
      // Complete, but the engine runs only the converted layout: not ready until converted.
      {"release layout complete",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         // params.json counts as a configuration, so missing_model_config is not reported, and it
         // agrees with the tensor names, so there is no mismatch either. What remains is the
         // conversion issue.
         write_file(d / "params.json", R"({"dim": 64})");
         write_safetensors(d / "consolidated.safetensors", {"tok_embeddings.weight", "layers.0.attention.wq.weight"});
       },
       "artifacts_incomplete",
       {std::string(serve::kNeedsConversionIssue)},
       std::string(serve::kNeedsConversionIssue),
       "consolidated",
       "consolidated.safetensors"},
      {"converted config over release weights",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         // config.json sets the expectation to converted_voxmlx, while "tok_embeddings.weight"
         // makes the actual hint original_mistral. A mismatch has a readiness value of its own,
         // distinct from artifacts_incomplete.
         write_file(d / "config.json", R"({"dim": 64})");
         write_safetensors(d / "consolidated.safetensors", {"tok_embeddings.weight", "layers.0.attention.wq.weight"});
       },
       "artifacts_mismatch",
       {"weight_format_mismatch: expected=converted_voxmlx, actual=original_mistral"},
       "weight_format_mismatch: expected=converted_voxmlx, actual=original_mistral",
       "consolidated",
       "consolidated.safetensors"},
      {"both configs: config.json is read",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         // If params.json were the one read, this folder would come out like the first case,
         // needing conversion. The mismatch proves that config.json took precedence.
         write_file(d / "params.json", R"({"dim": 64})");
         write_safetensors(d / "consolidated.safetensors", {"tok_embeddings.weight"});
       },
       "artifacts_mismatch",
       {"weight_format_mismatch: expected=converted_voxmlx, actual=original_mistral"},
       "weight_format_mismatch: expected=converted_voxmlx, actual=original_mistral",
       "consolidated",
       "consolidated.safetensors"},
      {"names of both layouts: no hint, no mismatch",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         // A mismatch needs an actual hint to compare with. These two names cancel each other out,
         // so the configuration goes unchallenged and the folder counts as ready.
         write_safetensors(d / "consolidated.safetensors", {"tok_embeddings.weight", "language_model.x"});
       },
       "artifacts_ready",
       {},
       std::nullopt,
       "consolidated",
       "consolidated.safetensors"},
      {"no tokenizer",
       [](const fs::path& d) {
         write_file(d / "config.json", R"({"dim": 64})");
         // The tokenizer is the only gap: "adapter.w" marks the weights as converted, which is
         // what config.json expects, so no second issue joins the list.
         write_safetensors(d / "consolidated.safetensors", {"adapter.w"});
       },
       "artifacts_incomplete",
       {"missing_tekken"},
       "missing_tekken",
       "consolidated",
       "consolidated.safetensors"},
      {"no weights",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
       },
       "artifacts_incomplete",
       {"missing_weights"},
       "missing_weights",
       "missing",
       std::nullopt},
      {"empty folder",
       [](const fs::path&) {},
       "artifacts_incomplete",
       {"missing_tekken", "missing_model_config", "missing_weights"},
       "missing_tekken",
       "missing",
       std::nullopt},
      {"index with two shards, second missing",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         // Three tensors share two files, and b.safetensors is listed twice but reported once.
         // With more than one shard, the path to load is the index itself rather than a shard.
         write_index(d / "model.safetensors.index.json", {{"adapter.w", "b.safetensors"},
                                                          {"decoder.layers.0.attention.wq", "a.safetensors"},
                                                          {"decoder.norm", "b.safetensors"}});
         // An empty file is enough for a shard to count as present, because these checks look for
         // the file and don't read a header from it. A consolidated file is different: its header
         // is read during resolution, and a file that is too short is an error.
         write_file(d / "a.safetensors", "");
       },
       "artifacts_ready",
       {"missing_weight_shard:b.safetensors"},
       "missing_weight_shard:b.safetensors",
       "sharded",
       "model.safetensors.index.json"},
      {"index with two shards, both missing: the first is named",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         // The index mentions b.safetensors first, under the tensor name that sorts first, yet
         // a.safetensors is reported. The shards are therefore checked in order of file name, and
         // the check stops at the first one missing.
         write_index(d / "model.safetensors.index.json", {{"x", "b.safetensors"}, {"y", "a.safetensors"}});
       },
       "artifacts_ready",
       {"missing_weight_shard:a.safetensors"},
       "missing_weight_shard:a.safetensors",
       "sharded",
       "model.safetensors.index.json"},
      {"index with one present shard",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         // An index that names a single shard which exists resolves to that shard's own path, so
         // the weights can be loaded like one plain file.
         write_index(d / "model.safetensors.index.json", {{"adapter.w", "only.safetensors"}});
         write_file(d / "only.safetensors", "");
       },
       "artifacts_ready",
       {},
       std::nullopt,
       "sharded",
       "only.safetensors"},
      {"index with one missing shard",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         // The shortcut to the single shard depends on the file being there. Without it, the path
         // falls back to the index and the issue names the shard.
         write_index(d / "model.safetensors.index.json", {{"adapter.w", "only.safetensors"}});
       },
       "artifacts_ready",
       {"missing_weight_shard:only.safetensors"},
       "missing_weight_shard:only.safetensors",
       "sharded",
       "model.safetensors.index.json"},
      {"index with an empty weight map",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         // An empty map is valid and resolves, unlike an index with no weight_map at all, which
         // ResolutionFailures expects to be an error. There is no shard to name, so the issue has
         // a code of its own.
         write_file(d / "model.safetensors.index.json", R"({"weight_map": {}})");
       },
       "artifacts_ready",
       {"missing_sharded_weight_files"},
       "missing_sharded_weight_files",
       "sharded",
       "model.safetensors.index.json"},
      {"consolidated and index: consolidated wins",
       [](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         write_safetensors(d / "consolidated.safetensors", {"adapter.w"});
         // The shard named here doesn't exist, and still no issue is reported: once a consolidated
         // file is present, missing shards don't matter.
         write_index(d / "model.safetensors.index.json", {{"adapter.w", "gone.safetensors"}});
       },
       "artifacts_ready",
       {},
       std::nullopt,
       "consolidated",
       "consolidated.safetensors"},
  };
  for (const auto& tc : cases) {
    // A fresh folder for each case, so files from one layout can't complete or spoil the next.
    TempDir tmp;
    const fs::path dir = tmp.path() / "model";
    fs::create_directories(dir);
    tc.make(dir);
    const auto a = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
    // A failed assertion leaves the test function, so the remaining layouts are not run. The
    // streamed message is evaluated only on failure, which is what makes calling error() here
    // valid.
    ASSERT_TRUE(a.has_value()) << tc.label << ": " << a.error().chain();
    EXPECT_EQ(a->inference_readiness(), tc.readiness) << tc.label;
    EXPECT_EQ(a->setup_issues(), tc.issues) << tc.label;
    EXPECT_EQ(a->runtime_readiness_issue(), tc.runtime_issue) << tc.label;
    // The sentence a server whose engine cannot run the folder refuses work with opens with the code.
    const auto unrunnable = a->unrunnable_issue();
    // The two methods must agree on whether there is an issue at all. The texts are compared only
    // when both are present, so a disagreement shows up as a failed expectation instead of a read
    // of an empty optional.
    EXPECT_EQ(unrunnable.has_value(), tc.runtime_issue.has_value()) << tc.label;
    if (unrunnable && tc.runtime_issue) {
      EXPECT_TRUE(unrunnable->starts_with(*tc.runtime_issue)) << *unrunnable;
    }
    EXPECT_EQ(a->weights_source(), tc.weights_source) << tc.label;
    // The table holds names relative to the folder because the temporary path is known only at run
    // time.
    const std::optional<fs::path> weights =
        tc.weights_file ? std::optional<fs::path>(dir / *tc.weights_file) : std::nullopt;
    EXPECT_EQ(a->runtime_weights_path(), weights) << tc.label;
  }
}

// What is missing and what to do, for the issues a user can mend by putting a file back.
TEST(ModelArtifacts, AnUnrunnableFolderSaysWhatIsMissingAndWhatToDo) {
  TempDir tmp;
  // The expected sentences quote this path, so it must be fixed before the table is built. That is
  // also why all the cases share one folder.
  const fs::path dir = tmp.path() / "m";
  fs::create_directories(dir);
  // The common tail starts with its own semicolon and space, as it is appended directly to the
  // part that names the gap.
  const std::string fix =
      "; download the model again with 'parly-serve model download' (or put the missing file in the folder), then "
      "restart parly-serve";
  const struct {
    void (*make)(const fs::path& dir);
    std::string issue;
  } cases[] = {
      {[](const fs::path& d) {
         write_file(d / "config.json", R"({"dim": 64})");
         write_safetensors(d / "consolidated.safetensors", {"adapter.w"});
       },
       "missing_tekken: the model folder " + dir.string() + " has no tekken.json (the tokenizer)" + fix},
      {[](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_safetensors(d / "consolidated.safetensors", {"adapter.w"});
       },
       "missing_model_config: the model folder " + dir.string() + " has no config.json (the model's configuration)" +
           fix},
      {[](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
       },
       "missing_weights: the model folder " + dir.string() + " has no consolidated.safetensors (the weights)" + fix},
      {[](const fs::path& d) {
         write_file(d / "tekken.json", "{}");
         write_file(d / "config.json", R"({"dim": 64})");
         write_index(d / "model.safetensors.index.json", {{"adapter.w", "only.safetensors"}});
       },
       "missing_weight_shard:only.safetensors: the model folder " + dir.string() + " is incomplete" + fix},
  };
  for (const auto& c : cases) {
    // Clears out the previous case's files, since a leftover tekken.json or config.json would hide
    // the gap the next case is about. fs::remove doesn't delete a directory that has contents, so
    // the layouts here must stay flat.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    c.make(dir);
    const auto a = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
    ASSERT_TRUE(a.has_value()) << a.error().chain();
    // The full sentence is compared here, whereas FolderLayouts checks only that it begins with
    // the issue code.
    EXPECT_EQ(a->unrunnable_issue(), c.issue);
  }
}

TEST(ModelArtifacts, RecordedCountsHintsAndSamples) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "tekken.json", "{}");
  write_file(dir / "params.json", R"({"dim": 64})");
  Strings names;
  // The names are handed over from w19 down to w00, so the ascending samples expected below can't
  // come from the order given. The two-digit padding matters: as text, "w10" would sort before
  // "w2".
  for (int i = 19; i >= 0; --i) names.push_back(fmt::format("layers.0.attention.w{:02}", i));
  write_safetensors(dir / "consolidated.safetensors", names);
  // Neither shard is written to the folder. The counts and file names expected below come from the
  // index alone.
  write_index(dir / "model.safetensors.index.json",
              {{"decoder.norm", "b.safetensors"}, {"adapter.w", "a.safetensors"}, {"decoder.out", "b.safetensors"}});

  const auto a = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error().chain();
  EXPECT_TRUE(a->params_exists);
  EXPECT_FALSE(a->config_exists);
  ASSERT_TRUE(a->config_summary.has_value());
  EXPECT_EQ(a->config_summary->source_file, "params.json");
  EXPECT_EQ(a->tekken_path, dir / "tekken.json");
  // The count covers all 20 tensors, while the sample keys stop at the first eight in sorted
  // order, w00 to w07.
  EXPECT_EQ(a->consolidated_tensors, 20u);
  EXPECT_EQ(a->consolidated_format_hint, WeightFormatHint::original_mistral);
  EXPECT_EQ(a->consolidated_sample_keys,
            (Strings{"layers.0.attention.w00", "layers.0.attention.w01", "layers.0.attention.w02",
                     "layers.0.attention.w03", "layers.0.attention.w04", "layers.0.attention.w05",
                     "layers.0.attention.w06", "layers.0.attention.w07"}));
  // The index is read and counted even though the consolidated file is what gets loaded.
  EXPECT_EQ(a->indexed_tensors, 3u);
  // Distinct files are counted, not entries: b.safetensors holds two of the three tensors and
  // counts once.
  EXPECT_EQ(a->sharded_weight_files, 2u);
  EXPECT_EQ(a->sharded_weight_filenames, (Strings{"a.safetensors", "b.safetensors"}));
  EXPECT_EQ(a->indexed_sample_keys, (Strings{"adapter.w", "decoder.norm", "decoder.out"}));
  EXPECT_EQ(a->indexed_format_hint, WeightFormatHint::converted_voxmlx);
  // The consolidated hint is the one shown; it agrees with params.json.
  EXPECT_EQ(a->actual_format_hint(), WeightFormatHint::original_mistral);
  EXPECT_FALSE(a->format_mismatch());
}

// The record is resolved once and then queried while the folder changes under it. Readiness keeps
// what was found at resolution, whereas the issue methods look at the disk again on each call
// here.
TEST(ModelArtifacts, FileSystemChecksFollowLaterChanges) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  serve_test::write_complete_model(dir);
  const auto a = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error().chain();
  // Without a clean start, the issues seen below could not be put down to the deletions.
  ASSERT_EQ(a->runtime_readiness_issue(), std::nullopt);

  fs::remove(dir / "tekken.json");
  EXPECT_EQ(a->inference_readiness(), "artifacts_ready");
  EXPECT_EQ(a->setup_issues(), (Strings{"missing_tekken"}));
  // The tokenizer is reported before the weights, so it has to be back in place or the next check
  // would see missing_tekken instead.
  serve_test::write_file(dir / "tekken.json", "{}");

  fs::remove(dir / "consolidated.safetensors");
  // The code differs from missing_weights, which is for a folder where resolution found no
  // weights. Here the record says there was a consolidated file, and it has since gone.
  EXPECT_EQ(a->runtime_readiness_issue(), std::optional<std::string>("missing_consolidated_weights"));
  // A directory where the file was is not a regular file either.
  fs::create_directories(dir / "consolidated.safetensors");
  EXPECT_EQ(a->runtime_readiness_issue(), std::optional<std::string>("missing_consolidated_weights"));
}

TEST(ModelArtifacts, SetupIssueOrderWithoutFolder) {
  // A record without a folder but with every flag set would report missing_model_dir last.
  ModelArtifacts a;
  // The tokenizer must be a real file, because its presence is checked on disk. The two flags set
  // below are plain fields and need nothing behind them.
  TempDir tmp;
  write_file(tmp.path() / "t.json", "{}");
  a.tekken_path = tmp.path() / "t.json";
  a.config_exists = true;
  a.consolidated_weights_exists = true;
  EXPECT_EQ(a.runtime_readiness_issue(), std::optional<std::string>("missing_model_dir"));
  EXPECT_EQ(a.setup_issues(), (Strings{"missing_model_dir"}));
  // The flag claims that consolidated weights exist, but without a folder there is nothing to
  // build a path from.
  EXPECT_EQ(a.runtime_weights_path(), std::nullopt);
}

// Files that are present but unusable make the resolution fail, where absent ones only lead to
// issues. The messages separate reading from parsing: bytes that aren't text, or a directory in
// the index's place, fail at reading, while broken JSON or a wrong shape fails at parsing.
TEST(ModelArtifacts, ResolutionFailures) {
  struct Case {
    std::string label;
    void (*make)(const fs::path& dir);
    std::string prefix;  // the message up to the path
    std::string file;    // the file the message names
  };
  // The index rows need no tokenizer, configuration or weights beside them, as the failure ends
  // resolution before any issues could be collected. The short consolidated file has five bytes,
  // fewer than the eight that hold a safetensors header length.
  const std::vector<Case> cases = {
      {"index without weight_map",
       [](const fs::path& d) { write_file(d / "model.safetensors.index.json", R"({"metadata": {}})"); },
       "failed parsing sharded safetensors index ", "model.safetensors.index.json"},
      {"index with a non-text shard",
       [](const fs::path& d) { write_file(d / "model.safetensors.index.json", R"({"weight_map": {"a": 1}})"); },
       "failed parsing sharded safetensors index ", "model.safetensors.index.json"},
      {"index that is not JSON",
       [](const fs::path& d) { write_file(d / "model.safetensors.index.json", "{\"weight_map\": "); },
       "failed parsing sharded safetensors index ", "model.safetensors.index.json"},
      {"index with a key given twice",
       [](const fs::path& d) {
         // JSON readers often keep the last of two equal keys. Here the repeated key is refused,
         // so a tensor can't silently be assigned to one of two shards.
         write_file(d / "model.safetensors.index.json", R"({"weight_map": {"a": "x", "a": "y"}})");
       },
       "failed parsing sharded safetensors index ", "model.safetensors.index.json"},
      {"index that is not text", [](const fs::path& d) { write_file(d / "model.safetensors.index.json", "\xff\xfe"); },
       "failed reading sharded safetensors index ", "model.safetensors.index.json"},
      {"index that is a directory",
       [](const fs::path& d) { fs::create_directories(d / "model.safetensors.index.json"); },
       "failed reading sharded safetensors index ", "model.safetensors.index.json"},
      {"malformed configuration", [](const fs::path& d) { write_file(d / "config.json", "{"); },
       "failed parsing model config ", "config.json"},
      {"short consolidated file", [](const fs::path& d) { write_file(d / "consolidated.safetensors", "12345"); },
       "failed reading safetensors header length ", "consolidated.safetensors"},
  };
  for (const auto& tc : cases) {
    TempDir tmp;
    tc.make(tmp.path());
    const auto a = serve::resolve_model_artifacts_for_paths(tmp.path(), std::nullopt);
    ASSERT_FALSE(a.has_value()) << tc.label;
    // The expected text ends with the colon and space after the path. A cause must therefore
    // follow, but its wording is left open, as it may come from the JSON parser or the system.
    const std::string expected = tc.prefix + (tmp.path() / tc.file).string() + ": ";
    EXPECT_TRUE(a.error().chain().starts_with(expected)) << tc.label << "\n" << a.error().chain();
  }
}

}  // namespace
