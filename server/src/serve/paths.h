// The user's home folder as the server finds it: HOME when it is set and not empty, otherwise the
// account database. The model cache, the pid file and the model search all start from it.
#pragma once

#include <filesystem>
#include <optional>

namespace serve {

std::optional<std::filesystem::path> home_dir();

}  // namespace serve
