/*
 * Runs the model commands as child processes and checks the arguments that go out and the values
 * or errors that come back. Most tests put a shell script named `parly-serve` beside a pretended
 * application path; it writes its arguments to a file and then replies, fails or hangs. One
 * commands object serves a whole test while the script is rewritten between calls. The last test
 * links the real server program in its place.
 */
#include "parly_app/models/model_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so arguments() is empty when the script
// has never run.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bundle folder whose `parly-serve` is a script of the test's choosing.
class ModelCommandsTest : public ::testing::Test {
 protected:
  // Only the folder matters here: no file named Parly is created. The bundle also holds no
  // `parly-serve` until a test puts one there.
  void SetUp() override {
    bundle = home.root() / "bundle";
    fs::create_directories(bundle);
    AppPaths::setExecutablePathForTesting(bundle / "Parly");
  }
  // The path is static state, so it is reset to keep later tests from looking into this test's
  // folder.
  void TearDown() override { AppPaths::setExecutablePathForTesting({}); }

  // The script records its arguments, then runs `body`.
  void fakeServe(const std::string& body) {
    const fs::path script = bundle / "parly-serve";
    // The stream is a temporary and is closed at the end of this statement, so the script is
    // complete before it is run. In the script, `>` empties the arguments file first, which leaves
    // only the latest run in it, one argument to a line.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (home.root() / "args").string() << "\"\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // Prints `json` and exits 0.
  void replies(const std::string& json) { fakeServe("cat <<'PARLY_EOF'\n" + json + "\nPARLY_EOF"); }
  std::string arguments() { return readAll(home.root() / "args"); }

  parly_app_testing::TempHome home;
  fs::path bundle;
  SidecarModelCommands commands;
};

TEST_F(ModelCommandsTest, FailedCommandsCarryTheirStatusAndTrimmedStandardError) {
  // With nothing on standard error the failure has its status in the message and an empty list of
  // causes.
  fakeServe("exit 3");
  auto empty = commands.loadInventory();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "model command failed with status 3");
  EXPECT_TRUE(empty.error().causes().empty());

  // Standard output is ignored once the command fails. The two leading spaces and both line ends
  // are trimmed from the error text, which becomes the only cause.
  fakeServe("echo '{\"ignored\":true}'; printf '  error: no such model\\n\\n' >&2; exit 1");
  auto withMessage = commands.activateModel("x");
  ASSERT_FALSE(withMessage);
  EXPECT_EQ(withMessage.error().message(), "model command failed with status 1");
  EXPECT_EQ(withMessage.error().causes(), std::vector<std::string>{"error: no such model"});

  // The octal escapes are the bytes FF and FE, which never occur in UTF-8. The whole text is then
  // dropped, but the status is still reported.
  fakeServe("printf 'error: \\377\\376 bad\\n' >&2; exit 1");
  auto notUtf8 = commands.loadModelTierUIPolicy();
  ASSERT_FALSE(notUtf8);
  EXPECT_EQ(notUtf8.error().message(), "model command failed with status 1");
  EXPECT_TRUE(notUtf8.error().causes().empty());
}

TEST_F(ModelCommandsTest, AMissingProgramIsAMissingSidecar) {
  // No script was written, so the lookup itself fails and there is no exit status to report.
  auto r = commands.loadInventory();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "missing parly-serve sidecar");
  EXPECT_TRUE(ModelTierActivationError::isMissingSidecar(r.error()));
}

TEST_F(ModelCommandsTest, ArgumentsOfEachCommand) {
  // This policy reply also serves the downloads and the activation below, which succeed with it:
  // they do not insist on a reply of their own form.
  replies(R"({"qualityControlVisible":true,"reasons":["ram_32_gib_or_more"]})");
  ASSERT_TRUE(commands.loadModelTierUIPolicy());
  EXPECT_EQ(arguments(), "model\n--json\nui-policy\n");
  ASSERT_TRUE(commands.downloadModel(ModelTierID::balanced));
  // The tier is passed as a flag, --4bit for balanced and --mxfp8 for enhanced. Both downloads
  // carry --no-activate, since activation is the separate `set` command.
  EXPECT_EQ(arguments(), "model\n--json\ndownload\n--no-activate\n--4bit\n");
  ASSERT_TRUE(commands.downloadModel(ModelTierID::enhanced));
  EXPECT_EQ(arguments(), "model\n--json\ndownload\n--no-activate\n--mxfp8\n");
  ASSERT_TRUE(commands.activateModel("model-4bit"));
  EXPECT_EQ(arguments(), "model\n--json\nset\nmodel-4bit\n");
  // A plan has to decode to succeed, so the script needs a plan reply from here on.
  replies(R"({"targetActiveTier":"balanced","activationAllowed":true,"qualityControlVisible":false,"reasons":[]})");
  ASSERT_TRUE(commands.planModelTiers(ModelQualityPreference::automatic, true));
  // Automatic is spelled `auto` for the program. Recording adds a flag at the end when true and
  // nothing when false.
  EXPECT_EQ(arguments(), "model\n--json\nplan\n--setting\nauto\n--recording\n");
  ASSERT_TRUE(commands.planModelTiers(ModelQualityPreference::enhanced, false));
  EXPECT_EQ(arguments(), "model\n--json\nplan\n--setting\nenhanced\n");
  ASSERT_TRUE(commands.planModelTiers(ModelQualityPreference::balanced, false));
  EXPECT_EQ(arguments(), "model\n--json\nplan\n--setting\nbalanced\n");
}

TEST_F(ModelCommandsTest, PlanReplies) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::vector<ModelTierID>> order;  // none: the plan does not decode
  };
  using T = ModelTierID;
  // The order is the first tier, then the background tier, with absent or null ones left out and
  // repeats kept: balanced twice stays a list of two. Tier names must match exactly, so `Balanced`
  // is refused like `fast`, and the reasons are required, while an unknown key such as `extra` is
  // ignored.
  const Case cases[] = {
      {"null first tier",
       R"({"targetActiveTier":"balanced","firstDownloadTier":null,"backgroundDownloadTier":"enhanced",
           "activationAllowed":false,"qualityControlVisible":true,"reasons":["setting_auto"]})",
       std::vector<T>{T::enhanced}},
      {"no tiers at all",
       R"({"targetActiveTier":"enhanced","activationAllowed":true,"qualityControlVisible":true,"reasons":[]})",
       std::vector<T>{}},
      {"equal first and background",
       R"({"targetActiveTier":"balanced","firstDownloadTier":"balanced","backgroundDownloadTier":"balanced",
           "activationAllowed":true,"qualityControlVisible":false,"reasons":[]})",
       std::vector<T>{T::balanced, T::balanced}},
      {"both in order",
       R"({"targetActiveTier":"enhanced","firstDownloadTier":"balanced","backgroundDownloadTier":"enhanced",
           "activationAllowed":true,"qualityControlVisible":true,"reasons":["a","b"],"extra":1})",
       std::vector<T>{T::balanced, T::enhanced}},
      {"unknown target tier",
       R"({"targetActiveTier":"fast","activationAllowed":true,"qualityControlVisible":true,"reasons":[]})",
       std::nullopt},
      {"unknown download tier",
       R"({"targetActiveTier":"balanced","firstDownloadTier":"Balanced","activationAllowed":true,
           "qualityControlVisible":true,"reasons":[]})",
       std::nullopt},
      {"no reasons", R"({"targetActiveTier":"balanced","activationAllowed":true,"qualityControlVisible":true})",
       std::nullopt},
      {"two objects", R"({"targetActiveTier":"balanced"} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    replies(c.reply);
    auto plan = commands.planModelTiers(ModelQualityPreference::automatic, false);
    // For a reply that must not decode, an error is the whole expectation; there is no plan to
    // look into.
    if (!c.order) {
      EXPECT_FALSE(plan) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().chain();
    EXPECT_EQ(plan->downloadOrder(), *c.order) << c.name;
  }
}

TEST_F(ModelCommandsTest, InventoryReplies) {
  replies(R"({"cacheDir":"/c","models":[{"name":"m4","path":"/c/m4","tier":"balanced","active":true,
              "runtimeReady":true}],"q4FallbackAvailable":true,"q4FallbackModel":"m4","activeTier":"balanced"})");
  auto inv = commands.loadInventory();
  ASSERT_TRUE(inv) << inv.error().chain();
  // The reply has no activeModel key. The field stays empty even though m4 is marked active, so it
  // is not worked out from the list.
  EXPECT_FALSE(inv->activeModel);
  EXPECT_EQ(inv->activeTier, "balanced");
  EXPECT_EQ(inv->q4FallbackModel, "m4");
  ASSERT_EQ(inv->models.size(), 1u);
  EXPECT_EQ(inv->models[0], (ModelCacheSummary{"m4", "balanced", true, true}));

  // One model without runtimeReady refuses the whole inventory, and the error names the key that
  // was not there.
  replies(R"({"models":[{"name":"m4","tier":"balanced","active":true}],"q4FallbackAvailable":false})");
  auto noReady = commands.loadInventory();
  ASSERT_FALSE(noReady);
  EXPECT_NE(noReady.error().chain().find("runtimeReady"), std::string::npos) << noReady.error().chain();
}

TEST_F(ModelCommandsTest, AHangingCommandFailsAfterItsTimeLimit) {
  // The script ignores TERM and loops for ever, so asking it to stop is not enough to end it.
  fakeServe("trap '' TERM; while :; do sleep 0.05; done");
  SidecarModelCommands limited(std::chrono::milliseconds(150), std::chrono::milliseconds(100));
  auto r = limited.loadInventory();
  ASSERT_FALSE(r);
  // An exit status lies between 0 and 255, so -2 cannot be mistaken for one the program chose
  // itself.
  EXPECT_EQ(r.error().message(), "model command failed with status -2");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"command timed out"});
}

// The real server program with an empty model cache in a private home.
TEST_F(ModelCommandsTest, TheRealServerProgramListsPlansAndReportsItsPolicy) {
  // Do not call fakeServe() after this in the same test: its stream would follow the link and
  // overwrite the built program.
  fs::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
  auto inv = commands.loadInventory();
  ASSERT_TRUE(inv) << inv.error().chain();
  EXPECT_TRUE(inv->models.empty());
  EXPECT_FALSE(inv->activeModel);
  auto plan = commands.planModelTiers(ModelQualityPreference::automatic, false);
  ASSERT_TRUE(plan) << plan.error().chain();
  // With an empty cache there must be something to download, but which tier is left open.
  EXPECT_FALSE(plan->downloadOrder().empty());
  EXPECT_FALSE(plan->reasons.empty());
  // While recording, activation is refused even for a tier that was asked for by name.
  auto recording = commands.planModelTiers(ModelQualityPreference::enhanced, true);
  ASSERT_TRUE(recording) << recording.error().chain();
  EXPECT_FALSE(recording->activationAllowed);
  auto policy = commands.loadModelTierUIPolicy();
  ASSERT_TRUE(policy) << policy.error().chain();
  EXPECT_FALSE(policy->reasons.empty());
  auto missing = commands.activateModel("no-such-model");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "model command failed with status 1");
  // The program's own message comes through as the single cause, here checked only by its prefix.
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_TRUE(missing.error().causes()[0].starts_with("error: ")) << missing.error().causes()[0];
}

}  // namespace
}  // namespace parly::app
