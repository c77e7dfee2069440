// The default model folder search over a generated home folder: environment override, active
// cached model, built-in cache names and the hub cache, each tried in its turn.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/model_dir.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve_test::ScopedEnv;
using serve_test::TempDir;
using serve_test::write_complete_model;
using serve_test::write_file;

// A home folder of our own, with the search's variables pointing into it.
class ModelSearch : public ::testing::Test {
 protected:
  // The members below are built from this folder in the order they stand, so it has to come first.
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  ScopedEnv home_env{"HOME", home.string()};
  // Leaves the override without a value, so a search starts with the home folder unless a test
  // sets its own.
  ScopedEnv model_env{"PARLY_MODEL_DIR", std::nullopt};

  fs::path models() const { return home / ".cache/parly/models"; }
  // `root` is the cache folder relative to home, ".cache" or "Library/Caches". The result is the
  // repository folder; its revisions lie under "snapshots".
  fs::path hub(const std::string& root) const {
    return home / root / "huggingface/hub/models--mistralai--Voxtral-Mini-4B-Realtime-2602";
  }
  // Writes the record's text as given, so a test can add blanks and empty lines around the name or
  // leave it blank.
  void set_active(const std::string& text) { write_file(home / ".cache/parly/active-model.txt", text); }
};

// Finding nothing is an empty result for `resolve_start_model_dir`, and `complete_model_dir` turns
// it into an error that says what to run.
TEST_F(ModelSearch, NothingAnywhere) {
  fs::create_directories(home);
  EXPECT_EQ(serve::resolve_start_model_dir(), std::nullopt);
  std::optional<fs::path> dir;
  const auto filled = serve::complete_model_dir(dir);
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error().chain(), "No model found. Run 'parly-serve model download' first.");
}

// A complete built-in model is there as well, so the first block also shows that the override
// wins. In the second block the override is only blanks, counts as not set, and the search goes on
// to the built-in model.
TEST_F(ModelSearch, EnvironmentOverrideIsTrimmed) {
  const fs::path dir = tmp.path() / "custom";
  write_complete_model(dir);
  write_complete_model(models() / "model-4bit");
  {
    ScopedEnv env("PARLY_MODEL_DIR", "  " + dir.string() + " \n");
    EXPECT_EQ(serve::resolve_start_model_dir(), dir);
  }
  {
    ScopedEnv env("PARLY_MODEL_DIR", "   ");
    EXPECT_EQ(serve::resolve_start_model_dir(), models() / "model-4bit");
  }
}

TEST_F(ModelSearch, IncompleteOverrideFallsThroughToActiveModel) {
  const fs::path dir = tmp.path() / "custom";
  write_complete_model(dir);
  // One missing file makes the override no candidate. The search then moves on without an error,
  // to the active model whose name is trimmed out of "  mine \n\n".
  fs::remove(dir / "tekken.json");
  write_complete_model(models() / "mine");
  set_active("  mine \n\n");
  ScopedEnv env("PARLY_MODEL_DIR", dir.string());
  EXPECT_EQ(serve::resolve_start_model_dir(), models() / "mine");
}

TEST_F(ModelSearch, ActiveModelBeatsBuiltInNames) {
  write_complete_model(models() / "mine");
  write_complete_model(models() / "model-4bit");
  set_active("mine\n");
  EXPECT_EQ(serve::resolve_start_model_dir(), models() / "mine");
  set_active("\n");  // blank record: nothing configured
  EXPECT_EQ(serve::resolve_start_model_dir(), models() / "model-4bit");
}

// The lower-ranked name is found while it is alone, then loses as soon as model-4bit is complete
// too.
TEST_F(ModelSearch, BuiltInNamesInOrder) {
  write_complete_model(models() / "voxtral-realtime-4b");
  EXPECT_EQ(serve::resolve_start_model_dir(), models() / "voxtral-realtime-4b");
  write_complete_model(models() / "model-4bit");
  EXPECT_EQ(serve::resolve_start_model_dir(), models() / "model-4bit");
}

TEST_F(ModelSearch, MismatchedFolderIsNoCandidate) {
  write_complete_model(models() / "model-4bit", /*converted=*/true);
  // The config is that of a converted model, but these weights carry the release's tensor names.
  // The search rejects such a folder, whereas `model set` accepts a mismatch with a warning.
  serve_test::write_safetensors(models() / "model-4bit" / "consolidated.safetensors", serve_test::release_names());
  EXPECT_FALSE(serve::is_candidate_model_dir(models() / "model-4bit"));
  EXPECT_EQ(serve::resolve_start_model_dir(), std::nullopt);
}

// Unreadable JSON must not end the search: the folder is no candidate and the next built-in name
// is used.
TEST_F(ModelSearch, MalformedFolderIsSkippedSilently) {
  write_complete_model(models() / "model-4bit");
  write_file(models() / "model-4bit" / "config.json", "{ not json");
  write_complete_model(models() / "voxtral-realtime-4b");
  EXPECT_FALSE(serve::is_candidate_model_dir(models() / "model-4bit"));
  EXPECT_EQ(serve::resolve_start_model_dir(), models() / "voxtral-realtime-4b");
}

TEST_F(ModelSearch, CandidateMustBeADirectory) {
  write_file(tmp.path() / "file", "x");
  EXPECT_FALSE(serve::is_candidate_model_dir(tmp.path() / "file"));
  EXPECT_FALSE(serve::is_candidate_model_dir(tmp.path() / "missing"));
  write_complete_model(tmp.path() / "real");
  // A link to a complete folder counts as that folder, so models may be kept elsewhere and linked
  // in.
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  EXPECT_TRUE(serve::is_candidate_model_dir(tmp.path() / "link"));
}

TEST_F(ModelSearch, HubSnapshotsGreatestNameFirst) {
  const fs::path snapshots = hub(".cache") / "snapshots";
  write_complete_model(snapshots / "aaa");
  write_complete_model(snapshots / "bbb");
  // "zzz" would be the greatest name, but it is no folder and is passed over, which leaves "bbb".
  // Once that loses its tokenizer file, "aaa" is next.
  write_file(snapshots / "zzz", "a plain file named like a snapshot");
  EXPECT_EQ(serve::resolve_start_model_dir(), snapshots / "bbb");
  fs::remove(snapshots / "bbb" / "tekken.json");
  EXPECT_EQ(serve::resolve_start_model_dir(), snapshots / "aaa");
}

// The snapshot is complete too, so only the order of the search decides for the repository folder.
TEST_F(ModelSearch, HubRepositoryFolderItselfComesFirst) {
  write_complete_model(hub(".cache"));
  write_complete_model(hub(".cache") / "snapshots" / "zzz");
  EXPECT_EQ(serve::resolve_start_model_dir(), hub(".cache"));
}

// Each step adds a model that ranks above the one found before, so the answer must change each
// time: Library/Caches, then .cache, then the cache names.
TEST_F(ModelSearch, HubRootsInOrder) {
  write_complete_model(hub("Library/Caches") / "snapshots" / "rev");
  EXPECT_EQ(serve::resolve_start_model_dir(), hub("Library/Caches") / "snapshots" / "rev");
  write_complete_model(hub(".cache") / "snapshots" / "rev");
  EXPECT_EQ(serve::resolve_start_model_dir(), hub(".cache") / "snapshots" / "rev");
  // The cache names come before any hub folder.
  write_complete_model(models() / "model-4bit");
  EXPECT_EQ(serve::resolve_start_model_dir(), models() / "model-4bit");
}

// A folder that is already set is kept as it is, even if it does not exist and a cached model
// would do. Resolving it still succeeds and reports the lack through the readiness text. An
// explicit tokenizer path is treated more strictly: if it is missing, resolving fails.
TEST_F(ModelSearch, GivenFolderIsUsedWithoutCandidateTest) {
  serve::Cli cli;
  cli.model_dir = tmp.path() / "does-not-exist";
  write_complete_model(models() / "model-4bit");
  ASSERT_TRUE(serve::complete_model_dir(cli.model_dir).has_value());
  EXPECT_EQ(cli.model_dir, tmp.path() / "does-not-exist");
  const auto artifacts = serve::resolve_model_artifacts(cli);
  ASSERT_TRUE(artifacts.has_value());
  EXPECT_EQ(artifacts->inference_readiness(), "artifacts_incomplete");

  cli.tekken_path = tmp.path() / "missing-tekken.json";
  const auto refused = serve::resolve_model_artifacts(cli);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), "tekken path does not exist: " + (tmp.path() / "missing-tekken.json").string());
}

}  // namespace
