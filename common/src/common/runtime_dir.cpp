// Runtime folder resolution, its private creation and pid file reading.
#include "common/runtime_dir.h"

#include "common/xdg.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/env.h"
#include "common/paths.h"
#include "common/text_file.h"
#include "common/utf8.h"

namespace parly::common {
namespace fs = std::filesystem;

namespace {

// An unset variable and one holding just blanks both give nothing, so a blank override falls
// through to the next choice.
std::optional<std::string> trimmed_env(const char* name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_message(int err) {
  const std::error_code ec(err, std::generic_category());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

// The subfolder is added to the XDG base but not to the override: PARLY_RUNTIME_DIR=/tmp/x gives
// /tmp/x, not /tmp/x/parly.
std::expected<fs::path, Error> runtime_dir() {
  if (auto dir = trimmed_env("PARLY_RUNTIME_DIR")) return fs::path(*dir);
  auto base = xdg_base_dir(XdgBase::runtime);
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / "parly";
}

std::expected<fs::path, Error> default_runtime_dir() {
  if (auto home = home_dir()) return *home / ".local" / "state" / "parly";
  return std::unexpected(Error("failed to resolve home directory"));
}

// Ownership comes first, since another owner could change the mode at will. Write access for
// others is refused rather than removed, because they may already have put entries in the folder;
// 0775 is refused, 0755 is tightened and 0700 is accepted.
PrivateDirVerdict private_dir_verdict(std::uint32_t owner_uid, std::uint32_t mode, std::uint32_t own_uid) {
  if (owner_uid != own_uid) return PrivateDirVerdict::kOwnedByOther;
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) return PrivateDirVerdict::kWritableByOthers;
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) return PrivateDirVerdict::kTighten;
  return PrivateDirVerdict::kAccept;
}

std::expected<void, Error> ensure_private_dir(const fs::path& dir) {
  const std::string shown = dir.string();
  const auto failed = [&](int err) {
    return std::unexpected(Error(fmt::format("failed creating runtime directory {}", shown), os_message(err)));
  };
  // A bare relative name such as "run" has no parent, and there is then nothing to create above
  // it.
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  // The mode is given at creation, so a new folder is never open to others, even briefly. EEXIST
  // goes on to the checks below, which also lets two programs start at the same time.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  // Whatever is there now, made by us a moment ago or long before by anyone, is judged by what
  // lstat says: a symbolic link in its place is not a folder we created.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  switch (private_dir_verdict(st.st_uid, st.st_mode & 07777, ::geteuid())) {
    case PrivateDirVerdict::kOwnedByOther:
      return std::unexpected(Error(fmt::format("runtime directory {} is owned by another user", shown)));
    case PrivateDirVerdict::kWritableByOthers:
      return std::unexpected(Error(fmt::format("runtime directory {} is writable by other users", shown)));
    case PrivateDirVerdict::kTighten:
      // The mask keeps the owner's bits and the set-id and sticky bits while clearing group and
      // other: 0755 becomes 0700 and 02750 becomes 02700.
      if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) return failed(errno);
      break;
    case PrivateDirVerdict::kAccept:
      break;
  }
  return {};
}

std::optional<std::uint32_t> read_pid_from_path(const fs::path& path) {
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string_view digits = trim_whitespace(*text);
  // std::from_chars takes no plus sign, so one is removed here; "++42" still fails below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing must use up the whole text: "12ab" stops early and 4294967296 is out of range, so both
  // give nothing. "0" is returned as 0, so a caller that signals the pid still needs
  // pid_is_addressable.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace parly::common
