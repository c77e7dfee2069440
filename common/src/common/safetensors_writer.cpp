// The generator's safetensors output: a header written once, then positioned writes of tensor
// data. Writes use pwrite so worker threads can fill different tensors or rows concurrently.
#include "common/safetensors_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

namespace parly::common {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// pwrite may store fewer bytes than asked, so the loop moves on by what was written and repeats
// the same range after EINTR. It leaves the descriptor's file position alone, which is what lets
// threads share one descriptor.
std::expected<void, Error> pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(Error("write failed", errno_text()));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

std::uint64_t safetensors_dtype_size(std::string_view dtype) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 13> kSizes{{
      {"BOOL", 1},
      {"U8", 1},
      {"I8", 1},
      {"U16", 2},
      {"I16", 2},
      {"F16", 2},
      {"BF16", 2},
      {"U32", 4},
      {"I32", 4},
      {"F32", 4},
      {"U64", 8},
      {"I64", 8},
      {"F64", 8},
  }};
  // Names match exactly, so "f32" gives 0, which create() turns into an error.
  for (const auto& [name, size] : kSizes) {
    if (name == dtype) {
      return size;
    }
  }
  return 0;
}

std::expected<SafetensorsWriter, Error> SafetensorsWriter::create(const std::filesystem::path& path,
                                                                  std::vector<SafetensorsEntry> entries) {
  // Widest elements first keeps every tensor aligned to its element size without gaps.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Equal sizes are ordered by name, so with distinct names the layout does not depend on the
    // order the caller listed the tensors in.
    const auto sa = safetensors_dtype_size(a.dtype);
    const auto sb = safetensors_dtype_size(b.dtype);
    return sa != sb ? sa > sb : a.name < b.name;
  });

  SafetensorsWriter writer;
  writer.path_ = path;
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::uint64_t offset = 0;
  for (const auto& entry : entries) {
    // Both refusals in this loop come before the file is opened, so a bad list leaves an existing
    // file at the path untouched.
    if (safetensors_dtype_size(entry.dtype) == 0) {
      return std::unexpected(Error("unknown element type " + entry.dtype + " for " + entry.name));
    }
    // The metadata key is already in the header, so a tensor called "__metadata__" is refused here
    // too.
    if (header.contains(entry.name)) {
      return std::unexpected(Error("tensor given twice: " + entry.name));
    }
    // These offsets count from the start of the data, not of the file. byte_size is taken as
    // given, so the caller must make it agree with the shape and element type.
    header[entry.name] = {
        {"dtype", entry.dtype}, {"shape", entry.shape}, {"data_offsets", {offset, offset + entry.byte_size}}};
    writer.ranges_[entry.name] = {offset, offset + entry.byte_size};
    offset += entry.byte_size;
  }
  std::string text = header.dump();
  // A 93-byte header gets 3 blanks and becomes 96, putting the data at 104; one of 96 bytes gets
  // none. JSON allows the trailing blanks.
  text.append((8 - text.size() % 8) % 8, ' ');
  writer.data_start_ = 8 + text.size();
  // The ranges become absolute only now, because the data's start depends on the length of a
  // header that itself contains the offsets.
  for (auto& [name, range] : writer.ranges_) {
    range.first += writer.data_start_;
    range.second += writer.data_start_;
  }

  writer.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (writer.fd_ < 0) {
    return std::unexpected(Error("cannot create " + path.string(), errno_text()));
  }
  std::array<std::uint8_t, 8> length{};
  const std::uint64_t header_len = text.size();
  for (std::size_t i = 0; i < 8; ++i) {
    length[i] = static_cast<std::uint8_t>(header_len >> (8 * i));
  }
  // On a failure from here on, the local writer's destructor closes the descriptor, but the
  // partial file stays on disk.
  if (auto r = pwrite_all(writer.fd_, length.data(), length.size(), 0); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = pwrite_all(writer.fd_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 8); !r) {
    return std::unexpected(r.error());
  }
  // Size the file up front: positioned writes may then arrive in any order.
  if (::ftruncate(writer.fd_, static_cast<off_t>(writer.data_start_ + offset)) != 0) {
    return std::unexpected(Error("cannot size " + path.string(), errno_text()));
  }
  return writer;
}

// Taking the descriptor and leaving -1 behind keeps the moved-from writer from closing it;
// create() relies on this when it returns its local writer.
SafetensorsWriter::SafetensorsWriter(SafetensorsWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      data_start_(other.data_start_),
      ranges_(std::move(other.ranges_)) {}

// Closes a writer that was never finished, but cannot report an error; call finish() to learn
// whether closing failed.
SafetensorsWriter::~SafetensorsWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// An unknown name gives 0, which no tensor can have, since the length field and header come first.
std::uint64_t SafetensorsWriter::tensor_offset(const std::string& name) const {
  const auto it = ranges_.find(name);
  return it == ranges_.end() ? 0 : it->second.first;
}

// The ranges no longer change after create(), so concurrent calls just read them. finish() changes
// the descriptor and must wait until all writes have returned.
std::expected<void, Error> SafetensorsWriter::write(const std::string& name, std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes) const {
  if (fd_ < 0) {
    return std::unexpected(Error("writer is closed"));
  }
  const auto it = ranges_.find(name);
  if (it == ranges_.end()) {
    return std::unexpected(Error("no tensor named " + name));
  }
  const auto [start, end] = it->second;
  // Subtracting avoids an overflow that adding offset and size could cause. For a 16-byte tensor
  // at offset 12, 4 bytes fit and 5 are refused; an empty write at 16 passes.
  if (offset > end - start || bytes.size() > end - start - offset) {
    return std::unexpected(Error("write past the end of " + name));
  }
  auto r = pwrite_all(fd_, bytes.data(), bytes.size(), start + offset);
  if (!r) {
    return std::unexpected(r.error().context(path_.string()));
  }
  return {};
}

std::expected<void, Error> SafetensorsWriter::finish() {
  if (fd_ < 0) {
    return {};
  }
  // The field is cleared before closing, so even after a failed close the destructor does not
  // close the same number again. A second finish() returns success.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return std::unexpected(Error("cannot close " + path_.string(), errno_text()));
  }
  return {};
}

}  // namespace parly::common
