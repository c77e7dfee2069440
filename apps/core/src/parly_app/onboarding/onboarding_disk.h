// How much of the model cache is on disk while a model downloads: the size of the largest single
// model folder. Blocking file-system work for a background thread; it names no settings or
// hot-key type, so either side may include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace parly::app::onboarding_support {

// Regular files only; links are neither measured nor followed; unreadable parts count nothing.
std::int64_t cacheBytesOnDisk(const std::vector<std::filesystem::path>& roots);
// The same over the start-up checks' model roots.
std::int64_t cacheBytesOnDisk();

}  // namespace parly::app::onboarding_support
