// Models straight from a Hugging Face repository, for development and the full-precision model:
// the hub's own download tool, run through uvx at a pinned version, fills a folder of the cache,
// which is then checked like any cached model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "serve/error.h"
#include "serve/model/context.h"

namespace serve::model {

inline constexpr std::string_view kDefaultHfRepo = "mistralai/Voxtral-Mini-4B-Realtime-2602";
inline constexpr std::string_view kHfSource = "huggingface";
// The exact release of the hub tool uvx installs and runs; never an unpinned download.
inline constexpr std::string_view kHfHubRequirement = "huggingface_hub==0.34.4";

// "/" becomes "--", anything but ASCII letters, digits, "_", "-", "." becomes "-", outer "-" are
// dropped; "voxtral-model" when nothing is left.
std::string hf_model_name_for_repo(std::string_view repo_id);

// 8 GiB for the default repository (any letter case), 3 GiB for others.
std::uint64_t hf_required_free_bytes(std::string_view repo_id);

// The uvx arguments (program name excluded), each passed as its own argument.
std::vector<std::string> hf_download_args(std::string_view repo_id, const std::filesystem::path& model_dir, bool force);

std::expected<void, Error> download_hf_model_to_cache(const std::string& repo_id, bool force, bool activate, bool json,
                                                      const ModelCommandContext& context);

}  // namespace serve::model
