// Models from the model mirror: a JSON manifest naming one zstd-compressed tar archive per model
// id and version with its size and SHA-256. The archive is downloaded and verified into a hidden
// folder of the cache, unpacked into another, checked, and only then moved into place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/error.h"
#include "serve/model/context.h"

namespace serve::model {

inline constexpr const char* kModelMirrorUrlVariable = "PARLY_MODEL_MIRROR_URL";
inline constexpr std::string_view kMirrorSource = "parly_model_mirror";

struct ModelMirrorEntry {
  std::string id;
  std::string version;
  std::string archive_path;
  std::string archive_sha256;
  std::uint64_t archive_size_bytes = 0;
  std::string archive_root;
};

struct ModelMirrorManifest {
  std::vector<ModelMirrorEntry> models;
};

// The built-in base (set when the program is built), without trailing "/".
std::string default_model_mirror_url();
// PARLY_MODEL_MIRROR_URL trimmed and without trailing "/" when that leaves text, else the built-in.
std::string model_mirror_base_url();

// The reader's error text on a malformed manifest (missing or mistyped member, duplicate key), of
// kind `invalid_input`.
std::expected<ModelMirrorManifest, Error> parse_model_mirror_manifest(std::string_view text);

// A command-line id or version: the default when absent or blank, else the trimmed text, which
// must name no path ("mirror {label} must not contain path separators").
std::expected<std::string, Error> mirror_selection_value(const std::optional<std::string>& value,
                                                         std::string_view default_value, std::string_view label);

// Three times the archive, at least 6 GiB.
std::uint64_t mirror_required_free_bytes(std::uint64_t archive_size_bytes);
// Most an archive may unpack to: a generous multiple of its compressed size plus a floor, so a
// decompression bomb stops long before the disk fills.
std::uint64_t mirror_unpacked_size_cap(std::uint64_t archive_size_bytes);

// Downloads the entry's archive into `archive_file`, checking its size (reading stops as soon as
// more than the promised size arrives) and then its SHA-256. Progress goes to standard error.
std::expected<void, Error> download_archive_from_mirror(const std::string& base_url, const ModelMirrorEntry& entry,
                                                        const std::filesystem::path& archive_file,
                                                        const ModelCommandContext& context);

// Unpacks a zstd-compressed tar into `destination`. Refuses (and stops at) absolute paths, "..",
// links, device files and anything else that is not a folder or a regular file, and an archive
// whose contents exceed `max_unpacked_bytes`; nothing is ever written outside `destination`.
std::expected<void, Error> extract_model_archive(const std::filesystem::path& archive_file,
                                                 const std::filesystem::path& destination,
                                                 std::uint64_t max_unpacked_bytes);

// Moves a finished model folder to `target`, an existing copy first set aside inside `work_dir` and
// put back when the move fails, so a failure never leaves the cache without its old copy.
std::expected<void, Error> install_model_folder(const std::filesystem::path& finished,
                                                const std::filesystem::path& target,
                                                const std::filesystem::path& work_dir);

// The whole mirror download; prints its result (or the incomplete-model object) itself.
std::expected<void, Error> download_model_from_mirror(bool force, const std::string& model_id,
                                                      const std::string& model_version, bool activate, bool json,
                                                      const ModelCommandContext& context);

}  // namespace serve::model
