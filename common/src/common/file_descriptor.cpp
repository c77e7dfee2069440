// The descriptor owner and the exact read. A read that returns 0 bytes before the buffer is full
// is the end of the file, never a reason to try again, so a truncated file cannot spin here.
#include "common/file_descriptor.h"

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

}  // namespace parly::common
