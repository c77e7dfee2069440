// Calibration identity (quantisation facts, tier, model and machine fingerprints) and the JSON
// forms of the calibration records that the status route carries.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/calibration/identity.h"
#include "serve/calibration/records.h"
#include "serve/calibration/status.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace serve::calibration;

// Fills in only the config summary. A summary whose fields are all empty is still different from
// no summary: the first yields the mode "none", the second "unknown".
serve::ModelArtifacts with_summary(std::optional<std::uint64_t> bits, std::optional<std::uint64_t> group,
                                   std::optional<std::string> mode) {
  serve::ModelArtifacts a;
  serve::ModelConfigSummary s;
  s.quantization_bits = bits;
  s.quantization_group_size = group;
  s.quantization_mode = std::move(mode);
  a.config_summary = s;
  return a;
}

TEST(QuantIdentity, ModeAndTier) {
  struct Case {
    const char* what;
    std::string model_id;
    serve::ModelArtifacts artifacts;
    std::optional<std::uint64_t> bits;
    std::string mode;
    std::string tier;
  };
  // A stated mode wins after trimming and lower-casing, so " Affine " becomes "affine". Without
  // one, bits plus a group size mean "affine", bits alone "unknown", and neither "none". The tier
  // follows the facts where they suffice: 8-bit mxfp8 is "enhanced" with group 32 but "unknown"
  // with group 64. When the mode is unknown the model id can decide, in any letter case, which is
  // why "x-int4" is "balanced" while "x" with the same facts is not.
  const std::vector<Case> cases = {
      {"no summary, id names mxfp8", "Voxtral-MXFP8", serve::ModelArtifacts{}, std::nullopt, "unknown", "enhanced"},
      {"no summary, id names q4", "model-Q4", serve::ModelArtifacts{}, std::nullopt, "unknown", "balanced"},
      {"no summary, plain id", "model", serve::ModelArtifacts{}, std::nullopt, "unknown", "unknown"},
      {"4 bits, group, no mode", "model", with_summary(4, 64, std::nullopt), 4, "affine", "balanced"},
      {"4 bits, no group, no mode", "x-int4", with_summary(4, std::nullopt, std::nullopt), 4, "unknown", "balanced"},
      {"4 bits, no group, no mode, plain id", "x", with_summary(4, std::nullopt, std::nullopt), 4, "unknown",
       "unknown"},
      {"8 bits, group 64, capital mode", "x", with_summary(8, 64, "MXFP8"), 8, "mxfp8", "unknown"},
      {"8 bits, group 32, mxfp8", "x", with_summary(8, 32, "mxfp8"), 8, "mxfp8", "enhanced"},
      {"spaced capital mode", "x", with_summary(4, 64, " Affine "), 4, "affine", "balanced"},
      {"blank mode, no bits", "x", with_summary(std::nullopt, std::nullopt, "  "), std::nullopt, "none", "unknown"},
      {"16 bits, no mode", "x", with_summary(16, std::nullopt, std::nullopt), 16, "unknown", "unknown"},
  };
  for (const auto& tc : cases) {
    const auto q = model_quant_identity(tc.model_id, tc.artifacts);
    EXPECT_EQ(q.quantization_bits, tc.bits) << tc.what;
    EXPECT_EQ(q.quantization_mode, tc.mode) << tc.what;
    EXPECT_EQ(q.model_tier, tc.tier) << tc.what;
  }
}

// Builds the fixed-width little-endian numbers that go into the expected hash input. The width
// matters as much as the value, since each extra zero byte would change the digest.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Rebuilds what a file adds to the model hash: its bare name, an 8-byte size, 8-byte modification
// seconds and 4-byte nanoseconds. The folder is left out, so moving a model does not change this
// part. The stat check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value.
std::string file_facts(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return path.filename().string() + le(static_cast<std::uint64_t>(info.st_size), 8) +
         le(static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8) +
         le(static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
}

TEST(ModelHash, FedInTheDocumentedOrder) {
  serve_test::TempDir tmp;
  const fs::path dir = tmp.path() / "m";
  serve_test::write_file(dir / "tekken.json", "{}");
  serve_test::write_file(dir / "config.json", R"({"quantization": {"bits": 4, "group_size": 64, "mode": "affine"}})");
  serve_test::write_safetensors(dir / "consolidated.safetensors", serve_test::converted_names());
  // Resolved once and reused for each identity below, while the files change on disk. The
  // differing hashes therefore show that file facts are read when the identity is built and not
  // when the artifacts are resolved.
  auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  ASSERT_TRUE(artifacts.has_value());
  const auto identity = LiveCalibrationIdentity::for_artifacts("voxparly", "model-4bit", *artifacts);
  // The parts are joined with no separator, so "4" and "64" enter the hash as "464". Order and
  // spelling are both part of the format: changing either gives each model a new hash. "balanced"
  // and "affine" are the tier and mode derived from the config written above.
  const std::string before_tokenizer = std::string("model-4bit") + "balanced" + "affine" + "4" + "64" + "consolidated" +
                                       "converted_voxmlx" + "converted_voxmlx" + "config.json" + "4" +
                                       file_facts(dir / "consolidated.safetensors");
  EXPECT_EQ(identity.model_hash, sha256_hex_bytes(before_tokenizer + file_facts(dir / "tekken.json")));
  EXPECT_EQ(identity.engine, "voxparly");
  EXPECT_EQ(identity.engine_build_id, "voxparly-calibration.2026.7");

  // A deleted tokenizer still contributes its name; touching the weights changes the hash.
  fs::remove(dir / "tekken.json");
  const auto without_tokenizer = LiveCalibrationIdentity::for_artifacts("voxparly", "model-4bit", *artifacts);
  // For a missing file only the name is hashed, with no zero size or time in place of the absent
  // facts.
  EXPECT_EQ(without_tokenizer.model_hash, sha256_hex_bytes(before_tokenizer + "tekken.json"));
  // Moves the modification time by five seconds and leaves size and content alone, so the time by
  // itself must change the hash. The comparison is with the hash taken after the tokenizer was
  // deleted, which leaves the weights as the sole difference.
  fs::last_write_time(dir / "consolidated.safetensors",
                      fs::last_write_time(dir / "consolidated.safetensors") + std::chrono::seconds(5));
  EXPECT_NE(LiveCalibrationIdentity::for_artifacts("voxparly", "model-4bit", *artifacts).model_hash,
            without_tokenizer.model_hash);
}

TEST(HardwareKey, PlatformAndProductName) {
  // The product name is trimmed before it is appended. A name that is absent, blank or not valid
  // UTF-8 (the byte 0xFF never occurs in UTF-8) leaves the platform alone, without a trailing
  // colon.
  EXPECT_EQ(hardware_key_text(std::nullopt), "linux-x86_64");
  EXPECT_EQ(hardware_key_text("  Precision 5570\n"), "linux-x86_64:Precision 5570");
  EXPECT_EQ(hardware_key_text(" \n"), "linux-x86_64");
  EXPECT_EQ(hardware_key_text("bad\xFF"), "linux-x86_64");

  serve_test::TempDir tmp;
  serve_test::write_file(tmp.path() / "product_name", "ThinkPad X1\n");
  // The key is the digest of that text, and a product file that cannot be found gives the same key
  // as a machine without a name.
  EXPECT_EQ(hardware_key(tmp.path() / "product_name"), sha256_hex_bytes("linux-x86_64:ThinkPad X1"));
  EXPECT_EQ(hardware_key(tmp.path() / "missing"), sha256_hex_bytes("linux-x86_64"));
}

TEST(Sha256, KnownDigest) {
  // Other tests compute their expected digests with this same function, so a fixed published
  // digest is needed to catch an error in the function itself.
  EXPECT_EQ(sha256_hex_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CalibrationRecords, StatusFormsKeepOrSortTheirMembers) {
  LiveCalibrationStatus idle;
  // Two forms of one record: the first keeps the order in which members were added, the second
  // sorts them by name. Both are compared as text because parsed JSON objects would compare equal
  // in either order.
  EXPECT_EQ(to_ordered_json(idle).dump(),
            R"({"state":"idle","startedUnixMs":null,"finishedUnixMs":null,"result":null,"error":null})");
  EXPECT_EQ(sorted_json(to_ordered_json(idle)).dump(),
            R"({"error":null,"finishedUnixMs":null,"result":null,"startedUnixMs":null,"state":"idle"})");

  LiveCalibrationResult result;
  result.mode = "mock";
  result.budgets = {{"fast", 0.12}, {"safe", 1.0}};
  // The transcript text is left unset, as in a redacted run. Its member must then be missing
  // altogether, whereas an unset live RTF is written as null.
  CalibrationMeasurement redacted;
  redacted.engine_ms = 12.5;
  result.measurements = {redacted};
  const auto ordered = to_ordered_json(result);
  std::vector<std::string> keys;
  // Iteration follows insertion order only while the value is an ordered JSON type. Going through
  // the plain type would sort the keys and break this comparison.
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "mode", "metadata", "fixture", "budgets", "selectedBudget", "paces",
                                            "measurements", "durationMs", "error"}));
  EXPECT_FALSE(ordered["measurements"][0].contains("transcriptText"));
  EXPECT_TRUE(ordered["measurements"][0]["liveRtf"].is_null());
  // A budget of 1.0 has to stay a floating-point number, since an integer would print as 1.
  EXPECT_EQ(ordered["budgets"].dump(), R"([{"label":"fast","liveRtf":0.12},{"label":"safe","liveRtf":1.0}])");
  EXPECT_TRUE(ordered["paces"].is_null());

  const auto sorted = sorted_json(ordered);
  EXPECT_TRUE(sorted.dump().starts_with(R"({"budgets":[{"label":"fast","liveRtf":0.12})")) << sorted.dump();
  // Sorting reaches nested objects too, so "engine" now leads the metadata.
  EXPECT_EQ(sorted["metadata"].begin().key(), "engine");
  EXPECT_EQ(sorted["metadata"]["schema"], 2);
}

TEST(CalibrationState, UpdatesAndPoisoning) {
  LiveCalibrationState state;
  EXPECT_EQ(state.status().state, "idle");
  // The callback edits the stored status in place, and the true result tells the caller that the
  // change was made.
  EXPECT_TRUE(state.update([](LiveCalibrationStatus& s) {
    s.state = "running";
    s.started_unix_ms = 5;
  }));
  EXPECT_EQ(state.status().state, "running");
  EXPECT_EQ(state.status().started_unix_ms, 5u);
  // An exception from the callback reaches the caller and also poisons the state, since the record
  // may have been left half changed. From then on update returns false.
  EXPECT_THROW(state.update([](LiveCalibrationStatus&) { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(state.poisoned());
  EXPECT_FALSE(state.update([](LiveCalibrationStatus& s) { s.state = "succeeded"; }));
  // Once poisoned, status() gives a substitute in place of the stored record: the start time of 5
  // set earlier is gone, and a finish time is filled in although no job finished.
  const auto substitute = state.status();
  EXPECT_EQ(substitute.state, "failed");
  EXPECT_EQ(substitute.error, "calibration status lock poisoned");
  EXPECT_FALSE(substitute.started_unix_ms.has_value());
  EXPECT_TRUE(substitute.finished_unix_ms.has_value());
}

}  // namespace
