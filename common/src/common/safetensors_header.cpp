// Safetensors header steps over a plain descriptor. Sizes come from fstat at the moment of the
// check, so a file that shrank since it was opened is judged by what it holds now.
#include "common/safetensors_header.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/strict_json.h"

namespace parly::common {

std::expected<std::uint64_t, ReadFailure> read_safetensors_header_length(int fd) {
  std::array<char, 8> bytes{};
  if (auto read = read_exact(fd, bytes); !read) return std::unexpected(read.error());
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    length |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return length;
}

std::expected<void, ReadFailure> check_safetensors_header_fits(int fd, std::uint64_t header_len) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(ReadFailure{errno});
  const auto file_len = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
  // Subtracting keeps a length near 2^64 from wrapping around.
  if (header_len > file_len - std::min<std::uint64_t>(file_len, 8)) {
    return std::unexpected(ReadFailure{});
  }
  return {};
}

Error SafetensorsHeaderFailure::as_error(std::string_view early_end) const {
  if (read) return read->as_error(early_end);
  return Error(json_message, ErrorKind::corrupt);
}

std::expected<nlohmann::json, SafetensorsHeaderFailure> read_safetensors_header_json(int fd, std::uint64_t header_len) {
  std::string header(static_cast<std::size_t>(header_len), '\0');
  if (auto read = read_exact(fd, header); !read) {
    return std::unexpected(SafetensorsHeaderFailure{read.error(), {}});
  }
  auto parsed = parse_json_strict(header);
  if (!parsed) {
    return std::unexpected(SafetensorsHeaderFailure{std::nullopt, std::move(parsed.error().message)});
  }
  return std::move(*parsed);
}

}  // namespace parly::common
