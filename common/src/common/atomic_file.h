// Whole-file replacement for small files a person or another program may read at any moment
// (settings, client configurations): the text goes to a temporary file beside the target, reaches
// the disk and is renamed over it, so a reader sees the old file or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace parly::common {

// Creates `folder` and any missing parents, each one made here with `mode`; existing folders are
// left as they are.
std::expected<void, Error> create_directories_with_mode(const std::filesystem::path& folder, mode_t mode);

// Replaces `path` with `text`. The new file has exactly `mode` whatever the old one had, so a file
// holding a secret never passes through a wider mode. A symbolic link at the last component is
// followed and its target replaced, the link itself stays. On failure the old file is untouched
// and no temporary file is left behind. A failure's message names the file, its cause is the
// system's text for the error.
//
// `write`, when given, puts the text into the open temporary file instead of the plain write loop
// and returns the errno of a failure or 0 (tests use it to fail half way).
using FileWriter = std::function<int(int fd, std::string_view text)>;
std::expected<void, Error> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                   mode_t mode, const FileWriter& write = {});

}  // namespace parly::common
