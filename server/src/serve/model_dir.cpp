// The default model folder search. Every problem on the way (unset variables, missing or
// unreadable folders, artifacts that fail to resolve) only skips a place; nothing is reported.
#include "serve/model_dir.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "serve/env.h"
#include "serve/model/cache.h"
#include "serve/paths.h"

namespace serve {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultRepoFolder = "models--mistralai--Voxtral-Mini-4B-Realtime-2602";

bool status_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

bool directory_now(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Snapshot folders of one hub repository, greatest name first.
std::vector<fs::path> snapshot_dirs(const fs::path& snapshots) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = snapshots / it->path().filename();
    if (directory_now(entry)) found.push_back(entry);
  }
  std::ranges::sort(found);
  std::ranges::reverse(found);
  return found;
}

std::optional<fs::path> search_hub_root(const fs::path& root) {
  const fs::path repo = root / kDefaultRepoFolder;
  if (!status_readable(repo)) return std::nullopt;
  if (is_candidate_model_dir(repo)) return repo;
  const fs::path snapshots = repo / "snapshots";
  if (!status_readable(snapshots)) return std::nullopt;
  for (const auto& dir : snapshot_dirs(snapshots)) {
    if (is_candidate_model_dir(dir)) return dir;
  }
  return std::nullopt;
}

}  // namespace

bool is_candidate_model_dir(const fs::path& path) {
  if (!directory_now(path)) return false;
  const auto artifacts = resolve_model_artifacts_for_paths(path, std::nullopt);
  if (!artifacts) return false;
  // A release-layout folder counts too: the start converts it into the cache.
  const auto issue = artifacts->runtime_readiness_issue();
  return !issue || *issue == kNeedsConversionIssue;
}

std::optional<fs::path> resolve_start_model_dir() {
  if (const auto value = env_text("PARLY_MODEL_DIR")) {
    const std::string_view trimmed = parly::common::trim_whitespace(*value);
    if (!trimmed.empty() && is_candidate_model_dir(fs::path(trimmed))) return fs::path(trimmed);
  }

  // Without a home folder there is no model cache to look in (never a relative folder).
  if (const auto models = model::models_root()) {
    if (const auto active = model::read_active_model_name()) {
      if (const fs::path dir = *models / *active; is_candidate_model_dir(dir)) return dir;
    }
    for (const char* name : {"model-4bit", "voxtral-realtime-4b"}) {
      if (const fs::path dir = *models / name; is_candidate_model_dir(dir)) return dir;
    }
  }

  std::vector<fs::path> hub_roots;
  if (const auto home = home_dir()) {
    hub_roots.push_back(*home / ".cache" / "huggingface" / "hub");
    hub_roots.push_back(*home / "Library/Caches" / "huggingface" / "hub");
  }
  std::ranges::sort(hub_roots);
  hub_roots.erase(std::unique(hub_roots.begin(), hub_roots.end()), hub_roots.end());
  for (const auto& root : hub_roots) {
    if (auto found = search_hub_root(root)) return found;
  }
  return std::nullopt;
}

std::expected<ModelArtifacts, Error> resolve_model_artifacts(const Cli& cli) {
  return resolve_model_artifacts_for_paths(cli.model_dir, cli.tekken_path);
}

std::expected<void, Error> complete_model_dir(std::optional<fs::path>& model_dir) {
  if (model_dir) return {};
  auto found = resolve_start_model_dir();
  if (!found) return std::unexpected(Error(std::string(kNoModelFound)));
  model_dir = std::move(found);
  return {};
}

}  // namespace serve
