// `parly-serve model download` against a loopback mirror serving a generated tiny model: the model
// is installed, activated and given its aligned weights copy, and a server started without a model
// folder then finds it through the active record and serves it.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/model_support.h"
#include "../tests/server_support.h"
#include "../tests/test_support.h"
#include "engine_backend/model_weights.h"
#include "engine_backend/voxparly_backend.h"
#include "live_client.h"
#include "serve/dispatch.h"
#include "serve/model/cache.h"
#include "serve/model_dir.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
using serve_test::ScopedEnv;

TEST(ModelDownloadEndToEnd, DownloadedModelIsServed) {
  // HOME points into the temporary folder and XDG_CACHE_HOME is unset, so the model cache falls
  // under tmp/.cache/parly/models. With PARLY_MODEL_DIR unset too, the lookup at the end has no
  // folder named for it and must rely on what the download recorded.
  serve_test::TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv no_dir("PARLY_MODEL_DIR", std::nullopt);
  ScopedEnv no_cache_home("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  model_test::MirrorServer mirror;
  ScopedEnv base("PARLY_MODEL_MIRROR_URL", mirror.base_url() + "/");

  const fs::path source = tmp.path() / "generated";
  ASSERT_TRUE(parly_tools::write_test_model(source, {}).has_value());
  // Packed once and kept: the manifest states the SHA-256 and size of exactly these bytes, and the
  // mirror then serves the same string, so the download can be checked against both.
  const std::string archive =
      model_test::zstd_bytes(model_test::tar_bytes(model_test::tar_entries_of(source, "model-4bit")));
  mirror.set("/manifest.json", {.body = model_test::manifest_of({model_test::manifest_entry(
                                    "model-4bit", "v1", "/v1/model-4bit.tar.zst", model_test::sha256_hex(archive),
                                    archive.size(), "model-4bit")})});
  mirror.set("/v1/model-4bit.tar.zst", {.body = archive});

  // The engine's weights hook is passed in because the reply is expected to name an aligned copy
  // in mmapWeightsPath.
  const serve::ServeHooks hooks{.voxparly = &serve::make_voxparly_backend,
                                .out = nullptr,
                                .prepare_mmap_weights = &serve::prepare_mmap_weights_with_engine};
  std::ostringstream out, err;
  ASSERT_EQ(serve::main_entry({"parly-serve", "model", "--json", "download"}, out, err, hooks), 0) << err.str();
  // All of standard output is parsed as one JSON document, so any other text printed there would
  // make the parse throw.
  const auto reply = nlohmann::json::parse(out.str());
  const fs::path installed = tmp.path() / ".cache/parly/models/model-4bit";
  EXPECT_EQ(reply["cacheDir"], installed.string());
  EXPECT_EQ(reply["activeModel"], "model-4bit");
  EXPECT_EQ(reply["inferenceReadiness"], "artifacts_ready");
  ASSERT_TRUE(reply["mmapWeightsPath"].is_string()) << out.str();
  EXPECT_TRUE(fs::is_regular_file(reply["mmapWeightsPath"].get<std::string>()));
  for (const auto& check : reply["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  EXPECT_EQ(serve::model::read_active_model_name(), "model-4bit");

  // Starts empty, so the folder compared below can only have come from complete_model_dir. The
  // server is then started on that result and not on the path the test worked out itself.
  std::optional<fs::path> model_dir;
  ASSERT_TRUE(serve::complete_model_dir(model_dir).has_value());
  EXPECT_EQ(model_dir, installed);
  const auto server = live_client::start_engine_server(model_dir);
  ASSERT_NE(server, nullptr);
  const auto status = nlohmann::json::parse(serve_test::http_get(server->port(), "/v1/status").body);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["backend"], "voxparly");
}

}  // namespace
