// First form of the sidecar lookup: beside the recorded executable only. The full lookup and the
// clean-up of stray processes replace it.
#include "parly_app/sidecars/sidecars.h"

#include <unistd.h>

#include "parly_app/shell/app_paths.h"

namespace parly::app {

std::optional<std::filesystem::path> Sidecars::executable(std::string_view name) {
  const auto dir = AppPaths::executableDirectory();
  if (dir.empty()) return std::nullopt;
  const std::string file = name == "parly" ? std::string("parly-cli") : std::string(name);
  const auto candidate = dir / file;
  if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
  return std::nullopt;
}

void Sidecars::terminateRunningSidecars(bool) {}

}  // namespace parly::app
