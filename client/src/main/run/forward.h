// Bundle forwarding: a copy of parly-cli installed somewhere else hands the whole invocation to the
// desktop application's own copy, so the client and the application always agree on versions.
#pragma once

#include <filesystem>
#include <optional>

namespace forward {

struct Facts {
  std::optional<std::filesystem::path> own_canonical;     // this process's executable
  std::optional<std::filesystem::path> bundle_canonical;  // the application's copy
  bool bundle_exists = false;                             // its metadata can be read
  bool no_forward = false;                                // PARLY_NO_FORWARD present, any value
};

// The decision alone: forward unless nothing is installed, this is that copy, or forwarding is
// switched off.
bool should_forward(const Facts& facts);

Facts gather(const std::filesystem::path& bundle_path);

// Replaces the process with the bundle copy when the facts say so. Returns only when no
// forwarding took place (nothing) or the replacement failed (status 127, after its message).
std::optional<int> forward_if_needed(const std::filesystem::path& bundle_path, int argc, char** argv);

}  // namespace forward
