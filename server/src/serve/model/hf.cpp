// Hugging Face download through uvx. The server relies only on the tool's exit status and on the
// JSON and safetensors files it leaves in the folder.
#include "serve/model/hf.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ostream>
#include <system_error>

#include "common/ascii.h"

#include "common/try.h"
#include "serve/model/cache.h"
#include "serve/model/checks.h"
#include "serve/model/inventory.h"
#include "serve/paths.h"
#include "serve/resources/process.h"

namespace serve::model {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

using parly::common::ascii_iequals;

}  // namespace

std::string hf_model_name_for_repo(std::string_view repo_id) {
  std::string name;
  for (const char c : repo_id) {
    if (c == '/') {
      name += "--";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.') {
      name += c;
    } else {
      name += '-';  // every byte of a multi-byte character too
    }
  }
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) return "voxtral-model";
  const auto last = name.find_last_not_of('-');
  return name.substr(first, last - first + 1);
}

std::uint64_t hf_required_free_bytes(std::string_view repo_id) {
  return ascii_iequals(repo_id, kDefaultHfRepo) ? 8 * kGiB : 3 * kGiB;
}

std::vector<std::string> hf_download_args(std::string_view repo_id, const fs::path& model_dir, bool force) {
  std::vector<std::string> args = {"--from",
                                   std::string(kHfHubRequirement),
                                   "hf",
                                   "download",
                                   std::string(repo_id),
                                   "--repo-type",
                                   "model",
                                   "--local-dir",
                                   model_dir.string(),
                                   "--include",
                                   "*.json",
                                   "--include",
                                   "*.safetensors"};
  if (force) args.emplace_back("--force-download");
  return args;
}

std::expected<void, Error> download_hf_model_to_cache(const std::string& repo_id, bool force, bool activate, bool json,
                                                      const ModelCommandContext& context) {
  PARLY_TRY(models_dir, models_root());
  const fs::path models = *models_dir;
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) {
    return std::unexpected(
        Error(fmt::format("failed creating model cache directory {}: {}", models.string(), ec.message())));
  }
  // A repository id is never an option of the tool: refuse what it would read as one.
  if (repo_id.starts_with('-')) {
    return std::unexpected(Error(fmt::format("invalid HuggingFace repo id: {}", repo_id)));
  }
  const std::string name = hf_model_name_for_repo(repo_id);
  PARLY_TRY_VOID(check_model_folder_name(name));
  const fs::path dir = models / name;

  const std::uint64_t required = hf_required_free_bytes(repo_id);
  if (const auto free = context.free_disk(models); free && *free < required) {
    return std::unexpected(
        Error(fmt::format("insufficient disk space in {} (need ~{} GB, available ~{:.2f} GB)", models.string(),
                          required / kGiB, static_cast<double>(*free) / static_cast<double>(kGiB))));
  }

  bool skipped = false;
  std::error_code meta_ec;
  (void)fs::status(dir, meta_ec);
  const bool present = !meta_ec;
  if (present && !force && cached_model_ready(dir)) {
    skipped = true;
  } else if (present && force) {
    std::error_code rm_ec;
    fs::remove_all(dir, rm_ec);
    if (rm_ec) {
      return std::unexpected(
          Error(fmt::format("failed clearing existing model directory {}: {}", dir.string(), rm_ec.message())));
    }
  }

  if (!skipped) {
    auto status = resources::run_inheriting_stdio(context.uvx_program, hf_download_args(repo_id, dir, force));
    if (!status)
      return std::unexpected(Error("failed invoking HuggingFace download command", status.error().message()));
    if (!status->success()) {
      return std::unexpected(Error(fmt::format("huggingface download failed for {} (exit status={})", repo_id,
                                               resources::describe_exit_status(*status))));
    }
  }

  PARLY_TRY(artifacts, resolve_model_artifacts_for_paths(dir, std::nullopt));
  auto checks = build_artifact_checks(*artifacts);
  if (!artifacts->minimum_artifacts_present()) {
    return std::unexpected(
        incomplete_download(*artifacts, dir, "repoId", repo_id, std::string(kHfSource), json, context.out_stream()));
  }

  if (activate) {
    PARLY_TRY_VOID(write_active_model_name(name));
  }
  PARLY_TRY(aligned, prepare_mmap_weights_artifact_for_cache(*artifacts, context.prepare_mmap_weights));
  ModelDownloadResult result;
  result.checks = std::move(checks);
  result.source = std::string(kHfSource);
  result.model_id = repo_id;
  result.model_dir = dir;
  result.model_name = name;
  result.artifacts = std::move(*artifacts);
  result.mmap_weights_path = std::move(*aligned);
  result.json = json;
  result.activated = activate;
  result.download_skipped = skipped;
  return emit_download_result(std::move(result), context.out_stream());
}

}  // namespace serve::model
