// The process entry in-process: which command a word list reaches, the exit statuses, and what
// lands on standard output and standard error.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/error.h"
#include "serve/dispatch.h"
#include "serve/start.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using serve_test::ScopedEnv;
using serve_test::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A home folder without any model, so start never finds one by accident.
class Dispatch : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  ScopedEnv model_dir{"PARLY_MODEL_DIR", std::nullopt};
  ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};

  Outcome run(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/parly-serve");
    std::ostringstream out;
    std::ostringstream err;
    const int status = serve::main_entry(std::move(words), out, err);
    return {status, out.str(), err.str()};
  }
};

TEST_F(Dispatch, CommandLineRefusalsExitWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {"start", "start"},   // the second "start" is an unexpected word
      {"--json", "start"},  // "start" only counts right after the program path
      {"Start"},            // command words are lower case only
      {"Model", "list"},
      {"start", "model", "list"},  // "model" after a removed "start" reaches the start options
      {"model"},                   // the model tree needs a subcommand
      {"model", "--json"},
      {"model", "bogus"},
      {"calibrate-live", "--host", "x"},
      {"calibrate-live", "--redact-text", "False"},
      {"--port", "65536"},
  };
  for (const auto& words : cases) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 2) << words.front() << " " << words.back();
    EXPECT_TRUE(o.out.empty()) << words.front();
    EXPECT_FALSE(o.err.empty()) << words.front();
    EXPECT_FALSE(o.err.starts_with("error: No model")) << words.front();
  }
}

TEST_F(Dispatch, HelpAndVersionExitWith0) {
  struct Case {
    std::vector<std::string> words;
    std::string out_start;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "Local realtime ASR server for Parly\n"},
      {{"start", "--help"}, "Local realtime ASR server for Parly\n"},
      {{"--version"}, "parly-serve 0.1.85\n"},
      {{"start", "--version"}, "parly-serve 0.1.85\n"},
      {{"model", "--help"}, "Manage parly-serve model cache\n"},
      {{"model", "help", "set"}, "Set active cached model by name\n"},
      {{"calibrate-live", "--help"}, "Calibrate live realtime cadence\n"},
  };
  for (const auto& tc : cases) {
    const Outcome o = run(tc.words);
    EXPECT_EQ(o.status, 0) << tc.words.back();
    EXPECT_TRUE(o.out.starts_with(tc.out_start)) << o.out;
    EXPECT_TRUE(o.err.empty());
  }
  // The command word is gone before parsing: usage lines name the program alone.
  const Outcome model = run({"model", "--help"});
  EXPECT_NE(model.out.find("Usage: parly-serve model [OPTIONS] <COMMAND>"), std::string::npos);
}

TEST_F(Dispatch, ModelWithoutSubcommandShowsHelpOnStandardError) {
  const Outcome o = run({"model"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.out.empty());
  EXPECT_TRUE(o.err.starts_with("Manage parly-serve model cache\n"));
}

// A start without a usable model exits with the status of its own (5), so a supervisor can lead
// to the model without reading the words.
TEST_F(Dispatch, StartWithoutAnyModel) {
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"start"}, {"--port", "4999"}}) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.err, "error: No model found. Run 'parly-serve model download' first.\n");
    EXPECT_TRUE(o.out.empty());
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "run")) << "no pid file is taken before a model is found";
}

TEST_F(Dispatch, StartWithGivenFolderSkipsTheSearch) {
  // The folder does not exist: it goes to start-up unchanged, which gets as far as the backend
  // (this entry is called without the engine linked in).
  const Outcome o = run({"start", "--model-dir", (tmp.path() / "nowhere").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: voxparly backend is not available in this build\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "run")) << "no pid file is taken before the backend is built";

  const Outcome bad_tekken = run({"--model-dir", tmp.path().string(), "--tekken-path", "/nonexistent/tekken.json"});
  EXPECT_EQ(bad_tekken.status, 5);
  EXPECT_EQ(bad_tekken.err, "error: tekken path does not exist: /nonexistent/tekken.json\n");
}

TEST_F(Dispatch, CommandFailuresExitWith1) {
  // A model subcommand that fails prints the error line and nothing on standard output.
  const Outcome model = run({"model", "clear"});
  EXPECT_EQ(model.status, 1);
  EXPECT_EQ(model.out, "");
  EXPECT_EQ(model.err, "error: provide a model name or --all\n");
  // calibrate-live is built: its mock run needs no model.
  const Outcome calibrate = run({"calibrate-live", "--mock"});
  EXPECT_EQ(calibrate.status, 0);
  EXPECT_EQ(calibrate.out.rfind("live calibration ok=true mode=mock ", 0), 0u);
  EXPECT_EQ(calibrate.err, "");
}

TEST_F(Dispatch, ArgumentsMustBeText) {
  const Outcome o = run({"--model", "bad\xff"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "error: argument 2 is not valid UTF-8\n");
}

TEST(ErrorChain, ContextWrapsTheEarlierFailure) {
  const serve::Error inner("failed writing pid file /x", "Permission denied (os error 13)");
  EXPECT_EQ(inner.chain(), "failed writing pid file /x: Permission denied (os error 13)");
  const serve::Error outer = inner.context("start-up failed");
  EXPECT_EQ(outer.message(), "start-up failed");
  EXPECT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.chain(), "start-up failed: failed writing pid file /x: Permission denied (os error 13)");
  EXPECT_EQ(serve::Error("alone").chain(), "alone");
}

TEST(ApiKey, OptionThenEnvironmentAndUnusableKeysRefused) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> env;
    std::optional<std::string> key;  // the key in force
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"secret", std::nullopt, "secret"},
      {"with inner blank", std::nullopt, "with inner blank"},
      {std::nullopt, "from-env", "from-env"},
      {"cli", "env", "cli"},
      // Keys that would leave the server open, or that no client could ever send.
      {"", std::nullopt, std::nullopt, true},
      {"  \t", std::nullopt, std::nullopt, true},
      {std::nullopt, " ", std::nullopt, true},
      {"", "env", std::nullopt, true},
      // The shared key rule drops white space at both ends.
      {" spaced ", std::nullopt, "spaced"},
      {"trailing\n", std::nullopt, "trailing"},
      {std::nullopt, "\tfrom-env ", "from-env"},
      {"tab\tinside", std::nullopt, std::nullopt, true},
      {"cl\xC3\xA9", std::nullopt, std::nullopt, true},
  };
  for (const auto& tc : cases) {
    ScopedEnv env(serve::kApiKeyVariable, tc.env);
    const auto resolved = serve::resolve_api_key(tc.option);
    const std::string label = tc.option.value_or("<none>") + " / " + tc.env.value_or("<unset>");
    ASSERT_EQ(resolved.has_value(), !tc.refused) << label;
    if (resolved) {
      EXPECT_EQ(*resolved, tc.key) << label;
    } else {
      // The key itself is never part of the refusal.
      if (tc.option && !tc.option->empty()) {
        EXPECT_EQ(resolved.error().chain().find(*tc.option), std::string::npos);
      }
    }
  }
}

TEST(ApiKey, NeverEchoedOnFailure) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  ScopedEnv env(serve::kApiKeyVariable, "env-secret-123");
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      serve::main_entry({"parly-serve", "--api-key", "cli-secret-456", "--model-dir", tmp.path().string()}, out, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str().find("secret"), std::string::npos);
  EXPECT_EQ(err.str().find("secret"), std::string::npos);
}

}  // namespace
