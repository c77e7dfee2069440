// The descriptor owner and the exact read. A read that returns 0 bytes before the buffer is full
// is the end of the file, never a reason to try again, so a truncated file cannot spin here.
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace parly::common {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

std::string ReadFailure::text(std::string_view early_end) const {
  return ended_early() ? std::string(early_end) : std::generic_category().message(error);
}

Error ReadFailure::as_error(std::string_view early_end) const {
  return Error(text(early_end), ended_early() ? ErrorKind::corrupt : ErrorKind::general);
}

namespace {

std::string_view file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a plain file";
}

// The system's text of a failed call; a missing file is told apart by kind.
Error errno_failure(int err) {
  return Error(std::generic_category().message(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::general);
}

}  // namespace

std::expected<FileDescriptor, Error> open_regular_file(const std::filesystem::path& path, LinkRule links) {
  // O_NONBLOCK: opening a FIFO to read would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == LinkRule::refuse) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && links == LinkRule::refuse) return std::unexpected(Error("is a symbolic link"));
    return std::unexpected(errno_failure(errno));
  }
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno_failure(errno));
  // A folder keeps the system's own wording, as every reader of a file gives it.
  if (S_ISDIR(info.st_mode)) return std::unexpected(errno_failure(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Error("not a regular file (" + std::string(file_type_name(info.st_mode)) + ")"));
  }
  // Reads of a regular file never wait, but the callers expect an ordinary blocking descriptor.
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno_failure(errno));
  }
  return file;
}

std::expected<void, ReadFailure> read_exact(int fd, std::span<char> out) {
  char* at = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::read(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{errno});
    }
    if (n == 0) return std::unexpected(ReadFailure{});
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace parly::common
