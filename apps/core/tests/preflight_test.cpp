/*
 * Checks the tests made before onboarding: where models are looked for, whether a folder holds a
 * usable model, whether its weights are aligned, and which setup steps remain. Each test builds
 * small files in a temporary home and sets environment variables, then calls the static Preflight
 * functions, which read that state afresh on each call. The folder checks feed the later ones:
 * roots give candidate folders, candidates decide the download step, and fixupSteps joins that
 * with the hotkey and permission state. Because of this, the order of file changes and checks
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "parly_app/onboarding/preflight.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/fake_permissions.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using platform::AccessibilityProblem;
using platform::MicrophoneAuthorization;

// Creates missing parent folders and replaces any earlier content. The default text "x" is a
// placeholder, so a weights file made this way exists but does not parse as safetensors.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Writes just enough for isCandidateModelDir to accept the folder. The weights are not valid
// safetensors, so they do not count as aligned until a test rewrites them or adds an aligned copy.
void makeModel(const fs::path& dir) {
  touch(dir / "tekken.json");
  touch(dir / "params.json");
  touch(dir / "consolidated.safetensors");
}

class PreflightTest : public ::testing::Test {
 protected:
  // Clears a value inherited from the developer's shell, which would otherwise add a candidate
  // folder to every test.
  void SetUp() override { home.set("PARLY_MODEL_DIR", std::nullopt); }
  fs::path cacheRoot() const { return home.home() / ".cache/parly/models"; }
  fs::path serverRoot() const { return home.home() / "Library/Caches/parly/models"; }

  parly_app_testing::TempHome home;
  platform::FakePermissions permissions;
};

// The precheck looks where the server keeps its models: the XDG cache, or an earlier
// ~/Library/Caches/parly while the XDG one does not exist.
TEST_F(PreflightTest, ModelRootsAreTheServersCacheFolder) {
  // With neither folder on disk, the XDG location is the answer, although it does not exist yet.
  EXPECT_EQ(Preflight::modelRoots(), (std::vector<fs::path>{cacheRoot()}));
  touch(serverRoot() / "old" / "tekken.json");
  EXPECT_EQ(Preflight::modelRoots(), (std::vector<fs::path>{serverRoot()}));
  // An empty XDG folder is enough to win over the older one, even though the older one still holds
  // a file.
  fs::create_directories(cacheRoot());
  EXPECT_EQ(Preflight::modelRoots(), (std::vector<fs::path>{cacheRoot()}));
  const fs::path elsewhere = home.root() / "elsewhere";
  // Only "parly" is created here, not "parly/models", and the older folder is still present. The
  // variable's root is returned all the same.
  fs::create_directories(elsewhere / "parly");
  home.set("XDG_CACHE_HOME", elsewhere.string());
  EXPECT_EQ(Preflight::modelRoots(), (std::vector<fs::path>{elsewhere / "parly/models"}));
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules require, so the default under the home
  // folder applies again.
  home.set("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(Preflight::modelRoots(), (std::vector<fs::path>{cacheRoot()}));
}

TEST_F(PreflightTest, CandidatesStartWithTheModelDirVariableUnlessBlank) {
  makeModel(cacheRoot() / "b");
  touch(cacheRoot() / ".hidden");
  home.set("PARLY_MODEL_DIR", " \n\t");
  // Listing does not judge the entries: the plain file ".hidden" appears beside the real model.
  // isCandidateModelDir does the filtering later.
  EXPECT_EQ(Preflight::candidateModelDirs(), (std::vector<fs::path>{cacheRoot() / ".hidden", cacheRoot() / "b"}));
  const fs::path empty = home.root() / "empty";
  fs::create_directories(empty);
  // The surrounding blank and newline are trimmed from the value, and the folder is put first
  // although it holds no model.
  home.set("PARLY_MODEL_DIR", " " + empty.string() + "\n");
  const auto dirs = Preflight::candidateModelDirs();
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], empty);
  EXPECT_TRUE(Preflight::anyCandidateModelDir());  // the cache's model still passes
  // Now only the empty folder from the variable is left. It is still listed but fails the content
  // check, so the download step is asked for.
  fs::remove_all(cacheRoot());
  EXPECT_FALSE(Preflight::anyCandidateModelDir());
  EXPECT_EQ(Preflight::fixupSteps(false, true, permissions), (std::vector{OnboardingStep::modelDownload}));
}

TEST_F(PreflightTest, CandidateFolders) {
  const fs::path dir = home.root() / "m";
  EXPECT_FALSE(Preflight::isCandidateModelDir(dir));
  touch(dir / "tekken.json");
  touch(dir / "config.json");
  // The tokenizer and the configuration are there, but a folder without weights is refused.
  EXPECT_FALSE(Preflight::isCandidateModelDir(dir));
  // A lone "model.safetensors" is not enough (as the checks are written; the server could run it).
  touch(dir / "model.safetensors");
  EXPECT_FALSE(Preflight::isCandidateModelDir(dir));
  touch(dir / "consolidated.safetensors");
  EXPECT_TRUE(Preflight::isCandidateModelDir(dir));
  touch(home.root() / "file");
  EXPECT_FALSE(Preflight::isCandidateModelDir(home.root() / "file"));
}

// The index alone satisfies the folder check, while the weights list holds only shards that exist
// on disk. The two answers can therefore differ for a half-downloaded model.
TEST_F(PreflightTest, AnIndexWithoutShardsIsACandidateWithoutWeights) {
  const fs::path dir = home.root() / "m";
  touch(dir / "tekken.json");
  touch(dir / "params.json");
  touch(dir / "model.safetensors.index.json", R"({"weight_map": {"a": "model-1.safetensors"}})");
  EXPECT_TRUE(Preflight::isCandidateModelDir(dir));
  EXPECT_TRUE(Preflight::runtimeWeightsCandidates(dir).empty());
  // An aligned copy whose original shard is missing does not count, since the copies are looked up
  // from the weights that were found.
  touch(dir / "model-1.aligned.safetensors");
  EXPECT_FALSE(Preflight::modelAlignedWeightsPresent({dir}));
}

TEST_F(PreflightTest, ShardsAreNamedOnceAndOnlySafetensorsCount) {
  const fs::path dir = home.root() / "m";
  touch(dir / "model-1.safetensors");
  touch(dir / "model-2.safetensors");
  touch(dir / "notes.bin");
  // Six entries give two shards: "b" repeats "a", "c" has the wrong extension although the file
  // exists, "d" is not a string, and "e" names an absent file.
  touch(dir / "index.json", R"({"weight_map": {"a": "model-1.safetensors", "b": "model-1.safetensors",
      "c": "notes.bin", "d": 7, "e": "missing.safetensors", "f": "model-2.safetensors"}})");
  auto shards = Preflight::safetensorsShardURLs(dir / "index.json", dir);
  // Sorted first so that the test does not depend on the order in which the shards are returned.
  std::sort(shards.begin(), shards.end());
  EXPECT_EQ(shards, (std::vector<fs::path>{dir / "model-1.safetensors", dir / "model-2.safetensors"}));
  // Text that does not parse, a top-level array, a weight_map of the wrong type and a missing
  // weight_map each give an empty list.
  for (const char* bad : {"not json", "[1]", R"({"weight_map": []})", "{}"}) {
    touch(dir / "bad.json", bad);
    EXPECT_TRUE(Preflight::safetensorsShardURLs(dir / "bad.json", dir).empty()) << bad;
  }
  EXPECT_TRUE(Preflight::safetensorsShardURLs(dir / "absent.json", dir).empty());
}

TEST_F(PreflightTest, AlignedCopiesBesideTheWeights) {
  const fs::path dir = home.root() / "m";
  makeModel(dir);
  EXPECT_FALSE(Preflight::modelAlignedWeightsPresent({dir}));
  touch(dir / "consolidated.aligned.safetensors");
  // One folder with aligned weights is enough, and the absent folder listed before it does not
  // stop the search.
  EXPECT_TRUE(Preflight::modelAlignedWeightsPresent({home.root() / "other", dir}));
}

// A safetensors file whose JSON header is padded with blanks to `headerLength` bytes.
void writeSafetensors(const fs::path& path, const std::string& json, std::size_t headerLength, std::size_t data) {
  std::string header = json;
  // resize would cut the JSON if headerLength were smaller than its length, so callers pass a
  // length at least as large as the text, unless they want a broken header.
  header.resize(headerLength, ' ');
  std::string bytes(8, '\0');
  // A safetensors file begins with the header length as eight little-endian bytes. For 4088
  // (0x0FF8) these are F8, 0F and six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((headerLength >> (8 * i)) & 0xff);
  bytes += header;
  bytes += std::string(data, '\0');
  touch(path, bytes);
}

// Alignment depends on the position in the file, which is 8 + headerLength + the tensor's offset,
// and on the element size. With 248 the data starts at 256, so "w" at 256 divides by 4 and "h" at
// 268 by 2. With 250, "w" lands on 258 and fails.
TEST_F(PreflightTest, WeightsAlreadyAlignedNeedNoCopy) {
  const fs::path dir = home.root() / "m";
  makeModel(dir);
  const auto weights = dir / "consolidated.safetensors";
  const std::string json =
      R"({"__metadata__": {"format": "mlx"}, "w": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},)"
      R"( "s": {"dtype": "U8", "shape": [3], "data_offsets": [8, 11]}, "h": {"dtype": "BF16", "shape": [1], "data_offsets": [12, 14]}})";
  struct Case {
    std::size_t headerLength;  // the data starts at 8 + this
    bool aligned;
  };
  for (const auto& c : std::vector<Case>{{248, true}, {250, false}, {4088, true}}) {
    writeSafetensors(weights, json, c.headerLength, 14);
    EXPECT_EQ(Preflight::weightsAlignedInPlace(weights), c.aligned) << c.headerLength;
    // No aligned copy lies beside the weights here, so this answer rests on the in-place check
    // alone.
    EXPECT_EQ(Preflight::modelAlignedWeightsPresent({dir}), c.aligned) << c.headerLength;
  }
  // A byte-sized tensor may start anywhere; an unknown type or a broken header is not aligned.
  writeSafetensors(weights, R"({"q": {"dtype": "U8", "shape": [3], "data_offsets": [0, 3]}})", 251, 3);
  EXPECT_TRUE(Preflight::weightsAlignedInPlace(weights));
  writeSafetensors(weights, R"({"q": {"dtype": "X9", "shape": [3], "data_offsets": [0, 3]}})", 248, 3);
  EXPECT_FALSE(Preflight::weightsAlignedInPlace(weights));
  // A header with metadata but no tensors does not count as aligned.
  writeSafetensors(weights, R"({"__metadata__": {}})", 248, 0);
  EXPECT_FALSE(Preflight::weightsAlignedInPlace(weights));
  // The outer closing brace is left out on purpose, so the header does not parse.
  writeSafetensors(weights, R"({"w": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]})", 248, 8);
  EXPECT_FALSE(Preflight::weightsAlignedInPlace(weights));
  // Five bytes are fewer than the eight of the length field.
  touch(weights, "short");
  EXPECT_FALSE(Preflight::weightsAlignedInPlace(weights));
  EXPECT_FALSE(Preflight::weightsAlignedInPlace(dir / "absent.safetensors"));
}

// Walks through the sources in turn: a missing insert entry gives false, a gesture is enough
// alone, a key code with modifiers is enough alone, and a key code without modifiers depends on
// the registry.
TEST_F(PreflightTest, DefaultHotkeyFromTheInsertEntryOrTheRegistry) {
  platform::ShortcutRegistry registry;
  registry.setShortcut("toggleTranscription", platform::RecordedShortcut{49, 0x100});
  EXPECT_FALSE(Preflight::hasDefaultHotkey(std::nullopt, registry));  // whatever the registry holds
  ShortcutBinding insert{
      "insert", {}, {}, HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control}};
  EXPECT_TRUE(Preflight::hasDefaultHotkey(insert, registry));
  insert.gesture.reset();
  insert.carbonKeyCode = 49;
  EXPECT_TRUE(Preflight::hasDefaultHotkey(insert, registry));  // no modifiers: the registry decides
  registry.reset({"toggleTranscription"});
  EXPECT_FALSE(Preflight::hasDefaultHotkey(insert, registry));
  insert.carbonModifiers = 0x100;
  EXPECT_TRUE(Preflight::hasDefaultHotkey(insert, registry));
}

TEST_F(PreflightTest, FixupSteps) {
  makeModel(cacheRoot() / "m");
  EXPECT_TRUE(Preflight::fixupSteps(false, true, permissions).empty());
  // The first flag asks for the download step even though a complete model is in the cache. The
  // second says whether a hotkey is set, and false adds the hotkey step.
  EXPECT_EQ(Preflight::fixupSteps(true, true, permissions), (std::vector{OnboardingStep::modelDownload}));
  EXPECT_EQ(Preflight::fixupSteps(false, false, permissions), (std::vector{OnboardingStep::hotkey}));

  // A returning user who has not been asked for the microphone yet.
  permissions.microphone = MicrophoneAuthorization::notDetermined;
  EXPECT_EQ(Preflight::fixupSteps(false, true, permissions), (std::vector{OnboardingStep::microphone}));
  permissions.microphone = MicrophoneAuthorization::authorized;

  // No X11 at all: nothing to grant, so no step; X11 without the accessibility bus: a step.
  permissions.trust.problem = AccessibilityProblem::noX11Desktop;
  EXPECT_TRUE(Preflight::fixupSteps(false, true, permissions).empty());
  permissions.trust.problem = AccessibilityProblem::noAccessibilityBus;
  EXPECT_EQ(Preflight::fixupSteps(false, true, permissions), (std::vector{OnboardingStep::accessibility}));

  // The accessibility problem set above still holds, so all four conditions apply at once and the
  // test fixes the order of the steps. A denied microphone asks for its step just as an
  // undetermined one does.
  permissions.microphone = MicrophoneAuthorization::denied;
  fs::remove_all(cacheRoot());
  EXPECT_EQ(Preflight::fixupSteps(false, false, permissions),
            (std::vector{OnboardingStep::hotkey, OnboardingStep::modelDownload, OnboardingStep::microphone,
                         OnboardingStep::accessibility}));
}

TEST(OnboardingStepTest, RawValues) {
  // The raw values must stay 0 to 6 in list order. Numbers outside that range, such as 7 and -1,
  // give no step.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rawValue(kAllOnboardingSteps[i]), i);
  EXPECT_EQ(onboardingStepFromRaw(4), OnboardingStep::accessibility);
  EXPECT_FALSE(onboardingStepFromRaw(7));
  EXPECT_FALSE(onboardingStepFromRaw(-1));
}

}  // namespace
}  // namespace parly::app
