// The per-user runtime folder that the server's pid file, the daemon's sockets and its pid files
// share, and the one rule by which every program creates it: private to this user, since the
// daemon's sockets start the microphone and carry transcripts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace parly::common {

// PARLY_RUNTIME_DIR (trimmed, used as given), else XDG_RUNTIME_DIR joined with "parly" when it holds
// an absolute path (the XDG rules, common/xdg.h), else default_runtime_dir(). Neither creates nor
// checks the folder.
std::expected<std::filesystem::path, Error> runtime_dir();

// The folder used when neither variable names one: ~/.local/state/parly, or "failed to resolve home
// directory" when there is no home folder.
std::expected<std::filesystem::path, Error> default_runtime_dir();

// Creates `dir` with mode 0700 (missing parents with the usual bits), or accepts an existing one
// that belongs to this user and is not writable by group or others, taking away any group and
// other bits it has. Refusals: "runtime directory {} is owned by another user", "runtime directory
// {} is writable by other users"; a folder that cannot be made: "failed creating runtime directory
// {}" with the system's error as cause.
std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir);

// The pure decision behind ensure_private_dir for an existing folder.
enum class PrivateDirVerdict { kAccept, kTighten, kOwnedByOther, kWritableByOthers };
PrivateDirVerdict private_dir_verdict(std::uint32_t owner_uid, std::uint32_t mode, std::uint32_t own_uid);

// A recorded pid: the file's UTF-8 text, trimmed, as unsigned decimal with an optional "+", within
// 32 bits; a missing or unreadable file or any other text gives nothing.
std::optional<std::uint32_t> read_pid_from_path(const std::filesystem::path& path);

}  // namespace parly::common
