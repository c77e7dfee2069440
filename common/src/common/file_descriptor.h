// An owned POSIX file descriptor and the exact-length read built on it, shared by the readers of
// model and text files so that each closes its file on every path and tells a failed read from a
// file that ended too soon in the same way.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace parly::common {

// Closes the descriptor it holds when dropped; -1 holds nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now: 0, or the errno of a failed close (after a write, data may then be lost).
  int close() noexcept;

 private:
  int fd_;
};

// Why read_exact stopped short: the errno of a failed read, or 0 when the file ended first.
struct ReadFailure {
  int error = 0;

  bool ended_early() const { return error == 0; }
  // The system's text of the errno, or `early_end` (each reader keeps its own wording).
  std::string text(std::string_view early_end) const;
  // The same failure as the one error type: an early end is `corrupt` (the file is shorter than
  // what it holds says), a failed read `general`.
  Error as_error(std::string_view early_end) const;

  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

// Whether the last component of a path may be a symbolic link (followed) or must not be one.
enum class LinkRule { follow, refuse };

// Opens a file that must be a regular file (weights, tokenizer, model configuration) to read.
// The open never blocks, so a FIFO cannot hang the caller, and the open file is checked with
// fstat before anything is read, so a FIFO, a device (a link to /dev/zero) or a folder is refused.
// The error's text is the system's text of a failed open (and "Is a directory" for a folder), or
// "not a regular file (a FIFO)" and the like; a missing file is of kind `not_found`.
std::expected<FileDescriptor, Error> open_regular_file(const std::filesystem::path& path,
                                                       LinkRule links = LinkRule::follow);

// Reads exactly out.size() bytes from the current position, retrying interrupted reads.
std::expected<void, ReadFailure> read_exact(int fd, std::span<char> out);

// Writes every byte of `bytes`, retrying interrupted and short writes; the errno of the write that
// failed, or 0.
int write_all(int fd, std::string_view bytes);

}  // namespace parly::common
