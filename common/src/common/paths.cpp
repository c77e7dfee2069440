// Home folder lookup for the per-user paths.
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/utf8.h"

namespace parly::common {

std::optional<std::filesystem::path> home_dir() {
  // Only an absolute folder: a relative HOME would put per-user files under whatever folder a
  // program was started in.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace parly::common
