// Finds or makes a weights file that can be mapped and used in place: the weights file itself when
// every tensor already starts at a multiple of its element size, otherwise a sidecar copy beside it
// ("<stem>.aligned.safetensors") whose header is padded so the data area starts on a page boundary
// and which names the source's size and modification time, so a stale copy is never used.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/error.h"
#include "lib/safetensors_catalog.h"

namespace voxparly {

using parly::common::Error;
using parly_mlx::Result;

// File name of a sharded model's index; such a model is never aligned.
inline constexpr std::string_view kShardedSafetensorsIndexName = "model.safetensors.index.json";
// Header metadata keys that tie a sidecar to its source.
inline constexpr std::string_view kAlignedSourceFileBytesKey = "parly_mmap_aligned_source_file_bytes";
inline constexpr std::string_view kAlignedSourceModifiedKey = "parly_mmap_aligned_source_modified_unix_nanos";
// Free space demanded beyond the size of the copy.
inline constexpr std::uint64_t kAlignedSidecarHeadroomBytes = std::uint64_t{64} << 20;
// The sidecar's data area starts at a multiple of this.
inline constexpr std::uint64_t kAlignedDataBoundary = 4096;

// Size and modification time of a source weights file, as its sidecar records them.
struct MmapAlignedSourceIdentity {
  std::uint64_t file_bytes = 0;
  unsigned __int128 modified_unix_nanos = 0;

  friend bool operator==(const MmapAlignedSourceIdentity&, const MmapAlignedSourceIdentity&) = default;
};

// Decimal digits of an unsigned 128-bit value.
std::string decimal_u128(unsigned __int128 value);

// The weights file itself when it is aligned, else a sidecar that is aligned, carries the same
// tensors and names the source's current identity; none when there is no such file.
Result<std::optional<std::filesystem::path>> existing_mmap_aligned_safetensors_path(
    const std::filesystem::path& weights_path);
// As above, writing a fresh sidecar when there is none that is valid.
Result<std::filesystem::path> ensure_mmap_aligned_safetensors_path(const std::filesystem::path& weights_path);

// Writes the sidecar through a temporary file in its folder that is flushed and renamed into
// place; a failure removes the temporary file and leaves any earlier sidecar as it was.
Result<void> write_aligned_safetensors_header_copy(const std::filesystem::path& source_path,
                                                   const std::filesystem::path& sidecar_path,
                                                   const parly_mlx::SafetensorsCatalog& source_catalog,
                                                   const MmapAlignedSourceIdentity& identity);

// Fails unless the sidecar's file system has room for `sidecar_bytes` plus the headroom.
Result<void> ensure_mmap_aligned_sidecar_space(const std::filesystem::path& sidecar_path, std::uint64_t sidecar_bytes);

// "<stem>.aligned.safetensors" beside the weights file.
Result<std::filesystem::path> mmap_aligned_safetensors_sidecar_path(const std::filesystem::path& weights_path);
// The hidden temporary file a writer with this process id uses for the sidecar.
std::filesystem::path mmap_aligned_sidecar_temp_path(const std::filesystem::path& sidecar_path, std::uint64_t pid);

Result<MmapAlignedSourceIdentity> mmap_aligned_source_identity(const std::filesystem::path& path);
// Whether the sidecar's header metadata names exactly this identity; an error only when the
// header cannot be read or parsed.
Result<bool> mmap_aligned_sidecar_matches_source_identity(const std::filesystem::path& sidecar_path,
                                                          const MmapAlignedSourceIdentity& identity);

// Whether every tensor wider than a byte starts at a multiple of its element size; an element type
// without an array equivalent is an error.
Result<bool> safetensors_catalog_is_dtype_aligned(std::span<const parly_mlx::SafetensorsTensorInfo> tensors);
// Same data-area size and, position by position, the same names, types, shapes and offsets.
bool safetensors_catalogs_have_same_payload(const parly_mlx::SafetensorsCatalog& a,
                                            const parly_mlx::SafetensorsCatalog& b);

// The compact header JSON padded with blanks so that 8 + its length is a multiple of 4096.
std::string pad_aligned_safetensors_header(std::string header_json);

// ---- The free-space query, replaceable in tests ----

// Figures of a file system as statvfs gives them.
struct FileSystemSpace {
  std::uint64_t blocks_available = 0;  // to unprivileged users
  std::uint64_t fragment_size = 0;
  std::uint64_t block_size = 0;
};
using FileSystemSpaceQuery =
    std::function<std::expected<FileSystemSpace, std::error_code>(const std::filesystem::path& directory)>;

// statvfs of the directory.
std::expected<FileSystemSpace, std::error_code> query_file_system_space(const std::filesystem::path& directory);

// Uses another space query for the life of the object and restores the previous one afterwards.
// For tests; install it while no other thread writes a sidecar.
class ScopedFileSystemSpaceQuery {
 public:
  explicit ScopedFileSystemSpaceQuery(FileSystemSpaceQuery query);
  ~ScopedFileSystemSpaceQuery();
  ScopedFileSystemSpaceQuery(const ScopedFileSystemSpaceQuery&) = delete;
  ScopedFileSystemSpaceQuery& operator=(const ScopedFileSystemSpaceQuery&) = delete;

 private:
  FileSystemSpaceQuery previous_;
};

}  // namespace voxparly
