// The five named checks shown for a model folder after a download and by `model set`, the printed
// result of a download, and the preparation of the dtype-aligned weights copy a download ends with.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/artifacts.h"
#include "serve/error.h"

namespace serve::model {

struct ArtifactCheck {
  std::string name;
  bool ok = false;
  std::string detail;
  std::optional<std::string> suggested_fix;
};

// Always five, in the order tekken, model_config, weights, weight_format, quantization.
std::vector<ArtifactCheck> build_artifact_checks(const ModelArtifacts& artifacts);

// The refusal of a downloaded folder that lacks the minimum artifacts: with json, the reply naming
// the folder, its checks and issues (plus the download's id under id_key and its source) goes to
// out; the returned error names the readiness and the issues.
Error incomplete_download(const ModelArtifacts& artifacts, const std::filesystem::path& dir, const std::string& id_key,
                          const std::string& id, const std::string& source, bool json, std::ostream& out);

// The JSON array of checks (keys detail, name, ok, suggested_fix) shared by every JSON reply.
nlohmann::json artifact_checks_json(const std::vector<ArtifactCheck>& checks);
// "ok"/"fail", the name padded to 14, the detail; then "   fix: ..." after a failed check.
std::string artifact_check_text(const ArtifactCheck& check);

// Makes (or finds) the aligned copy of a weights file; lives in the engine, so the server core
// takes it as a function. Returns the file to map, or none when the engine maps nothing for it.
using MmapWeightsPreparer =
    std::function<std::expected<std::optional<std::filesystem::path>, Error>(const std::filesystem::path& weights)>;

// Only 4-bit affine and MXFP8 models of one weights file get an aligned copy; without a preparer
// nothing is prepared.
std::expected<std::optional<std::filesystem::path>, Error> prepare_mmap_weights_artifact_for_cache(
    const ModelArtifacts& artifacts, const MmapWeightsPreparer& preparer);

struct ModelDownloadResult {
  std::vector<ArtifactCheck> checks;
  std::string source;
  std::string model_id;
  std::filesystem::path model_dir;
  std::string model_name;
  ModelArtifacts artifacts;
  std::vector<std::string> warnings;
  std::optional<std::filesystem::path> mmap_weights_path;
  bool json = false;
  bool activated = false;
  bool download_skipped = false;
};

std::expected<void, Error> emit_download_result(ModelDownloadResult result, std::ostream& out);

// A path as a JSON string; fails with "path contains invalid UTF-8 characters".
std::expected<std::string, Error> json_path_text(const std::filesystem::path& path);

// Pretty JSON with two-space indentation and a final line feed, as every model reply prints it.
template <typename Json>
std::string pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace serve::model
