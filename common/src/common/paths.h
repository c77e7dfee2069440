// The user's home folder as every program finds it: HOME when it holds an absolute path, otherwise
// the account database's (also absolute only); none without either. The per-user paths of the server and the client
// start from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace parly::common {

std::optional<std::filesystem::path> home_dir();

// A path as text for JSON and messages: invalid UTF-8 sequences become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace parly::common
