// Small file-writing steps shared by the update records and the log archive: a whole file replaced
// atomically (temporary file beside it, then rename), and a new file that must not exist yet.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace parly::app {

// Replaces `target` with `bytes` through a temporary file in the same folder (mode 0600), as the
// settings are written.
std::expected<void, common::Error> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Creates `target`, which must not exist and must not be a link, with `mode`, and writes `bytes`.
// A partly written file is removed again.
std::expected<void, common::Error> writeNewFile(const std::filesystem::path& target, std::string_view bytes,
                                                unsigned mode);

// The system's text of an errno.
std::string errnoText(int error);

}  // namespace parly::app
