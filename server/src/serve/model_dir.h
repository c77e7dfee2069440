// Finding the model folder when --model-dir is absent: PARLY_MODEL_DIR, the active cached model,
// the built-in cache names, then the Hugging Face hub cache of the default repository. A folder
// counts only when its artifacts resolve and the engine could run from it now.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "serve/artifacts.h"
#include "serve/cli.h"
#include "serve/error.h"

namespace serve {

inline constexpr std::string_view kNoModelFound = "No model found. Run 'parly-serve model download' first.";

std::optional<std::filesystem::path> resolve_start_model_dir();

bool is_candidate_model_dir(const std::filesystem::path& path);

// The artifacts of the start options' model folder and tokenizer path.
std::expected<ModelArtifacts, Error> resolve_model_artifacts(const Cli& cli);

// Fills in the model folder of start options that have none; fails with kNoModelFound.
std::expected<void, Error> complete_model_dir(std::optional<std::filesystem::path>& model_dir);

}  // namespace serve
