// `parly-serve model download` with no mirror, against a loopback stand-in for the Hugging Face hub
// serving a BF16 release-layout twin of the committed small trained model: the program downloads
// and converts it, and a server started afterwards (without a model folder) finds the converted
// model and transcribes the trained model's sentence as the committed model does. SIGTERM or SIGINT
// during a download ends the program by that signal with its work folders removed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/hub_support.h"
#include "../tests/server_support.h"
#include "../tests/test_support.h"
#include "engine_backend/voxparly_backend.h"
#include "engine_test_support.h"
#include "live_client.h"
#include "release_twin.h"
#include "serve/dispatch.h"
#include "serve/model/cache.h"
#include "serve/model_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using serve_test::ScopedEnv;

// The work folder path in SignalsRemoveTheWorkFolders spells this name out again with its slash as
// "--", so the two must change together.
constexpr const char* kRepo = "mistralai/Voxtral-Mini-4B-Realtime-2602";

fs::path trained_dir() {
  return PARLY_TRAINED_MODEL_DIR;
}

using engine_test::read_bytes;

using engine_test::golden_pcm;

// Runs a server inside the test process for a single upload of the golden recording; the server
// ends on return, so two calls never overlap. A server that does not start gives an empty string.
std::string upload_text(const std::optional<fs::path>& model_dir) {
  const auto server = live_client::start_engine_server(model_dir);
  if (!server) return {};
  return live_client::upload(server->port(), golden_pcm());
}

// The program with these arguments, its standard output and error into files.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // execv takes an array of mutable char pointers ended by a null. The pointers borrow from
    // `args`, which the child keeps in its own copy of memory until the program is replaced.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PARLY_SERVE_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(PARLY_SERVE_BIN, argv.data());
    ::_exit(127);
  }
  return pid;
}

// Gives the raw wait status, to be taken apart with the W* macros: a failed execv shows as a
// normal exit with code 127, a death by signal as WIFSIGNALED.
int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Members are built in declaration order, and some initialisers read earlier ones: `home` and
// `runtime` need `tmp`, `endpoint` needs `hub`. The environment is thus set before a test spawns
// the program, which inherits it through execv.
class HubDownload : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv no_cache_home{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv no_dir{"PARLY_MODEL_DIR", std::nullopt};
  ScopedEnv no_mirror{"PARLY_MODEL_MIRROR_URL", std::nullopt};
  ScopedEnv no_token{"HF_TOKEN", std::nullopt};
  ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  hub_test::FakeHub hub;
  ScopedEnv endpoint{"PARLY_HF_ENDPOINT", hub.endpoint()};
  // With XDG_CACHE_HOME unset, the program's cache falls under the temporary HOME, so this path
  // must follow `home`.
  fs::path models = tmp.path() / ".cache/parly/models";
  fs::path release = tmp.path() / "release";

  void SetUp() override {
    ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
    hub.serve_release(kRepo, release);
  }
};

TEST_F(HubDownload, DownloadThenStartTranscribes) {
  const pid_t pid = spawn({"model", "--json", "download"}, tmp.path() / "out", tmp.path() / "err");
  const int status = wait_status(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_bytes(tmp.path() / "err");
  const std::string out = read_bytes(tmp.path() / "out");
  // The reply is the first object whose opening brace stands alone on a line, after the one-line
  // progress objects. The + 1 steps over the newline before it; if nothing is found, npos + 1
  // wraps to 0 and the whole output is parsed.
  const std::string last = out.substr(out.find("\n{\n") + 1);
  const json reply = json::parse(last);
  EXPECT_EQ(reply["source"], "huggingface");
  EXPECT_EQ(reply["activeModel"], "model-4bit");
  ASSERT_TRUE(reply["mmapWeightsPath"].is_string()) << last;
  for (const auto& check : reply["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  EXPECT_TRUE(out.starts_with(R"({"progress":{"phase":"download","file":"params.json",)")) << out.substr(0, 300);

  // Left empty so that the folder has to be found from what the download left in the cache.
  std::optional<fs::path> model_dir;
  ASSERT_TRUE(serve::complete_model_dir(model_dir).has_value());
  EXPECT_EQ(model_dir, models / "model-4bit");
  const std::string heard = upload_text(model_dir);
  // Without this check, two servers that failed to start would compare equal below, both as empty
  // strings.
  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(heard, upload_text(trained_dir())) << "the converted release hears what the committed model hears";
}

TEST_F(HubDownload, SignalsRemoveTheWorkFolders) {
  const std::string& weights = hub.file("consolidated.safetensors");
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // The transfer stalls after 4096 bytes, so the signal arrives in the middle of the download,
    // not after it.
    hub.set("/cdn/weights", {.body = weights, .cut_after = 4096, .stall = true});
    const pid_t pid = spawn({"model", "download"}, tmp.path() / "out", tmp.path() / "err");
    // Until the first bytes of the weights are on disk (the transfer then stalls), bounded.
    const fs::path partial =
        models / ".model-4bit.download" / "mistralai--Voxtral-Mini-4B-Realtime-2602" / "consolidated.safetensors";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!(fs::exists(partial, ec) && fs::file_size(partial, ec) >= 4096) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(partial, ec)) << read_bytes(tmp.path() / "err");
    ::kill(pid, signal);
    const int status = wait_status(pid);
    // An ordinary exit fails here, even one with a code such as 143: the program has to clean up
    // and still die of the signal itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << read_bytes(tmp.path() / "err");
    std::vector<std::string> left;
    // The iterator also lists dot names, so a leftover ".model-4bit.download" would show. It
    // throws if `models` itself is gone: only the contents are expected to be removed.
    for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "work folders removed";
    EXPECT_FALSE(serve::model::read_active_model_name().has_value());
  }
}

}  // namespace
