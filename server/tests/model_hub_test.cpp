// The converter and the hub download in-process, against a small release written from the
// converter's own table and a loopback stand-in for the hub: the good path (file list, redirect,
// a transfer resumed with a range request after a cut, progress lines, release files removed or
// kept), every fault with its message and the cache left as it was, and the converter's refusals.
#include <sys/stat.h>

#include <functional>
#include <set>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub_support.h"
#include "model_command_support.h"
#include "model_support.h"
#include "serve/model/cache.h"
#include "serve/model/command.h"
#include "serve/model/convert.h"
#include "serve/model/hf.h"
#include "serve/model/progress.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using serve::ModelCli;
using serve::model_command::Convert;
using serve::model_command::Download;
using serve_test::ScopedEnv;
using serve_test::TempDir;
using serve_test::write_file;

// The repository a download asks for when none is given. The tests serve the small release under
// this name and build the expected addresses from it.
constexpr std::string_view kRepo = "mistralai/Voxtral-Mini-4B-Realtime-2602";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every name in the models folder, hidden work folders included.
std::vector<std::string> cache_entries(const fs::path& models) {
  std::vector<std::string> names;
  // With the error code, a missing models folder gives an empty list and does not throw.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(models, ec)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before tests compare them
  // with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

class ModelHub : public model_test::ModelCommandTest {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv no_cache_home{"XDG_CACHE_HOME", std::nullopt};
  // With no mirror set, a plain download goes to the hub; the first test checks this through the
  // reply's "huggingface" source.
  ScopedEnv no_mirror{"PARLY_MODEL_MIRROR_URL", std::nullopt};
  ScopedEnv no_token{"HF_TOKEN", std::nullopt};
  hub_test::FakeHub hub;
  // The slash at the end is deliberate: the request targets checked below start with a single
  // slash, so the client has to join the address without doubling it.
  ScopedEnv endpoint{"PARLY_HF_ENDPOINT", hub.endpoint() + "/"};
  fs::path models = tmp.path() / ".cache/parly/models";
  fs::path release = tmp.path() / "release";

  void SetUp() override {
    // Keeps the stalled transfer in the fault table short, since the client waits this long for
    // more bytes before it gives up.
    context.http.stall_timeout_seconds = 1;
    hub_test::write_small_release(release);
    hub.serve_release(std::string(kRepo), release);
  }

  // Empties both streams first, so `result` and `progress` see the output of the latest run alone.
  std::expected<void, serve::Error> run(serve::ModelCommand command, bool json = false) {
    out.str("");
    err.str("");
    return serve::model::run_model_command(ModelCli{.json = json, .command = std::move(command)}, context);
  }
  // The last line of a JSON reply is the result; the lines before are progress.
  json result() const {
    std::istringstream lines(out.str());
    std::string line, rest;
    while (std::getline(lines, line)) {
      // Progress objects are printed on one line and start with exactly this text. The result is
      // spread over several lines, the first being a bare brace, so the two cannot be confused and
      // the remaining lines are joined before parsing.
      if (!line.starts_with("{\"progress\"")) rest += line + "\n";
    }
    return json::parse(rest);
  }
  std::vector<json> progress() const {
    std::istringstream lines(out.str());
    std::vector<json> found;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("{\"progress\"")) found.push_back(json::parse(line));
    }
    return found;
  }
  // A model already cached and active, which every failure must leave as it was.
  void cache_a_model() {
    serve_test::write_complete_model(models / "model-4bit");
    // An extra file that no download or conversion would write. If the folder were replaced, even
    // by an equally good model, the marker would be gone.
    write_file(models / "model-4bit" / "marker", "old");
    ASSERT_TRUE(serve::model::write_active_model_name("model-4bit").has_value());
  }
  // Compares the full list of names, so a work or release folder left behind fails as well, then
  // the marker and the active record.
  void expect_cache_as_it_was() {
    EXPECT_EQ(cache_entries(models), std::vector<std::string>{"model-4bit"});
    EXPECT_EQ(read_file(models / "model-4bit" / "marker"), "old");
    EXPECT_EQ(serve::model::read_active_model_name(), "model-4bit");
  }
};

TEST_F(ModelHub, DownloadFetchesConvertsAndRemovesTheRelease) {
  // The weights' first answer breaks half way: the rest comes with a range request.
  const std::string& weights = hub.file("consolidated.safetensors");
  // Only the first request for the weights is cut, after half of the bytes, so the second can
  // finish the file.
  hub.set("/cdn/weights", {.body = weights, .cut_after = weights.size() / 2, .cut_requests = 1});

  ASSERT_TRUE(run(Download{}, true).has_value()) << err.str();
  const json reply = result();
  EXPECT_EQ(reply["source"], "huggingface");
  EXPECT_EQ(reply["modelId"], kRepo);
  EXPECT_EQ(reply["modelName"], "model-4bit");
  EXPECT_EQ(reply["activeModel"], "model-4bit");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(serve::model::read_active_model_name(), "model-4bit");
  const json config = json::parse(read_file(models / "model-4bit" / "config.json"));
  EXPECT_EQ(config["quantization"], (json{{"group_size", 64}, {"bits", 4}, {"mode", "affine"}}));
  // The delay is derived from the tokenizer file: 480 ms giving 6 tokens means 80 ms for each.
  EXPECT_EQ(config["default_num_delay_tokens"], 6) << "480 ms from tekken.json";
  EXPECT_EQ(cache_entries(models), std::vector<std::string>{"model-4bit"}) << "release and work folders removed";

  // The two routes, the redirect, and the range request after the cut.
  const auto requests = hub.requests();
  std::vector<std::string> targets;
  for (const auto& r : requests) targets.push_back(r.target);
  // The order is part of the check: the file list, the small files, then the weights. After the
  // cut the client asks the resolve address again and follows the redirect anew, so the last two
  // targets repeat the two before them.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         fmt::format("/api/models/{}/revision/main?blobs=true", kRepo),
                         fmt::format("/{}/resolve/main/params.json", kRepo),
                         fmt::format("/{}/resolve/main/tekken.json", kRepo),
                         fmt::format("/{}/resolve/main/consolidated.safetensors", kRepo),
                         "/cdn/weights",
                         fmt::format("/{}/resolve/main/consolidated.safetensors", kRepo),
                         "/cdn/weights",
                     }));
  // The range starts at the number of bytes already received and has no end. For a file of 1000
  // bytes cut at 500 it would read "bytes=500-".
  EXPECT_EQ(requests.back().headers.at("range"), fmt::format("bytes={}-", weights.size() / 2));
  EXPECT_NE(err.str().find("download of consolidated.safetensors broke at"), std::string::npos) << err.str();

  // Progress: one object per line, in the documented form, ending with the whole of each step.
  const auto lines = progress();
  ASSERT_FALSE(lines.empty());
  bool download_done = false, convert_done = false;
  for (const auto& line : lines) {
    const json& p = line["progress"];
    // Six entries together with the six names below mean that no other key is present.
    ASSERT_EQ(p.size(), 6u) << line.dump();
    for (const char* key : {"phase", "file", "bytes", "total", "bytes_per_second", "seconds_left"}) {
      EXPECT_TRUE(p.contains(key)) << key;
    }
    // Looks for a line that reports the full size of the weights, so a resumed transfer has to
    // count the bytes from before the cut as well.
    if (p["phase"] == "download" && p["file"] == "consolidated.safetensors" && p["bytes"] == weights.size()) {
      download_done = true;
    }
    if (p["phase"] == "convert" && p["bytes"] == p["total"]) convert_done = true;
  }
  EXPECT_TRUE(download_done);
  EXPECT_TRUE(convert_done);
  // Parsing loses the order of the keys, so it is checked on the raw text. The first line reports
  // 0 bytes, before anything has arrived.
  EXPECT_TRUE(out.str().starts_with(R"({"progress":{"phase":"download","file":"params.json","bytes":0,"total":)"))
      << "keys in the documented order: " << out.str().substr(0, 200);

  // Cached and ready: nothing is fetched; --no-activate leaves the record alone.
  const std::size_t asked = hub.requests().size();
  // A name different from the cached model, so that an unwanted activation would show.
  ASSERT_TRUE(serve::model::write_active_model_name("other").has_value());
  ASSERT_TRUE(run(Download{.no_activate = true}).has_value());
  EXPECT_EQ(hub.requests().size(), asked);
  EXPECT_TRUE(out.str().starts_with("model already cached and verified: ")) << out.str();
  EXPECT_EQ(serve::model::read_active_model_name(), "other");

  // Forced, keeping the release: fetched again, and the release stays in the cache.
  ASSERT_TRUE(run(Download{.force = true, .keep_release = true}).has_value()) << err.str();
  EXPECT_GT(hub.requests().size(), asked);
  EXPECT_EQ(cache_entries(models),
            (std::vector<std::string>{"mistralai--Voxtral-Mini-4B-Realtime-2602", "model-4bit"}));
  EXPECT_EQ(read_file(models / "mistralai--Voxtral-Mini-4B-Realtime-2602" / "consolidated.safetensors"), weights);
}

// The release is full precision, but --fp stores it as MXFP8 under its own name, and the user is
// told so on the error stream.
TEST_F(ModelHub, FullPrecisionConvertsToMxfp8AndSaysSo) {
  ASSERT_TRUE(run(Download{.fp = true}).has_value()) << err.str();
  EXPECT_NE(err.str().find("converted to MXFP8"), std::string::npos) << err.str();
  const json config = json::parse(read_file(models / "model-mxfp8" / "config.json"));
  EXPECT_EQ(config["quantization"]["mode"], "mxfp8");
  EXPECT_EQ(serve::model::read_active_model_name(), "model-mxfp8");

  // Another repository through the same client, named after it.
  hub.serve_release("org/other", release);
  // The default repository has short folder names of its own; any other gets its derived name with
  // a suffix, here "org--other-4bit".
  ASSERT_TRUE(run(Download{.model = "org/other", .no_activate = true}).has_value()) << err.str();
  EXPECT_TRUE(fs::exists(models / "org--other-4bit" / "config.json"));
}

TEST_F(ModelHub, TokenIsSentToTheHubOnly) {
  hub.require_token("secret");
  cache_a_model();
  // Force is needed, because the cached model would otherwise satisfy the download and no request
  // would be refused.
  auto refused = run(Download{.force = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(),
            fmt::format("file list fetch failed: HTTP 401 Unauthorized; {} needs a Hugging Face access token: set "
                        "HF_TOKEN (and accept the model's terms on its page)",
                        kRepo));
  expect_cache_as_it_was();

  ScopedEnv token("HF_TOKEN", "secret");
  // The redirect leads to another host name (the same port).
  hub.serve_release(std::string(kRepo), release, fmt::format("http://localhost:{}", hub.endpoint().substr(17)));
  // Requests made before the token was set carry no authorization, so the check starts after them.
  const std::size_t before = hub.requests().size();
  ASSERT_TRUE(run(Download{.force = true}).has_value()) << err.str();
  // Counts the requests that reached the storage address. Without the final check on it, the test
  // would pass even if no redirect had been followed.
  std::size_t storage = 0;
  const auto requests = hub.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    const auto auth = r.headers.find("authorization");
    if (r.target == "/cdn/weights") {
      ++storage;
      EXPECT_EQ(auth, r.headers.end()) << "the token never follows a redirect to another host";
    } else if (r.target.find("/resolve/") != std::string::npos || r.target.starts_with("/api/")) {
      ASSERT_NE(auth, r.headers.end()) << r.target;
      EXPECT_EQ(auth->second, "Bearer secret");
    }
  }
  EXPECT_GT(storage, 0u);
}

// Every fault is tried against a cache with an active model, and each run is forced so that the
// hub is really asked. The work must happen beside the cached model and replace it only at the
// end, or the checks after each case would fail.
TEST_F(ModelHub, FaultsLeaveTheCacheAsItWas) {
  const std::string weights = hub.file("consolidated.safetensors");
  const std::string listing = fmt::format("/api/models/{}/revision/main?blobs=true", kRepo);
  const json good_listing = json::parse(hub.body(listing));
  json wrong_sha = good_listing;
  for (auto& s : wrong_sha["siblings"]) {
    // Sixty-four hex digits have the right form for a SHA-256, so the list is accepted and the
    // fault only shows when the downloaded file is compared with it.
    if (s["rfilename"] == "consolidated.safetensors") s["lfs"]["sha256"] = std::string(64, 'a');
  }
  json no_weights = good_listing;
  no_weights["siblings"].erase(2);
  struct Case {
    std::string label;
    std::string target;
    hub_test::HubReply reply;
    std::string message;  // the start of the error's text
  };
  // Each case replaces one answer of the hub. The truncated body ends 100 bytes before the listed
  // size, and the stalled one sends 100 bytes and then nothing; as ranges are not honoured there,
  // a retry cannot get further and the message names 100.
  const std::vector<Case> cases = {
      {"wrong checksum",
       listing,
       {.body = wrong_sha.dump()},
       "checksum mismatch for consolidated.safetensors (expected aaaa"},
      {"truncated transfer",
       "/cdn/weights",
       {.body = weights.substr(0, weights.size() - 100)},
       fmt::format("download of consolidated.safetensors is truncated: {} of {} bytes", weights.size() - 100,
                   weights.size())},
      {"stall",
       "/cdn/weights",
       {.body = weights, .cut_after = 100, .stall = true, .honour_range = false},
       "download of consolidated.safetensors stopped at 100 of"},
      {"missing file",
       fmt::format("/{}/resolve/main/tekken.json", kRepo),
       {.status = 404},
       fmt::format("download of tekken.json failed: HTTP 404 Not Found; no repository or file {} on the hub", kRepo)},
      {"no weights listed",
       listing,
       {.body = no_weights.dump()},
       fmt::format("failed reading the file list of {}", kRepo)},
      {"a broken release", "/cdn/weights", {.body = std::string(weights.size(), 'x')}, ""},
  };
  cache_a_model();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Puts the good answers back first, then the case's fault goes on top. The other way round,
    // the fault would be overwritten.
    hub.serve_release(std::string(kRepo), release);
    hub_test::HubReply reply = tc.reply;
    if (tc.label == "a broken release") {
      // Size and checksum agree with the list, but the file is no safetensors file.
      json listed = good_listing;
      // The listed checksum is made to match the bad body, so the download itself passes and the
      // converter is the one to fail.
      for (auto& s : listed["siblings"]) {
        if (s["rfilename"] == "consolidated.safetensors") s["lfs"]["sha256"] = model_test::sha256_hex(reply.body);
      }
      hub.set(listing, {.body = listed.dump()});
    }
    hub.set(tc.target, reply);
    auto failed = run(Download{.force = true});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().chain().starts_with(tc.message)) << failed.error().chain();
    expect_cache_as_it_was();
  }

  // One MiB in place of the fixture's roomy disk. The setting stays in the context for later runs,
  // so this check comes after the table.
  context.available_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 20); };
  // The last case left bad weights on the hub. With a good release back in place, the lack of
  // space is the only possible cause.
  hub.serve_release(std::string(kRepo), release);
  auto no_disk = run(Download{.force = true});
  ASSERT_FALSE(no_disk.has_value());
  EXPECT_TRUE(no_disk.error().chain().starts_with(fmt::format("insufficient disk space in {}", models.string())))
      << no_disk.error().chain();
  expect_cache_as_it_was();
}

// Each case writes a folder with a single fault and converts it directly, without the hub. The
// model cached beforehand must be untouched after every refusal.
TEST_F(ModelHub, ConverterRefusalsNameTheCause) {
  cache_a_model();
  const auto d = hub_test::small_release_dims();
  const std::string conv0 = "mm_streams_embeddings.embedding_module.whisper_encoder.conv_layers.0.conv.weight";
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a converted folder", [](const fs::path& dir) { serve_test::write_complete_model(dir); },
       "is already a converted model folder (it has config.json); nothing to convert"},
      {"missing tensor",
       [](const fs::path& dir) { hub_test::write_small_release(dir, {.drop = "layers.0.attention.wk.weight"}); },
       "release weights miss tensor layers.0.attention.wk.weight"},
      {"unknown tensor", [](const fs::path& dir) { hub_test::write_small_release(dir, {.extra = "output.weight"}); },
       "release weights hold a tensor the converter does not know: output.weight"},
      {"wrong shape",
       [&](const fs::path& dir) {
         // The last two sizes are swapped. [64, 3, 16] and [64, 16, 3] both hold 3072 elements, so
         // a check on the number of bytes would not notice and the shape itself has to be
         // compared.
         hub_test::write_small_release(dir, {.reshaped = {{conv0, {d.enc_dim, 3, d.mel_bins}}}});
       },
       fmt::format("tensor {} has shape [64, 3, 16], params.json gives [64, 16, 3]", conv0)},
      {"other element type", [](const fs::path& dir) { hub_test::write_small_release(dir, {.dtype = "F16"}); },
       "has element type F16; only BF16 and F32 are converted"},
      {"truncated weights",
       [](const fs::path& dir) {
         hub_test::write_small_release(dir);
         const fs::path w = dir / "consolidated.safetensors";
         // A safetensors file has its header at the front. Cutting 10 bytes off the end leaves
         // that readable, while the tensor data it describes runs past the end of the file.
         fs::resize_file(w, fs::file_size(w) - 10);
       },
       "is truncated: tensor "},
      {"no params.json",
       [](const fs::path& dir) {
         hub_test::write_small_release(dir);
         fs::remove(dir / "params.json");
       },
       "has no params.json"},
      {"a width missing",
       [](const fs::path& dir) {
         hub_test::write_small_release(dir);
         auto params = json::parse(read_file(dir / "params.json"));
         // The file stays valid JSON and lacks just one width, so the message has to name the
         // field.
         params.erase("hidden_dim");
         write_file(dir / "params.json", params.dump());
       },
       "params.json has no valid `hidden_dim`"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // A new folder for each case, so files from one cannot complete or spoil the next.
    const fs::path dir = tmp.path() / fmt::format("case-{}", n++);
    tc.make(dir);
    auto refused = run(Convert{.release_dir = dir});
    ASSERT_FALSE(refused.has_value());
    // The text is searched for anywhere in the error, since the message may have other words in
    // front of it, such as the folder.
    EXPECT_NE(refused.error().chain().find(tc.message), std::string::npos) << refused.error().chain();
    expect_cache_as_it_was();
  }

  // The release is intact this time and only 4096 bytes are free, so the refusal can come from
  // nothing but the space check.
  context.available_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{4096}); };
  auto no_disk = run(Convert{.release_dir = release});
  ASSERT_FALSE(no_disk.has_value());
  EXPECT_TRUE(no_disk.error().chain().starts_with("insufficient disk space")) << no_disk.error().chain();
  expect_cache_as_it_was();
}

// Builds the table for the released model's widths, which the small release used elsewhere does
// not cover. The set drops duplicates, so an equal count means that each release name occurs once.
TEST(ReleaseTable, RealDimensionsGive711Tensors) {
  const auto table = serve::model::release_tensor_table(parly::common::kReleasedModelWidths);
  EXPECT_EQ(table.size(), 711u);
  std::set<std::string> names;
  for (const auto& t : table) names.insert(t.release_name);
  EXPECT_EQ(names.size(), 711u) << "no name twice";
}

// 100 bytes in 2 seconds is 50 a second, and the 300 bytes left then take 6 seconds. With no bytes
// and no time passed, the time left is 0 and not the result of a division by zero.
TEST(Progress, FiguresAndLine) {
  const auto f = serve::model::progress_figures(100, 400, 2.0);
  EXPECT_EQ(f.bytes_per_second, 50.0);
  EXPECT_EQ(f.seconds_left, 6.0);
  EXPECT_EQ(serve::model::progress_figures(0, 400, 0.0).seconds_left, 0.0);
  // Both rates are rounded to one decimal, 789.54 to 789.5 and 12.34 to 12.3. Comparing the dumped
  // text also fixes the order of the keys.
  EXPECT_EQ(serve::model::progress_json("download", "consolidated.safetensors",
                                        {.bytes = 123, .total = 456, .bytes_per_second = 789.54, .seconds_left = 12.34})
                .dump(),
            R"({"progress":{"phase":"download","file":"consolidated.safetensors","bytes":123,"total":456,)"
            R"("bytes_per_second":789.5,"seconds_left":12.3}})");
}

// For a file with an "lfs" entry the size in there counts, 30 and not the outer 1, and its
// checksum is turned to lower case. A file without that entry has no checksum.
TEST(HubListing, ReadsTheReleaseFiles) {
  const auto files = serve::model::parse_hub_listing(
      R"({"siblings": [{"rfilename": "params.json", "size": 10}, {"rfilename": "tekken.json", "size": 20},)"
      R"( {"rfilename": "consolidated.safetensors", "size": 1, "lfs": {"sha256": "ABC", "size": 30}}]})");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[2].size, 30u);
  EXPECT_EQ((*files)[2].sha256, "abc");
  EXPECT_FALSE((*files)[0].sha256.has_value());
  EXPECT_EQ(serve::model::parse_hub_listing(R"({"siblings": []})").error().message(),
            "the repository has no params.json");
  // A repository id is one name or two joined by a single slash. A leading dash is refused, as it
  // would read as an option, and so are "..", blanks and "?", which would change the path or start
  // a query in the request address.
  for (const auto& [repo, valid] : std::vector<std::pair<std::string, bool>>{{"org/name", true},
                                                                             {"name", true},
                                                                             {"a.b_c-d/e", true},
                                                                             {"../x", false},
                                                                             {"a/b/c", false},
                                                                             {"-x/y", false},
                                                                             {"a b/c", false},
                                                                             {"a/b?c", false},
                                                                             {"", false}}) {
    EXPECT_EQ(serve::model::valid_hf_repo_id(repo), valid) << repo;
  }
}

}  // namespace
