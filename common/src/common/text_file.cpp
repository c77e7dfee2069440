// Whole-file reads through POSIX calls, so a directory, a vanished file or a read error shows up
// as the system's own error text rather than as an empty string.

#include "common/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/file_descriptor.h"
#include "common/utf8.h"

namespace parly::common {
namespace {

FileReadError errno_error(int err) {
  return FileReadError{std::generic_category().message(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::general};
}

// Reads until end of file rather than trusting the size: the file may grow, or be a pipe.
std::expected<std::string, FileReadError> read_all(const FileDescriptor& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno_error(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(errno_error(EISDIR));

  std::string text;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::unexpected(FileReadError{"file is not valid UTF-8 text", ErrorKind::corrupt});
  return text;
}

}  // namespace

std::expected<std::string, FileReadError> read_text_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error(errno));
  return read_all(FileDescriptor(fd));
}

std::expected<std::string, FileReadError> read_regular_text_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(FileReadError{file.error().chain(), file.error().kind()});
  return read_all(*file);
}

}  // namespace parly::common
