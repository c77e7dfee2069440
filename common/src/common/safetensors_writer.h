// Streams a safetensors file to disk: the header is fixed first from the tensor list, then each
// tensor's bytes are written at their place in any order and from any thread, so a multi-gigabyte
// file never has to be held in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace parly::common {

struct SafetensorsEntry {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::uint64_t byte_size = 0;
};

// Bytes per element of a header element type name ("U32" -> 4); 0 for names it does not know.
std::uint64_t safetensors_dtype_size(std::string_view dtype);

class SafetensorsWriter {
 public:
  // Creates (or truncates) the file and writes the header. Data is laid out contiguously,
  // widest element types first, so every tensor starts at a multiple of its element size
  // (the header is padded with blanks to a multiple of 8).
  static std::expected<SafetensorsWriter, Error> create(const std::filesystem::path& path,
                                                        std::vector<SafetensorsEntry> entries);

  SafetensorsWriter(SafetensorsWriter&& other) noexcept;
  SafetensorsWriter& operator=(SafetensorsWriter&&) = delete;
  SafetensorsWriter(const SafetensorsWriter&) = delete;
  ~SafetensorsWriter();

  // Writes `bytes` at `offset` within the named tensor's data. Safe to call from several
  // threads at once for different ranges.
  std::expected<void, Error> write(const std::string& name, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes) const;

  // Flushes and closes the file; afterwards writes fail.
  std::expected<void, Error> finish();

  std::uint64_t data_start() const { return data_start_; }
  // Absolute file offset of a tensor's first byte.
  std::uint64_t tensor_offset(const std::string& name) const;

 private:
  SafetensorsWriter() = default;

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t data_start_ = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges_;  // absolute [start, end)
};

}  // namespace parly::common
