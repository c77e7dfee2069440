// The engine's dtype-aligned weights copy as the model command asks for it after a download; kept
// in the engine-linked library because making the copy reads the weights with the engine's readers.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "serve/error.h"

namespace serve {

std::expected<std::optional<std::filesystem::path>, Error> prepare_mmap_weights_with_engine(
    const std::filesystem::path& weights);

}  // namespace serve
