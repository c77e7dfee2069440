// Temporary file, fsync, rename, fsync of the folder: the usual sequence that survives a crash or
// a full disk with either the old or the new content.
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_descriptor.h"

namespace parly::common {
namespace {

namespace fs = std::filesystem;

Error errno_error(const fs::path& path, int error) {
  return Error(path.string(), std::string(std::strerror(error)));
}

fs::path link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

std::expected<void, Error> create_directories_with_mode(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  // The missing folders, innermost last, are made one by one so each gets the mode.
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at, ec)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno_error(*it, errno));
    // mkdir applies the umask; the mode asked for is the mode wanted.
    if (::chmod(it->c_str(), mode) != 0) return std::unexpected(errno_error(*it, errno));
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(Error(folder.string() + ": not a directory"));
  return {};
}

std::expected<void, Error> replace_file_atomically(const fs::path& path, std::string_view text, mode_t mode,
                                                   const FileWriter& write) {
  const fs::path target = link_target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string name = ".";
  name.append(target.filename().string()).append(".tmp-XXXXXX");
  std::string pattern = (folder / name).string();
  FileDescriptor fd(::mkstemp(pattern.data()));
  if (!fd.valid()) return std::unexpected(errno_error(target, errno));
  const fs::path temp(pattern);
  const auto fail = [&](int error) -> std::expected<void, Error> {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(errno_error(target, error));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (const int error = write ? write(fd.get(), text) : write_all(fd.get(), text); error != 0) return fail(error);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int closed = fd.close(); closed != 0) return fail(closed);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace parly::common
