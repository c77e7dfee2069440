// The user's home folder as every program finds it: HOME when it is set and not empty, otherwise the
// account database. The per-user paths of the server and the client start from it.
#pragma once

#include <filesystem>
#include <optional>

namespace parly::common {

std::optional<std::filesystem::path> home_dir();

}  // namespace parly::common
