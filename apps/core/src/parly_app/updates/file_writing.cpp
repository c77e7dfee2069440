// Writes go through plain descriptors so that the flags (exclusive, no links) and modes are exact.
#include "parly_app/updates/file_writing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"

namespace parly::app {
namespace {

common::Error fileError(const std::filesystem::path& path, int error) {
  return common::Error("cannot write " + path.string(), errnoText(error));
}

}  // namespace

std::string errnoText(int error) {
  char buf[256];
  return ::strerror_r(error, buf, sizeof buf);
}

std::expected<void, common::Error> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  return common::replace_file_atomically(target, bytes, 0600);
}

std::expected<void, common::Error> writeNewFile(const std::filesystem::path& target, std::string_view bytes,
                                                unsigned mode) {
  common::FileDescriptor fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return std::unexpected(fileError(target, errno));
  const auto fail = [&](int error) -> std::expected<void, common::Error> {
    fd.close();
    ::unlink(target.c_str());
    return std::unexpected(fileError(target, error));
  };
  // The umask may have taken bits away; the mode must be exactly the one asked for.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (const int e = common::write_all(fd.get(), bytes); e != 0) return fail(e);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int e = fd.close(); e != 0) return fail(e);
  return {};
}

}  // namespace parly::app
