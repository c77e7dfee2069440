// The publisher's release layout converted by `parly-serve model convert`: a release-layout twin
// of the committed small trained model (made here by the tools' twin writer) converts back to
// exactly the committed model's tensors and configuration, and the converted model gives the same
// words as the committed one through the upload route and a live session. A BF16 twin (values
// rounded as the real release stores them) gives the same words too.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "../tests/session_support.h"
#include "../tests/test_support.h"
#include "engine_backend/model_weights.h"
#include "engine_backend/voxparly_backend.h"
#include "live_client.h"
#include "release_twin.h"
#include "serve/artifacts.h"
#include "serve/mod.h"
#include "serve/model/cache.h"
#include "serve/model_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using serve_test::ScopedEnv;

fs::path trained_dir() {
  return PARLY_TRAINED_MODEL_DIR;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every tensor of a weights file: element type, shape and bytes.
std::map<std::string, std::tuple<std::string, json, std::string>> tensors_of(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  const json header = json::parse(bytes.substr(8, n));
  std::map<std::string, std::tuple<std::string, json, std::string>> out;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    const auto begin = info["data_offsets"][0].get<std::size_t>();
    const auto end = info["data_offsets"][1].get<std::size_t>();
    out[name] = {info["dtype"].get<std::string>(), info["shape"], bytes.substr(8 + n + begin, end - begin)};
  }
  return out;
}

std::vector<std::int16_t> golden_pcm() {
  const std::string wav = read_bytes(trained_dir() / "check/golden.wav");
  // RIFF chunks after the 12-byte preamble: the samples are the "data" chunk's.
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) {
      std::vector<std::int16_t> pcm(size / 2);
      std::memcpy(pcm.data(), wav.data() + at + 8, pcm.size() * 2);
      return pcm;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

struct Heard {
  std::string uploaded;
  std::string live;
};

// The upload's text and a live session's final transcript of the golden recording.
Heard hear(const fs::path& model_dir) {
  serve::Cli cli;
  cli.port = 0;
  cli.model_dir = model_dir;
  std::ostringstream announce;
  auto server =
      serve::Server::start(cli, serve::ServeHooks{.voxparly = &serve::make_voxparly_backend, .out = &announce});
  EXPECT_TRUE(server.has_value()) << server.error().chain();
  if (!server) return {};
  serve_test::RunningServer running(std::move(*server));
  const auto pcm = golden_pcm();
  Heard out;
  out.uploaded = live_client::upload(running.port(), pcm);
  live_client::Live live(running.port());
  for (std::size_t at = 0; at < pcm.size(); at += 3200) {
    const std::vector<std::int16_t> piece(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                          pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + 3200)));
    live.send({{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(piece)}});
    live.send({{"type", "input_audio_buffer.commit"}});
  }
  live.send({{"type", "input_audio_buffer.commit"}, {"final", true}});
  for (;;) {
    const json event = live.read();
    EXPECT_NE(event.value("type", ""), "error") << event.dump();
    if (event.value("type", "") == "transcription.done") {
      out.live = event["transcript"].get<std::string>();
      break;
    }
  }
  return out;
}

class ReleaseConversion : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv no_cache_home{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv no_dir{"PARLY_MODEL_DIR", std::nullopt};
  ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  fs::path models = tmp.path() / ".cache/parly/models";

  json convert(const fs::path& release, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"parly-serve", "model", "--json", "convert", release.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream out, err;
    const serve::ServeHooks hooks{.voxparly = &serve::make_voxparly_backend,
                                  .out = nullptr,
                                  .prepare_mmap_weights = &serve::prepare_mmap_weights_with_engine};
    EXPECT_EQ(serve::main_entry(args, out, err, hooks), 0) << err.str();
    // Progress lines first, the result last.
    std::istringstream lines(out.str());
    std::string line, last_progress, result;
    std::size_t progress_lines = 0;
    for (std::string text = out.str(); std::getline(lines, line);) {
      if (line.starts_with("{\"progress\"")) {
        ++progress_lines;
        last_progress = line;
      } else {
        result += line + "\n";
      }
    }
    EXPECT_GE(progress_lines, 1u);
    const json last = json::parse(last_progress);
    EXPECT_EQ(last["progress"]["phase"], "convert");
    EXPECT_EQ(last["progress"]["file"], "consolidated.safetensors");
    EXPECT_EQ(last["progress"]["bytes"], last["progress"]["total"]);
    return json::parse(result);
  }
};

TEST_F(ReleaseConversion, TwinConvertsBackToTheCommittedModel) {
  const fs::path release = tmp.path() / "release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::F32).has_value());
  ASSERT_TRUE(fs::exists(release / "params.json"));
  EXPECT_FALSE(json::parse(read_bytes(release / "params.json")).contains("quantization"));

  const json reply = convert(release);
  EXPECT_EQ(reply["source"], "converted");
  EXPECT_EQ(reply["modelName"], "model-4bit");
  EXPECT_EQ(reply["activeModel"], "model-4bit");
  EXPECT_EQ(reply["inferenceReadiness"], "artifacts_ready");
  for (const auto& check : reply["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  const fs::path converted = models / "model-4bit";
  EXPECT_EQ(json::parse(read_bytes(converted / "config.json")), json::parse(read_bytes(trained_dir() / "config.json")))
      << "the delay comes back from tekken.json";
  EXPECT_EQ(read_bytes(converted / "tekken.json"), read_bytes(trained_dir() / "tekken.json"));
  const auto want = tensors_of(trained_dir() / "consolidated.safetensors");
  const auto got = tensors_of(converted / "consolidated.safetensors");
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, tensor] : want) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(std::get<0>(it->second), std::get<0>(tensor)) << name;
    EXPECT_EQ(std::get<1>(it->second), std::get<1>(tensor)) << name;
    EXPECT_TRUE(std::get<2>(it->second) == std::get<2>(tensor)) << name << ": values differ";
  }
  for (const auto& entry : fs::directory_iterator(models)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "work folder left: " << entry.path();
  }

  const Heard original = hear(trained_dir());
  ASSERT_FALSE(original.uploaded.empty());
  const Heard twin = hear(converted);
  EXPECT_EQ(twin.uploaded, original.uploaded);
  EXPECT_EQ(twin.live, original.live);
}

TEST_F(ReleaseConversion, Bf16TwinGivesTheSameWords) {
  const fs::path release = tmp.path() / "release-bf16";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
  const json reply = convert(release, {"--name", "twin-bf16-4bit", "--no-activate"});
  EXPECT_EQ(reply["modelName"], "twin-bf16-4bit");
  EXPECT_EQ(reply["activated"], false);
  const Heard original = hear(trained_dir());
  const Heard twin = hear(models / "twin-bf16-4bit");
  EXPECT_EQ(twin.uploaded, original.uploaded);
  EXPECT_EQ(twin.live, original.live);
}

TEST_F(ReleaseConversion, Mxfp8TwinRuns) {
  const fs::path release = tmp.path() / "release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::F32).has_value());
  const json reply = convert(release, {"--mxfp8"});
  EXPECT_EQ(reply["modelName"], "model-mxfp8");
  for (const auto& check : reply["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  const json config = json::parse(read_bytes(models / "model-mxfp8/config.json"));
  EXPECT_EQ(config["quantization"], (json{{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}}));
  const Heard original = hear(trained_dir());
  const Heard twin = hear(models / "model-mxfp8");
  EXPECT_EQ(twin.uploaded, original.uploaded) << "MXFP8 holds the 4-bit values closely enough for the same words";
}

// A release folder named at start (--model-dir, or PARLY_MODEL_DIR through the search) is converted
// once into the cache and the converted copy served; a later start finds that copy and converts
// nothing.
TEST_F(ReleaseConversion, StartConvertsAReleaseFolderOnce) {
  const fs::path release = tmp.path() / "voxtral-release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
  const auto artifacts = serve::resolve_model_artifacts_for_paths(release, std::nullopt);
  ASSERT_TRUE(artifacts.has_value());
  EXPECT_EQ(artifacts->inference_readiness(), "artifacts_incomplete") << "never ready before it is converted";

  const Heard original = hear(trained_dir());
  const Heard first = hear(release);
  EXPECT_EQ(first.uploaded, original.uploaded);
  const fs::path converted = models / "voxtral-release-4bit";
  ASSERT_TRUE(fs::exists(converted / "converted-from.json"));
  const auto written = fs::last_write_time(converted / "consolidated.safetensors");
  EXPECT_FALSE(serve::model::read_active_model_name().has_value()) << "the active model is left alone";

  ScopedEnv dir("PARLY_MODEL_DIR", release.string());
  std::optional<fs::path> found;
  ASSERT_TRUE(serve::complete_model_dir(found).has_value());
  EXPECT_EQ(found, release);
  const Heard again = hear(*found);
  EXPECT_EQ(again.uploaded, original.uploaded);
  EXPECT_EQ(fs::last_write_time(converted / "consolidated.safetensors"), written) << "converted only once";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"voxtral-release-4bit"});
}

}  // namespace
