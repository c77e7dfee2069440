// Mirror downloads against a loopback mirror serving archives built here: the good path, the
// cached shortcut, every way an archive or a manifest can be wrong, hostile archive entries and
// decompression bombs. A failed download must leave the installed model and the active record as
// they were.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_support.h"
#include "parly_testing/loopback_port.h"
#include "serve/model/cache.h"
#include "serve/model/mirror.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using model_test::manifest_entry;
using model_test::manifest_of;
using model_test::MirrorReply;
using model_test::TarEntry;
using serve::model::ModelCommandContext;
using serve_test::ScopedEnv;
using serve_test::TempDir;

// Drives a whole download over HTTP on the loopback interface: manifest, archive, checks,
// unpacking, installation and activation. The fixture points HOME and PARLY_MODEL_MIRROR_URL at
// its own folder and server, and hands the downloader its streams, disk figure and weight
// preparation through a context. A test publishes an archive with its manifest entry, calls
// download(), then looks at the files left behind, the captured output and the server's request
// counts. The tests at the end need no server and check the size figures, the base address and the
// selection value directly.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Returns the raw bytes, or an empty string when the file cannot be opened, so a marker that has
// vanished shows up as a mismatch with "old" or "new".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class MirrorDownload : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  model_test::MirrorServer mirror;
  // The address is known only once the server object exists, so mirror has to be declared before
  // base. The same holds for tmp and home.
  ScopedEnv base{"PARLY_MODEL_MIRROR_URL", mirror.base_url()};
  std::ostringstream out;
  std::ostringstream err;
  std::vector<fs::path> prepared;
  ModelCommandContext context;
  fs::path models = tmp.path() / ".cache/parly/models";

  void SetUp() override {
    context.out = &out;
    context.err = &err;
    // A fixed 100 GiB keeps the disk check independent of the machine running the tests. Tests
    // about disk space replace this function.
    context.available_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(100 * kGiB); };
    context.prepare_mmap_weights =
        [this](const fs::path& weights) -> std::expected<std::optional<fs::path>, serve::Error> {
      // Records the path and returns a neighbouring name without writing a file. Tests can then
      // tell whether preparation ran, how often and on which path.
      prepared.push_back(weights);
      return weights.parent_path() / "consolidated.aligned.safetensors";
    };
    context.http.connect_timeout_seconds = 5;
  }

  // A complete small model folder packed under `root`.
  std::string model_archive(const std::string& root, const std::string& marker = "new") {
    const fs::path src = tmp.path() / ("src-" + root + "-" + marker);
    serve_test::write_complete_model(src);
    // The marker is the only way to tell an installed "old" model from a downloaded "new" one,
    // since the other files come from the same helper.
    serve_test::write_file(src / "marker.txt", marker);
    auto archive = model_test::zstd_bytes(model_test::tar_bytes(model_test::tar_entries_of(src, root)));
    // Only the bytes are needed from here on, so the source folder does not stay in the temporary
    // home.
    fs::remove_all(src);
    return archive;
  }

  // Publishes `archive` as model-4bit v1 with the given manifest figures (the true ones by default).
  void publish(const std::string& archive, const std::string& root = "model-4bit",
               std::optional<std::string> sha = std::nullopt, std::optional<std::uint64_t> size = std::nullopt) {
    // The archive path is relative and gets joined to the base address. By default digest and size
    // come from the bytes passed in, so even a damaged archive matches its manifest and fails at a
    // later step, unless a test overrides one of the figures.
    mirror.set("/manifest.json",
               {.body = manifest_of({manifest_entry("model-4bit", "v1", "archives/model-4bit-v1.tar.zst",
                                                    sha.value_or(model_test::sha256_hex(archive)),
                                                    size.value_or(archive.size()), root)})});
    mirror.set("/archives/model-4bit-v1.tar.zst", {.body = archive});
  }

  std::expected<void, serve::Error> download(bool force = false, bool activate = true, bool json = false) {
    // The id and version are fixed to those that publish() uses. The defaults mean: use the cache
    // if possible, activate, and print text.
    return serve::model::download_model_from_mirror(force, "model-4bit", "v1", activate, json, context);
  }

  // An installed model-4bit with marker "old", recorded as active.
  void install_old_model() {
    serve_test::write_complete_model(models / "model-4bit");
    serve_test::write_file(models / "model-4bit" / "marker.txt", "old");
    // An ASSERT needs a function that returns void, as this one does. It leaves only this helper
    // on failure, not the calling test.
    ASSERT_TRUE(serve::model::write_active_model_name("model-4bit").has_value());
  }
};

TEST_F(MirrorDownload, InstallsActivatesPreparesAndCleansUp) {
  publish(model_archive("model-4bit"));
  auto done = download();
  ASSERT_TRUE(done.has_value()) << done.error().chain();

  const fs::path target = models / "model-4bit";
  EXPECT_EQ(read_file(target / "marker.txt"), "new");
  EXPECT_EQ(read_file(tmp.path() / ".cache/parly/active-model.txt"), "model-4bit\n");
  // The work folders sit beside the target under hidden names derived from the model's, and both
  // are gone after a success.
  EXPECT_FALSE(fs::exists(models / ".model-4bit.download"));
  EXPECT_FALSE(fs::exists(models / ".model-4bit.extract"));
  ASSERT_EQ(prepared.size(), 1u);
  // The weights are prepared at their final path, not in the extraction folder, so the model has
  // to be in place before this step runs.
  EXPECT_EQ(prepared[0], target / "consolidated.safetensors");

  const std::string text = out.str();
  // The result goes to standard output, while progress goes to the error stream, so a caller can
  // capture one without the other.
  EXPECT_TRUE(text.starts_with("download complete: " + target.string() + "\n")) << text;
  EXPECT_NE(text.find("ok mmap_weights   " + (target / "consolidated.aligned.safetensors").string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("set active model: model-4bit\nReady! Start with: parly-serve start\n"), std::string::npos);
  EXPECT_NE(err.str().find("downloading model-4bit v1 from " + mirror.base_url() + "/archives/model-4bit-v1.tar.zst\n"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("(100%)"), std::string::npos) << err.str();
}

TEST_F(MirrorDownload, JsonResultWithoutActivation) {
  publish(model_archive("model-4bit"));
  ASSERT_TRUE(download(false, false, true).has_value());
  // The whole of standard output has to parse, so a single stray line of text in JSON mode would
  // fail here.
  const auto reply = nlohmann::json::parse(out.str());
  // The member is sent as null and not left out: reply is const, and reading a key that a const
  // json object lacks is not allowed.
  EXPECT_EQ(reply["activeModel"], nullptr);
  EXPECT_EQ(reply["activated"], false);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["downloadSkipped"], false);
  EXPECT_EQ(reply["source"], "parly_model_mirror");
  EXPECT_EQ(reply["modelId"], "model-4bit");
  EXPECT_EQ(reply["modelName"], "model-4bit");
  EXPECT_EQ(reply["inferenceReadiness"], "artifacts_ready");
  EXPECT_EQ(reply["checks"].size(), 5u);
  EXPECT_FALSE(fs::exists(tmp.path() / ".cache/parly/active-model.txt"));
}

TEST_F(MirrorDownload, CachedModelSkipsTheArchiveUnlessForced) {
  install_old_model();
  // Another name is recorded first, so that activation through the cached path has a visible
  // effect.
  ASSERT_TRUE(serve::model::write_active_model_name("other").has_value());
  publish(model_archive("model-4bit"));
  // A disk too small for a download: the cached path never asks.
  context.available_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(1); };

  ASSERT_TRUE(download().has_value());
  // The request counts separate the two paths: a cached model costs one manifest request and no
  // archive request.
  EXPECT_EQ(mirror.count("/archives/model-4bit-v1.tar.zst"), 0u);
  EXPECT_EQ(mirror.count("/manifest.json"), 1u) << "the manifest is read even when cached";
  EXPECT_TRUE(out.str().starts_with("model already cached and verified: ")) << out.str();
  EXPECT_EQ(serve::model::read_active_model_name(), "model-4bit") << "activation still happens";
  EXPECT_EQ(read_file(models / "model-4bit" / "marker.txt"), "old");

  // A forced download does ask for free space, so the one-byte figure has to go before the next
  // call.
  context.available_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(100 * kGiB); };
  ASSERT_TRUE(download(true).has_value());
  // Counts add up over the test. The first download contributed none, so one means that only the
  // forced run fetched the archive.
  EXPECT_EQ(mirror.count("/archives/model-4bit-v1.tar.zst"), 1u);
  EXPECT_EQ(read_file(models / "model-4bit" / "marker.txt"), "new");
}

TEST_F(MirrorDownload, ChecksumAcceptsUpperCaseAndSurroundingBlanks) {
  const std::string archive = model_archive("model-4bit");
  std::string sha = model_test::sha256_hex(archive);
  // The lambda takes an unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::toupper(c); });
  // The source text is a backslash followed by n, which the JSON parser of the manifest turns into
  // a newline. The digest therefore arrives with a blank before it and a line end after it.
  publish(archive, "model-4bit", " " + sha + "\\n");
  auto done = download();
  EXPECT_TRUE(done.has_value()) << done.error().chain();
}

TEST_F(MirrorDownload, RedirectsAreFollowed) {
  const std::string archive = model_archive("model-4bit");
  publish(archive);
  // Replaces the archive reply that publish() set, so this has to come second. The body is now
  // only at the new address, and size and digest are checked against what arrives from there.
  mirror.set("/archives/model-4bit-v1.tar.zst", {.status = 302, .location = mirror.base_url() + "/cdn/blob"});
  mirror.set("/cdn/blob", {.body = archive});
  auto done = download();
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  EXPECT_EQ(mirror.count("/cdn/blob"), 1u);
}

// Each broken download, tried over an installed and active model that must survive it.
TEST_F(MirrorDownload, FailuresLeaveTheInstalledModelUntouched) {
  const std::string good = model_archive("model-4bit");
  // Each hostile archive opens with an ordinary root folder, so the entry that follows is what
  // gets it refused.
  const auto hostile = [&](std::vector<TarEntry> extra) {
    std::vector<TarEntry> entries{{.name = "model-4bit/", .type = '5', .mode = 0755}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return model_test::zstd_bytes(model_test::tar_bytes(entries));
  };
  // The absolute entry names this file directly. The link case would reach it too: the link points
  // at the temporary home, and the next entry writes outside.txt through it.
  const fs::path outside = tmp.path() / "outside.txt";
  // 64 MiB of zeros compress to a tiny archive, so size and digest pass and only the limit on the
  // unpacked size can stop it.
  const std::string zeros_64m(64u << 20, '\0');
  std::vector<TarEntry> many_files;
  // 24 files of 1 MiB each come to 24 MiB, which spreads the excess over many entries where the
  // zeros case has it in one.
  for (int i = 0; i < 24; ++i)
    many_files.push_back({.name = fmt::format("model-4bit/f{}", i), .data = std::string(1u << 20, 'z')});

  struct Case {
    std::string label;
    std::string archive;
    std::optional<std::uint64_t> size;  // manifest size when not the true one
    std::optional<std::string> sha;     // manifest digest when not the true one
    std::optional<MirrorReply> reply;   // archive reply when not a plain 200
    std::string message;                // expected in the error chain
  };
  std::string corrupt = good;
  // XOR with a non-zero value is certain to change the byte. The digest is worked out from the
  // changed bytes, so the checksum passes and the failure comes from unpacking.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  // The cases follow the order of the checks in part: size, digest, stream, entries, unpacked
  // size, then the HTTP reply. The size cases shift the manifest figure by one in each direction
  // and leave the archive intact. The interrupted case declares the full length but sends 100
  // bytes, so it fails as a broken transfer and not as a size mismatch.
  const std::vector<Case> cases = {
      {"one byte short", good, good.size() + 1, std::nullopt, std::nullopt,
       fmt::format("model archive size mismatch (expected {}, got {})", good.size() + 1, good.size())},
      {"longer than promised", good, good.size() - 1, std::nullopt, std::nullopt, "model archive size mismatch"},
      {"wrong digest", good, std::nullopt, std::string(64, '0'), std::nullopt,
       fmt::format("model archive checksum mismatch (expected {}, got {})", std::string(64, '0'),
                   model_test::sha256_hex(good))},
      {"corrupt stream", corrupt, std::nullopt, std::nullopt, std::nullopt, "failed extracting"},
      {"not zstd", "plain text, not an archive", std::nullopt, std::nullopt, std::nullopt, "failed extracting"},
      {"truncated stream", good.substr(0, good.size() / 2), std::nullopt, std::nullopt, std::nullopt,
       "failed extracting"},
      {"absolute path", hostile({{.name = outside.string(), .data = "x"}}), std::nullopt, std::nullopt, std::nullopt,
       "absolute path"},
      {"parent path", hostile({{.name = "model-4bit/../../../../outside.txt", .data = "x"}}), std::nullopt,
       std::nullopt, std::nullopt, "leads outside"},
      {"symbolic link",
       hostile({{.name = "model-4bit/link", .type = '2', .link = tmp.path().string()},
                {.name = "model-4bit/link/outside.txt", .data = "x"}}),
       std::nullopt, std::nullopt, std::nullopt, "symbolic link"},
      {"hard link", hostile({{.name = "model-4bit/hard", .type = '1', .link = outside.string()}}), std::nullopt,
       std::nullopt, std::nullopt, "hard link"},
      {"device", hostile({{.name = "model-4bit/dev", .type = '3'}}), std::nullopt, std::nullopt, std::nullopt,
       "not a regular file"},
      {"one huge file", hostile({{.name = "model-4bit/zeros", .data = zeros_64m}}), std::nullopt, std::nullopt,
       std::nullopt, "archive unpacks to more than"},
      {"many files", hostile(many_files), std::nullopt, std::nullopt, std::nullopt, "archive unpacks to more than"},
      {"not found", good, std::nullopt, std::nullopt, MirrorReply{.status = 404, .body = "gone"},
       "model archive download failed: HTTP 404 Not Found"},
      {"interrupted", good, std::nullopt, std::nullopt,
       MirrorReply{.body = good.substr(0, 100), .declared_length = good.size()},
       "failed downloading model archive from"},
  };
  install_old_model();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    publish(tc.archive, "model-4bit", tc.sha, tc.size);
    // Has to follow publish(), which would otherwise put the plain reply back over this one.
    if (tc.reply) mirror.set("/archives/model-4bit-v1.tar.zst", *tc.reply);
    // Forced, because the installed model would otherwise be taken from the cache and the archive
    // would never be requested.
    auto done = download(true);
    ASSERT_FALSE(done.has_value());
    // The chain is searched, not only the outermost message, because the cause can sit below a
    // more general error.
    EXPECT_NE(done.error().chain().find(tc.message), std::string::npos) << done.error().chain();
    EXPECT_EQ(read_file(models / "model-4bit" / "marker.txt"), "old");
    EXPECT_EQ(serve::model::read_active_model_name(), "model-4bit");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(tmp.path() / ".cache/parly/outside.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "Library/outside.txt"));
    // The stream is shared by the cases and not cleared between them, so output from an earlier
    // case would show up here too.
    EXPECT_EQ(out.str(), "") << "a failed download prints nothing on standard output";
  }
}

TEST_F(MirrorDownload, ArchiveWithoutTheNamedRootIsIncomplete) {
  // The manifest names model-4bit as the root while the archive holds other-root. Download and
  // unpacking succeed, and the readiness check then finds nothing under the promised name.
  publish(model_archive("other-root"));
  auto done = download(false, true, true);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(
      done.error().chain(),
      "downloaded model is incomplete (artifacts_incomplete): missing_tekken, missing_model_config, missing_weights");
  // In JSON mode this failure still prints a reply, with ok set to false, in addition to the
  // returned error.
  const auto reply = nlohmann::json::parse(out.str());
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["source"], "parly_model_mirror");
  EXPECT_EQ(reply["modelId"], "model-4bit");
  // The folder reported is the one in the extraction area, because the model is checked before it
  // is moved into place.
  EXPECT_EQ(reply["cacheDir"], (models / ".model-4bit.extract" / "model-4bit").string());
  EXPECT_FALSE(fs::exists(models / "model-4bit"));
  EXPECT_EQ(serve::model::read_active_model_name(), std::nullopt);
}

TEST_F(MirrorDownload, ManifestProblems) {
  struct Case {
    std::string label;
    MirrorReply reply;
    std::string message;
  };
  const std::string url = mirror.base_url() + "/manifest.json";
  // The first cases break the reply or its parsing, and the later ones parse but cannot be used. A
  // repeated key has to be refused on purpose, since nlohmann::json accepts it by default. Root
  // names that begin with a dot are refused, which also rules out the download's own work folder.
  // The message quotes the root unchanged, so two blanks follow the separating space. The
  // backslash is doubled once for C++ and once for JSON.
  const std::vector<Case> cases = {
      {"server error", {.status = 500, .body = "x"}, "model manifest fetch failed: HTTP 500 Internal Server Error"},
      {"not json", {.body = "{models"}, "failed parsing model manifest from " + url + ": "},
      {"duplicate key", {.body = R"({"models": [], "models": []})"}, "failed parsing model manifest from " + url},
      {"missing member", {.body = R"({"models": [{"id": "model-4bit"}]})"}, "missing field `version`"},
      {"negative size",
       {.body = R"({"models": [{"id": "model-4bit", "version": "v1", "archive_path": "a", "archive_sha256": "b",
                    "archive_size_bytes": -1, "archive_root": "r"}]})"},
       "archive_size_bytes"},
      {"version differs",
       {.body = manifest_of({manifest_entry("model-4bit", "v2", "a", "b", 1, "r")})},
       "model mirror missing model-4bit v1"},
      {"empty root",
       {.body = manifest_of({manifest_entry("model-4bit", "v1", "a", "b", 1, "  ")})},
       "model manifest has invalid archive root:   "},
      {"dot root",
       {.body = manifest_of({manifest_entry("model-4bit", "v1", "a", "b", 1, ".")})},
       "model manifest has invalid archive root: ."},
      {"dot dot root",
       {.body = manifest_of({manifest_entry("model-4bit", "v1", "a", "b", 1, "..")})},
       "model manifest has invalid archive root: .."},
      {"work folder root",
       {.body = manifest_of({manifest_entry("model-4bit", "v1", "a", "b", 1, ".model-4bit.download")})},
       "model manifest has invalid archive root: .model-4bit.download"},
      {"hidden root",
       {.body = manifest_of({manifest_entry("model-4bit", "v1", "a", "b", 1, ".hidden")})},
       "model manifest has invalid archive root: .hidden"},
      {"slash root",
       {.body = manifest_of({manifest_entry("model-4bit", "v1", "a", "b", 1, "x/y")})},
       "model manifest has invalid archive root: x/y"},
      {"backslash root",
       {.body = manifest_of({manifest_entry("model-4bit", "v1", "a", "b", 1, "x\\\\y")})},
       "model manifest has invalid archive root: x\\y"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Each round replaces the manifest of the one before. Nothing is installed in this test, so
    // the cache cannot hide a failure.
    mirror.set("/manifest.json", tc.reply);
    auto done = download();
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().chain().find(tc.message), std::string::npos) << done.error().chain();
  }
  // The entries point at archive path "a". No request for it shows that each bad manifest was
  // refused before the download began.
  EXPECT_EQ(mirror.count("/a"), 0u);
}

TEST_F(MirrorDownload, AFailedDownloadLeavesNoWorkFolders) {
  // A checksum that does not match, then an archive whose root the manifest does not name.
  const std::string archive = model_archive("model-4bit");
  // The size is right and the digest is not, so the failure comes after the whole archive has been
  // received.
  publish(archive, "model-4bit", std::string(64, '0'));
  ASSERT_FALSE(download().has_value());
  EXPECT_FALSE(fs::exists(models / ".model-4bit.download"));
  EXPECT_FALSE(fs::exists(models / ".model-4bit.extract"));
  // Here the checksum matches and the archive unpacks, so this failure comes one stage later, with
  // an extraction folder to clean up.
  publish(archive, "other-root");
  ASSERT_FALSE(download().has_value());
  EXPECT_FALSE(fs::exists(models / ".model-4bit.download"));
  EXPECT_FALSE(fs::exists(models / ".model-4bit.extract"));
  // The archive does hold a usable model-4bit folder, yet it must not be installed, because the
  // manifest names another root.
  EXPECT_FALSE(fs::exists(models / "model-4bit"));
}

TEST_F(MirrorDownload, UnreachableMirrorFailsEvenWhenCached) {
  install_old_model();
  // A reserved port has no server behind it, so the connection itself fails.
  const std::uint16_t closed_port = parly_testing::reserved_loopback_port();
  // Overrides the fixture's address for the rest of this test.
  ScopedEnv gone("PARLY_MODEL_MIRROR_URL", fmt::format("http://127.0.0.1:{}", closed_port));
  auto done = download();
  ASSERT_FALSE(done.has_value());
  // The manifest is fetched before the cache is consulted, so an installed model does not turn
  // this into a success.
  EXPECT_TRUE(done.error().chain().starts_with(
      fmt::format("failed fetching model manifest from http://127.0.0.1:{}/manifest.json: ", closed_port)))
      << done.error().chain();
}

TEST_F(MirrorDownload, NotEnoughDiskSpace) {
  const std::string archive = model_archive("model-4bit");
  // Only the manifest claims 1 GiB; the archive itself is small. The disk check has to work from
  // the promised size, since it runs before the archive is requested.
  publish(archive, "model-4bit", std::nullopt, kGiB);
  // 1 GiB needs 6 GiB free, and 5 GiB plus half of one is 5.50, just short of that.
  context.available_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(5 * kGiB + kGiB / 2); };
  auto done = download();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().chain(),
            fmt::format("insufficient disk space in {} (need ~6 GB, available ~5.50 GB)", models.string()));
  EXPECT_EQ(mirror.count("/archives/model-4bit-v1.tar.zst"), 0u);
}

TEST(MirrorFigures, RequiredFreeSpaceAndUnpackCap) {
  // The requirement is not one fixed multiple: 1 GiB asks for six times its size, 3 GiB for three
  // times.
  EXPECT_EQ(serve::model::mirror_required_free_bytes(kGiB), 6 * kGiB);
  EXPECT_EQ(serve::model::mirror_required_free_bytes(3 * kGiB), 9 * kGiB);
  // The largest input has to stay at the largest value. Wrapped arithmetic would give a small
  // figure, and an absurd manifest size would then pass the disk check. The cap on the next line
  // follows the same rule.
  EXPECT_EQ(serve::model::mirror_required_free_bytes(~std::uint64_t{0}), ~std::uint64_t{0});
  EXPECT_EQ(serve::model::mirror_unpacked_size_cap(~std::uint64_t{0}), ~std::uint64_t{0});
  // A promised size of zero still leaves some room to unpack, so the cap is never zero here.
  EXPECT_GT(serve::model::mirror_unpacked_size_cap(0), 0u);
}

TEST(MirrorBaseUrl, FromTheEnvironmentOrBuiltIn) {
  const std::string builtin = serve::model::default_model_mirror_url();
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  // Paths are appended with a slash of their own, so a base ending in one would give a double
  // slash.
  EXPECT_FALSE(builtin.ends_with("/"));
  struct Case {
    std::optional<std::string> value;
    std::string base;
  };
  // Blanks and trailing slashes are stripped first, and a value with nothing left counts as unset:
  // "/" becomes empty and gives the built-in address. Bytes that are not UTF-8 give the built-in
  // address too.
  const std::vector<Case> cases = {
      {std::nullopt, builtin},
      {"http://127.0.0.1:9/mirror///", "http://127.0.0.1:9/mirror"},
      {"  http://127.0.0.1:9 \n", "http://127.0.0.1:9"},
      {"/", builtin},
      {"   ", builtin},
      {"", builtin},
      {"\xff\xfe", builtin},
  };
  for (const auto& tc : cases) {
    // The scope is a single round, so each value is set on its own.
    ScopedEnv env("PARLY_MODEL_MIRROR_URL", tc.value);
    EXPECT_EQ(serve::model::model_mirror_base_url(), tc.base) << tc.value.value_or("<unset>");
  }
}

TEST(MirrorSelection, DefaultsAndRefusals) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> result;  // nullopt: refused
  };
  // Blanks are trimmed before the checks, so " .. " is refused like ".." and a blank value gives
  // the default. Only one or two dots are special as path parts; three make an ordinary name.
  const std::vector<Case> cases = {
      {std::nullopt, "model-4bit"},
      {"", "model-4bit"},
      {"  ", "model-4bit"},
      {" model-mxfp8 ", "model-mxfp8"},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {".", std::nullopt},
      {" .. ", std::nullopt},
      {"...", "..."},
  };
  for (const auto& tc : cases) {
    // The second argument is the default for a missing or blank value. The third is the label that
    // appears in the error message.
    auto got = serve::model::mirror_selection_value(tc.value, "model-4bit", "model id");
    if (tc.result) {
      ASSERT_TRUE(got.has_value()) << tc.value.value_or("<none>");
      EXPECT_EQ(*got, *tc.result);
    } else {
      ASSERT_FALSE(got.has_value()) << tc.value.value_or("<none>");
      // The single and double dot get this message as well, although they contain no separator.
      EXPECT_EQ(got.error().message(), "mirror model id must not contain path separators");
    }
  }
}

}  // namespace
