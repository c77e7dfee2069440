// Helpers of the mapped-weights tests: reading a safetensors file's parts back, shifting a file's
// data area off its alignment (the generator always writes aligned files), and a free-space query
// with fixed figures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tensor/voxparly/mmap_aligned_weights.h"

namespace voxparly::mmap_tests {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::uint64_t header_length(const std::string& file) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) {
    n |= static_cast<std::uint64_t>(static_cast<unsigned char>(file[i])) << (8 * i);
  }
  return n;
}

// The file's parts: header text (padding included) and data area.
struct SafetensorsParts {
  std::string header;
  std::string data;
};

inline SafetensorsParts split_safetensors(const std::string& file) {
  const std::uint64_t n = header_length(file);
  return {file.substr(8, n), file.substr(8 + n)};
}

inline std::string join_safetensors(const std::string& header, const std::string& data) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return bytes + header + data;
}

// Rewrites the file with `blanks` more blanks after its header, so every tensor moves by that
// many bytes (2 puts 4-byte tensors off their boundary); the data bytes stay as they were.
inline void shift_data_area(const fs::path& path, std::size_t blanks) {
  const SafetensorsParts parts = split_safetensors(read_file(path));
  write_file(path, join_safetensors(parts.header + std::string(blanks, ' '), parts.data));
}

// Files in a folder whose name starts with the prefix (for stray temporary files).
inline std::vector<std::string> files_starting_with(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Reports `bytes_free` bytes available in blocks of 4096 bytes, whatever folder is asked.
class FixedFreeSpace {
 public:
  explicit FixedFreeSpace(std::uint64_t bytes_free)
      : scope_([bytes_free](const fs::path&) -> std::expected<FileSystemSpace, std::error_code> {
          return FileSystemSpace{bytes_free / 4096, 4096, 4096};
        }) {}

 private:
  ScopedFileSystemSpaceQuery scope_;
};

}  // namespace voxparly::mmap_tests
