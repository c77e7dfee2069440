// The dtype-aligned weights copy: lookup, validation and the writer. The writer streams the data
// area unchanged behind a re-written header, through a hidden temporary file that is flushed and
// renamed over the sidecar, so a reader (or a mapping) only ever sees a complete file, and a sidecar
// mapped by someone else keeps its old contents when a fresh one replaces it.
#include "tensor/voxparly/mmap_aligned_weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "common/safetensors_header.h"
#include "common/try.h"
#include "common/utf8.h"
#include "lib/dtype.h"
#include "tensor/voxparly/engine_log.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

namespace fs = std::filesystem;
using parly::common::FileDescriptor;
using parly_mlx::SafetensorsCatalog;
using parly_mlx::SafetensorsTensorInfo;

// Source names ending in this lose it before the next suffix is added, so "model.safetensors"
// leads to "model.aligned.safetensors" beside it.
constexpr std::string_view kSafetensorsSuffix = ".safetensors";
constexpr std::string_view kAlignedSuffix = ".aligned.safetensors";
// 4 MiB: the buffer of the read and write loop. Requests to the kernel copy use 64 times this, 256
// MiB, since they need no buffer here.
constexpr std::size_t kCopyChunkBytes = std::size_t{4} << 20;
constexpr double kBytesPerMb = 1048576.0;

// Yields the bare unexpected value, not a Result, so functions with different Result types can
// return it directly.
std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// Text of an early end of file, where a read found fewer bytes than the header promised.
constexpr std::string_view kEarlyEnd = "unexpected end of file";

// Deletes the temporary file when dropped while armed, whatever the error.
class TempFileCleanup {
 public:
  explicit TempFileCleanup(fs::path path) : path_(std::move(path)) {}
  // Not copyable, because a second armed copy would remove the path again after the first had been
  // disarmed.
  TempFileCleanup(const TempFileCleanup&) = delete;
  TempFileCleanup& operator=(const TempFileCleanup&) = delete;
  ~TempFileCleanup() {
    if (armed_) {
      // The error_code overload keeps the destructor from throwing; a file that cannot be removed
      // is left behind and the error already being returned is the one reported.
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// Writes every byte, retrying interrupted and partial writes; errno on failure, else 0.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would spin forever; treat it as an I/O failure.
    if (n == 0) return EIO;
    // A partial write moves the window forward: if 3 of 10 bytes were taken, the next call offers
    // the remaining 7.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies everything from the source's current position to its end; errno on failure, else 0.
// The kernel copies without a trip through this process where it can; other file systems get a
// plain read and write loop.
int copy_to_end(int from, int to) {
  for (;;) {
    // Null offsets make the kernel use and advance the file positions of both descriptors.
    // Repeated calls therefore continue where the last one ended, and the loop below can take over
    // midway without losing or repeating bytes.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunkBytes * 64, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean the kernel copy is not available for this pair of files, so control falls
    // through to the plain loop. Others, such as ENOSPC or EIO, would hit that loop as well and
    // are returned at once.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
      return errno;
    }
    break;
  }
  // Allocated after the kernel copy has been ruled out, so the usual path does not pay for the
  // buffer.
  std::vector<char> chunk(kCopyChunkBytes);
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int error = write_all(to, chunk.data(), static_cast<std::size_t>(n)); error != 0) {
      return error;
    }
  }
}

// Bytes after the header. The comparison keeps the unsigned subtraction from wrapping: a length of
// 100 with a data start of 108 gives 0, not a huge number.
std::uint64_t data_area_size(const SafetensorsCatalog& catalog) {
  return catalog.file_len > catalog.data_start ? catalog.file_len - catalog.data_start : 0;
}

// Judged by the last path component alone; the file is not opened.
bool is_sharded_index(const fs::path& weights_path) {
  return weights_path.filename() == kShardedSafetensorsIndexName;
}

// A weights file's catalog and whether every tensor already starts on a multiple of its element
// size; a catalog or element-type failure is the error.
struct CheckedCatalog {
  SafetensorsCatalog catalog;
  bool aligned = false;
};

Result<CheckedCatalog> load_checked_catalog(const fs::path& path) {
  auto catalog = SafetensorsCatalog::load(path);
  if (!catalog) {
    return std::unexpected(Error(catalog.error()));
  }
  // The check reads the tensors through the catalog, so it has to come before the move in the
  // return statement.
  PARLY_TRY(aligned, safetensors_catalog_is_dtype_aligned(catalog->tensors));
  return CheckedCatalog{std::move(*catalog), *aligned};
}

// The first 8 bytes and the header of a safetensors file, parsed as one JSON object; messages
// name `path`. With an expected length, a different one fails with `changed_length_text` + path.
Result<nlohmann::json> read_header_object(int fd, const fs::path& path, std::optional<std::uint64_t> expected_length,
                                          std::string_view changed_length_text) {
  // The steps go from cheap to costly: length field, comparison with the expected length, check
  // against the file, then reading and parsing. A length refused early is not used to read the
  // header.
  const auto header_len = parly::common::read_safetensors_header_length(fd);
  if (!header_len) {
    return fail(fmt::format("failed reading safetensors header length {}: {}", path.string(),
                            header_len.error().text(kEarlyEnd)));
  }
  // Callers without an expectation pass nullopt, which skips this comparison and leaves the text
  // unused.
  if (expected_length && *header_len != *expected_length) {
    return fail(fmt::format("{}{}", changed_length_text, path.string()));
  }
  if (auto fits = parly::common::check_safetensors_header_fits(fd, *header_len); !fits) {
    return fail(fmt::format("failed reading safetensors header {}: {}", path.string(), fits.error().text(kEarlyEnd)));
  }
  // The JSON starts right after the 8-byte length field. The explicit seek makes the read
  // independent of where the calls above left the file position.
  if (::lseek(fd, 8, SEEK_SET) < 0) {
    return fail(fmt::format("failed seeking safetensors header {}: {}", path.string(), errno_text(errno)));
  }
  auto parsed = parly::common::read_safetensors_header_json(fd, *header_len);
  if (!parsed) {
    // The parser reports two kinds of failure: a read error with its own text, or a JSON message
    // when the bytes arrived but did not parse.
    if (parsed.error().read) {
      return fail(
          fmt::format("failed reading safetensors header {}: {}", path.string(), parsed.error().read->text(kEarlyEnd)));
    }
    return fail(fmt::format("failed parsing safetensors header {}: {}", path.string(), parsed.error().json_message));
  }
  // Valid JSON may still be an array or a number. Callers look up and insert members by name,
  // which needs an object.
  if (!parsed->is_object()) {
    return fail(fmt::format("failed parsing safetensors header {}: {}", path.string(), "expected a JSON object"));
  }
  return std::move(*parsed);
}

// A function-local static is built on first use, so the lock exists even if another translation
// unit's static initialiser asks for it.
std::mutex& space_query_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The query in force for the whole process. Touch it with space_query_mutex held, as the three
// users in this file do.
FileSystemSpaceQuery& space_query_slot() {
  static FileSystemSpaceQuery query = &query_file_system_space;
  return query;
}

// Returns a copy so that the lock is released before the query runs. A slow file system then does
// not block a swap, and a swap does not pull the callable from under a running call.
FileSystemSpaceQuery current_space_query() {
  std::lock_guard lock(space_query_mutex());
  return space_query_slot();
}

}  // namespace

// Written out by hand because std::to_string has no 128-bit overload. Digits come out lowest
// first, so 120 is collected as "021" and then reversed. Zero needs its own case, since the loop
// would leave an empty string.
std::string decimal_u128(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Makes the 8-byte length field plus the header end on a multiple of kAlignedDataBoundary. With a
// boundary of 64, for instance, a 100-byte header uses 108 bytes, 108 % 64 is 44, and 20 spaces
// bring the total to 128. Trailing spaces are insignificant in JSON, and data offsets count from
// the end of the header, so neither the parsed content nor the offsets change.
std::string pad_aligned_safetensors_header(std::string header_json) {
  const std::uint64_t used = (8 + header_json.size()) % kAlignedDataBoundary;
  if (used != 0) {
    header_json.append(static_cast<std::size_t>(kAlignedDataBoundary - used), ' ');
  }
  return header_json;
}

// ---- Identity, names and checks ----

Result<fs::path> mmap_aligned_safetensors_sidecar_path(const fs::path& weights_path) {
  const fs::path file_name = weights_path.filename();
  const std::string name = file_name.string();
  // Paths such as "dir/" or ".." have no file name to derive a sidecar from. The UTF-8 check also
  // matters because the name is built as text.
  if (name.empty() || name == "." || name == ".." || !parly::common::is_valid_utf8(name)) {
    return fail(fmt::format("invalid safetensors path for mmap alignment: {}", weights_path.string()));
  }
  std::string_view stem = name;
  // A name without the suffix is kept whole: "weights.bin" becomes
  // "weights.bin.aligned.safetensors".
  if (stem.ends_with(kSafetensorsSuffix)) {
    stem.remove_suffix(kSafetensorsSuffix.size());
  }
  return weights_path.parent_path() / (std::string(stem) + std::string(kAlignedSuffix));
}

// Stays in the sidecar's directory, so the final rename does not cross file systems, where it
// would fail. For process 42, "m/model.aligned.safetensors" gives
// "m/.model.aligned.safetensors.tmp-42".
fs::path mmap_aligned_sidecar_temp_path(const fs::path& sidecar_path, std::uint64_t pid) {
  std::string name = sidecar_path.filename().string();
  if (!parly::common::is_valid_utf8(name)) {
    name = "model.aligned.safetensors";
  }
  return sidecar_path.parent_path() / ("." + name + ".tmp-" + std::to_string(pid));
}

// Identifies the source by size and modification time, without reading its content. The writer
// stores both values in the sidecar, and a later lookup compares them with the source as it is
// then.
Result<MmapAlignedSourceIdentity> mmap_aligned_source_identity(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return fail(fmt::format("failed reading safetensors source metadata {}: {}", path.string(), errno_text(errno)));
  }
  const struct timespec modified = status.st_mtim;
  // The seconds are converted to unsigned below; a negative time would turn into an enormous one.
  if (modified.tv_sec < 0 || modified.tv_nsec < 0) {
    return fail(fmt::format("safetensors source modified time is before unix epoch {}: {}", path.string(),
                            "modification time precedes 1970-01-01"));
  }
  MmapAlignedSourceIdentity identity;
  identity.file_bytes = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
  // Widened to 128 bits before the multiplication, so large second counts cannot overflow.
  // 1700000000 seconds and 5 nanoseconds give 1700000000000000005.
  identity.modified_unix_nanos =
      static_cast<unsigned __int128>(static_cast<std::uint64_t>(modified.tv_sec)) * 1000000000u +
      static_cast<std::uint64_t>(modified.tv_nsec);
  return identity;
}

// False means a readable file that carries no stamp or a different one. An error means the header
// could not be opened, read or parsed, and the two callers treat that case differently.
Result<bool> mmap_aligned_sidecar_matches_source_identity(const fs::path& sidecar_path,
                                                          const MmapAlignedSourceIdentity& identity) {
  auto opened = parly::common::open_regular_file(sidecar_path);
  if (!opened) {
    return fail(fmt::format("failed opening safetensors header {}: {}", sidecar_path.string(), opened.error().chain()));
  }
  const FileDescriptor file = std::move(*opened);
  PARLY_TRY(header, read_header_object(file.get(), sidecar_path, std::nullopt, {}));
  const auto metadata = header->find("__metadata__");
  if (metadata == header->end() || !metadata->is_object()) {
    return false;
  }
  // The stamps are compared as decimal text, exactly as the writer stored them. A missing key or a
  // JSON number counts as a mismatch, and the string test must precede get_ref, which throws on
  // another type.
  const auto matches = [&](std::string_view key, const std::string& expected) {
    const auto value = metadata->find(std::string(key));
    return value != metadata->end() && value->is_string() && value->get_ref<const std::string&>() == expected;
  };
  return matches(kAlignedSourceFileBytesKey, std::to_string(identity.file_bytes)) &&
         matches(kAlignedSourceModifiedKey, decimal_u128(identity.modified_unix_nanos));
}

// An empty list counts as aligned. The scan stops at the first misaligned tensor, so an
// unsupported element type further along is not reported in that case.
Result<bool> safetensors_catalog_is_dtype_aligned(std::span<const SafetensorsTensorInfo> tensors) {
  for (const SafetensorsTensorInfo& info : tensors) {
    auto dtype = info.dtype_mlx();
    if (!dtype) {
      return std::unexpected(Error(dtype.error()));
    }
    const std::size_t size = parly_mlx::dtype_size(*dtype);
    // Tests the position in the file, not the offset in the data area, because a mapping exposes
    // file positions. A 4-byte type at position 1026 fails (1026 % 4 is 2), while 1-byte types fit
    // anywhere.
    if (size > 1 && info.file_range.first % size != 0) {
      return false;
    }
  }
  return true;
}

// Compares layout, not tensor bytes. It uses data_offsets rather than file_range because the
// re-written header may have another length, which shifts file positions while offsets within the
// data area stay equal. Tensors are paired by index, so both catalogs must list them in the same
// order.
bool safetensors_catalogs_have_same_payload(const SafetensorsCatalog& a, const SafetensorsCatalog& b) {
  if (data_area_size(a) != data_area_size(b) || a.tensors.size() != b.tensors.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.tensors.size(); ++i) {
    const SafetensorsTensorInfo& x = a.tensors[i];
    const SafetensorsTensorInfo& y = b.tensors[i];
    if (x.name != y.name || x.dtype != y.dtype || x.shape != y.shape || x.data_offsets != y.data_offsets) {
      return false;
    }
  }
  return true;
}

// ---- Free space ----

std::expected<FileSystemSpace, std::error_code> query_file_system_space(const fs::path& directory) {
  struct statvfs figures {};
  if (::statvfs(directory.c_str(), &figures) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // f_bavail counts blocks open to unprivileged users, which can be fewer than the free blocks.
  // POSIX expresses it in units of f_frsize; f_bsize is carried along as a fallback.
  return FileSystemSpace{static_cast<std::uint64_t>(figures.f_bavail), static_cast<std::uint64_t>(figures.f_frsize),
                         static_cast<std::uint64_t>(figures.f_bsize)};
}

// Swaps the process-wide query and keeps the previous one for the destructor. Nested scopes must
// end in reverse order, or an outer query would be restored too early.
ScopedFileSystemSpaceQuery::ScopedFileSystemSpaceQuery(FileSystemSpaceQuery query) {
  std::lock_guard lock(space_query_mutex());
  previous_ = std::exchange(space_query_slot(), std::move(query));
}

ScopedFileSystemSpaceQuery::~ScopedFileSystemSpaceQuery() {
  std::lock_guard lock(space_query_mutex());
  space_query_slot() = std::move(previous_);
}

Result<void> ensure_mmap_aligned_sidecar_space(const fs::path& sidecar_path, std::uint64_t sidecar_bytes) {
  fs::path directory = sidecar_path.parent_path();
  // A bare file name has an empty parent, which statvfs would reject; "." names the same
  // directory.
  if (directory.empty()) {
    directory = ".";
  }
  // A C string ends at the first nul, so the system call would otherwise be asked about a shorter,
  // different path.
  if (directory.native().find('\0') != std::string::npos) {
    return fail(fmt::format("cannot check available space for path with interior nul byte: {}", directory.string()));
  }
  const FileSystemSpaceQuery query = current_space_query();
  auto space = query(directory);
  if (!space) {
    return fail(fmt::format("failed checking available space for {}: {}", directory.string(), space.error().message()));
  }
  // The available count is in fragments. With 1000 blocks and a fragment size of 4096, 4096000
  // bytes are available; the block size stands in when the fragment size is reported as 0.
  const std::uint64_t unit = space->fragment_size != 0 ? space->fragment_size : space->block_size;
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(space->blocks_available, unit, &available)) {
    return fail(fmt::format("available space is too large to represent for {}", directory.string()));
  }
  std::uint64_t required = 0;
  // On overflow the requirement is capped at the largest value instead of wrapping to a small one
  // that would pass the test.
  if (__builtin_add_overflow(sidecar_bytes, kAlignedSidecarHeadroomBytes, &required)) {
    required = std::numeric_limits<std::uint64_t>::max();
  }
  if (available >= required) {
    return {};
  }
  return fail(fmt::format(
      "insufficient free space for mmap-aligned safetensors sidecar {}: need at least {:.1f} MB "
      "including {:.1f} MB headroom, available {:.1f} MB",
      sidecar_path.string(), static_cast<double>(required) / kBytesPerMb,
      static_cast<double>(kAlignedSidecarHeadroomBytes) / kBytesPerMb, static_cast<double>(available) / kBytesPerMb));
}

// ---- The writer ----

Result<void> write_aligned_safetensors_header_copy(const fs::path& source_path, const fs::path& sidecar_path,
                                                   const SafetensorsCatalog& source_catalog,
                                                   const MmapAlignedSourceIdentity& identity) {
  // An empty parent means the current directory, which needs no creating. Directories that already
  // exist are not an error.
  if (const fs::path dir = sidecar_path.parent_path(); !dir.empty()) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
      return fail(fmt::format("failed creating mmap-aligned safetensors dir {}: {}", dir.string(), error.message()));
    }
  }
  const fs::path temp_path = mmap_aligned_sidecar_temp_path(sidecar_path, static_cast<std::uint64_t>(::getpid()));
  {
    // A leftover of an earlier run of a process with this id.
    std::error_code ignored;
    // The exclusive create below fails if the name exists, so a leftover has to go first. A failed
    // removal is ignored here because that open will report it.
    fs::remove(temp_path, ignored);
  }

  auto opened_source = parly::common::open_regular_file(source_path);
  if (!opened_source) {
    return fail(
        fmt::format("failed opening source safetensors {}: {}", source_path.string(), opened_source.error().chain()));
  }
  // Header and payload are both read through this one descriptor, so a file renamed over the
  // source path midway cannot mix two files.
  const FileDescriptor source = std::move(*opened_source);
  // The payload seek below uses data_start from the catalog loaded earlier. If the header length
  // has changed since, that position no longer marks the start of the data, so the copy is
  // refused.
  PARLY_TRY(header, read_header_object(source.get(), source_path, source_catalog.header_len,
                                       "safetensors header length changed while preparing mmap alignment copy: "));
  auto metadata = header->find("__metadata__");
  // Existing metadata entries are kept; only the two stamp keys are added or overwritten.
  if (metadata == header->end()) {
    metadata = header->emplace("__metadata__", nlohmann::json::object()).first;
  }
  if (!metadata->is_object()) {
    return fail(fmt::format("safetensors __metadata__ must be an object for mmap alignment: {}", source_path.string()));
  }
  (*metadata)[std::string(kAlignedSourceFileBytesKey)] = std::to_string(identity.file_bytes);
  (*metadata)[std::string(kAlignedSourceModifiedKey)] = decimal_u128(identity.modified_unix_nanos);

  // dump throws on strings that are not valid UTF-8, so the exception is turned into an Error like
  // the other failures.
  std::string padded;
  try {
    // nlohmann's objects keep their members in ascending key order at every level.
    padded = pad_aligned_safetensors_header(header->dump());
  } catch (const std::exception& e) {
    return fail(fmt::format("failed serializing mmap-aligned safetensors header: {}", e.what()));
  }

  // The whole file: length field, padded header, data area.
  std::uint64_t sidecar_bytes = 0;
  if (__builtin_add_overflow(std::uint64_t{8} + padded.size(), data_area_size(source_catalog), &sidecar_bytes)) {
    return fail("mmap-aligned safetensors sidecar size overflow");
  }
  // Checked before the temporary file is created, so a refusal leaves nothing to clean up.
  if (auto space = ensure_mmap_aligned_sidecar_space(sidecar_path, sidecar_bytes); !space) {
    return space;
  }
  engine_logger()->info(
      "voxparly mmap weights creating aligned safetensors sidecar source={} sidecar={} "
      "sidecar_mb={}",
      source_path.string(), sidecar_path.string(), static_cast<double>(sidecar_bytes) / kBytesPerMb);

  // A new file of this process's own: whatever stands at the name (a link planted there) is refused.
  FileDescriptor temp(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!temp.valid()) {
    return fail(fmt::format("failed creating mmap-aligned safetensors temp file {}: {}", temp_path.string(),
                            errno_text(errno)));
  }
  // Armed only once the exclusive create has succeeded; earlier, it could delete an entry this
  // call did not make. From here on, each early return removes the temporary file.
  TempFileCleanup cleanup(temp_path);

  std::array<char, 8> length_bytes{};
  const std::uint64_t padded_len = padded.size();
  for (std::size_t i = 0; i < length_bytes.size(); ++i) {
    // The format wants the length as 8 little-endian bytes. Shifting gives that order on any host:
    // 1016 is 0x3F8 and is written as F8 03 followed by six zero bytes.
    length_bytes[i] = static_cast<char>((padded_len >> (8 * i)) & 0xFF);
  }
  if (const int error = write_all(temp.get(), length_bytes.data(), length_bytes.size()); error != 0) {
    return fail(fmt::format("failed writing aligned safetensors header length: {}", errno_text(error)));
  }
  if (const int error = write_all(temp.get(), padded.data(), padded.size()); error != 0) {
    return fail(fmt::format("failed writing aligned safetensors header: {}", errno_text(error)));
  }
  // Reading the header moved the source position. The copy starts from the current position, so it
  // must be set to the first data byte.
  if (::lseek(source.get(), static_cast<off_t>(source_catalog.data_start), SEEK_SET) < 0) {
    return fail(fmt::format("failed seeking safetensors payload {}: {}", source_path.string(), errno_text(errno)));
  }
  // The target position already stands right after the padded header. The copy runs to the
  // source's actual end, not to the length in the catalog; ensure_mmap_aligned_safetensors_path
  // compares the data area sizes afterwards.
  if (const int error = copy_to_end(source.get(), temp.get()); error != 0) {
    return fail(fmt::format("failed copying safetensors payload: {}", errno_text(error)));
  }
  // Flushed before the rename, since otherwise a crash could leave the final name pointing at data
  // that had not reached the disk.
  if (::fsync(temp.get()) != 0) {
    return fail(fmt::format("failed syncing mmap-aligned safetensors copy: {}", errno_text(errno)));
  }
  // A close that fails after the flush still means the copy may be incomplete.
  if (const int error = temp.close(); error != 0) {
    return fail(fmt::format("failed syncing mmap-aligned safetensors copy: {}", errno_text(error)));
  }
  // The rename replaces the directory entry, not the bytes: a mapping of an older sidecar keeps
  // the old file's contents.
  if (::rename(temp_path.c_str(), sidecar_path.c_str()) != 0) {
    return fail(fmt::format("failed installing mmap-aligned safetensors copy {} -> {}: {}", temp_path.string(),
                            sidecar_path.string(), errno_text(errno)));
  }
  // The temporary name no longer exists after the rename, so there is nothing left for the cleanup
  // to remove.
  cleanup.disarm();
  engine_logger()->info("voxparly mmap weights installed aligned safetensors sidecar source={} sidecar={}",
                        source_path.string(), sidecar_path.string());
  return {};
}

// ---- Lookups ----

Result<std::optional<fs::path>> existing_mmap_aligned_safetensors_path(const fs::path& weights_path) {
  // An index names several shards and has no single sidecar. The lookup answers "none" here,
  // whereas ensure_mmap_aligned_safetensors_path reports an error.
  if (is_sharded_index(weights_path)) {
    return std::optional<fs::path>();
  }
  PARLY_TRY(source, load_checked_catalog(weights_path));
  const SafetensorsCatalog& catalog = source->catalog;
  // An aligned source serves as its own result, and a sidecar beside it is not looked at.
  if (source->aligned) {
    return std::optional<fs::path>(weights_path);
  }
  PARLY_TRY(sidecar, mmap_aligned_safetensors_sidecar_path(weights_path));
  struct stat sidecar_status {};
  // Whatever the reason stat fails, the sidecar counts as absent.
  if (::stat(sidecar->c_str(), &sidecar_status) != 0) {
    return std::optional<fs::path>();
  }
  PARLY_TRY(identity, mmap_aligned_source_identity(weights_path));
  // A damaged sidecar is a miss rather than an error, so the ensure function goes on to write a
  // new one. Failures on the source itself are still returned.
  auto sidecar_catalog = SafetensorsCatalog::load(*sidecar);
  if (!sidecar_catalog) {
    return std::optional<fs::path>();
  }
  PARLY_TRY(sidecar_aligned, safetensors_catalog_is_dtype_aligned(sidecar_catalog->tensors));
  // Layout alone cannot reveal weights changed in place with the same shapes; the identity check
  // that follows covers a changed size or time.
  if (!*sidecar_aligned || !safetensors_catalogs_have_same_payload(catalog, *sidecar_catalog)) {
    return std::optional<fs::path>();
  }
  auto matches = mmap_aligned_sidecar_matches_source_identity(*sidecar, *identity);
  // An unreadable stamp and a different stamp both end as "none" here.
  if (matches && *matches) {
    return std::optional<fs::path>(std::move(*sidecar));
  }
  return std::optional<fs::path>();
}

// Returns a path whose tensors are aligned: the source itself, a matching sidecar, or one written
// now and checked again.
Result<fs::path> ensure_mmap_aligned_safetensors_path(const fs::path& weights_path) {
  if (is_sharded_index(weights_path)) {
    return fail(
        fmt::format("voxparly mmap weights require a single safetensors shard, got index {}", weights_path.string()));
  }
  PARLY_TRY(source, load_checked_catalog(weights_path));
  const SafetensorsCatalog& catalog = source->catalog;
  if (source->aligned) {
    engine_logger()->info("voxparly mmap weights using dtype-aligned safetensors source path={}",
                          weights_path.string());
    return weights_path;
  }
  // Taken before the copy starts. If the source is modified while it is being copied, its new time
  // or size will not match this stamp, and the next lookup turns the sidecar down.
  PARLY_TRY(identity, mmap_aligned_source_identity(weights_path));
  PARLY_TRY(sidecar, mmap_aligned_safetensors_sidecar_path(weights_path));
  PARLY_TRY(existing, existing_mmap_aligned_safetensors_path(weights_path));
  if (*existing) {
    engine_logger()->info("voxparly mmap weights reusing aligned safetensors sidecar source={} sidecar={}",
                          weights_path.string(), (*existing)->string());
    return std::move(**existing);
  }
  if (auto written = write_aligned_safetensors_header_copy(weights_path, *sidecar, catalog, *identity); !written) {
    return std::unexpected(std::move(written.error()));
  }

  const auto invalid = [&] {
    return fail(fmt::format("generated mmap-aligned safetensors copy failed validation: {}", sidecar->string()));
  };
  // Reads the new file back from its final path. Padding moves only the start of the data area, so
  // a 4-byte tensor at data offset 6 stays misaligned when that start is a multiple of 4, and the
  // copy is then refused here.
  PARLY_TRY(written, load_checked_catalog(*sidecar));
  if (!written->aligned || !safetensors_catalogs_have_same_payload(catalog, written->catalog)) {
    return invalid();
  }
  // Unlike in the lookup, a failure to read the stamp is returned as an error, because this file
  // has just been written.
  PARLY_TRY(matches, mmap_aligned_sidecar_matches_source_identity(*sidecar, *identity));
  if (!*matches) {
    return invalid();
  }
  return std::move(*sidecar);
}

// The index is handled first because the ensure function would fail on it; an empty result means
// there is no single file to map. Otherwise the path may be the source itself.
Result<std::optional<fs::path>> Model::prepare_mmap_weights_artifact(const fs::path& weights_path) {
  if (is_sharded_index(weights_path)) {
    return std::optional<fs::path>();
  }
  PARLY_TRY(path, ensure_mmap_aligned_safetensors_path(weights_path));
  return std::optional<fs::path>(std::move(*path));
}

}  // namespace voxparly
