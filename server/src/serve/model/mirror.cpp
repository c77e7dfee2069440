// Mirror download: manifest, verified archive, safe unpacking and install by rename. A failure at
// any step leaves an installed copy of the model as it was.
#include "serve/model/mirror.h"
#include "serve/model/sha256.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <memory>
#include <ostream>
#include <system_error>

#include "common/ascii.h"
#include "common/file_descriptor.h"
#include "common/saturating.h"
#include "common/strict_json.h"
#include "common/try.h"
#include "common/utf8.h"
#include "serve/model/cache.h"
#include "serve/model/checks.h"
#include "serve/model/inventory.h"
#include "serve/paths.h"

#ifndef PARLY_DEFAULT_MODEL_MIRROR_URL
// A build can define its own value. Trailing slashes in it do no harm, since
// default_model_mirror_url strips them before a path is appended.
#define PARLY_DEFAULT_MODEL_MIRROR_URL "https://model-mirror.parly.invalid"
#endif

namespace serve::model {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::size_t kReadChunk = 256 * 1024;
// 16 MiB, or 16777216 bytes. The manifest is gathered in memory before parsing, so its size needs
// a bound.
constexpr std::size_t kManifestMaxBytes = 16u << 20;
constexpr std::uint64_t kUnpackedFactor = 16;
constexpr std::uint64_t kUnpackedFloor = std::uint64_t{16} << 20;
// The byte cap alone would not bound an archive of countless empty files or folders.
constexpr std::size_t kMaxArchiveEntries = 100000;

using parly::common::saturating_add;
using parly::common::saturating_mul;

std::string_view trim(std::string_view text) {
  return parly::common::trim_whitespace(text);
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::string system_error_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

using parly::common::ascii_lower;

// ---- Manifest ----

std::expected<std::string, std::string> string_member(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, it->type_name()));
  }
  return it->get<std::string>();
}

std::expected<ModelMirrorEntry, std::string> parse_entry(const nlohmann::json& o) {
  if (!o.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a model entry", o.type_name()));
  ModelMirrorEntry e;
  // Pairs each key with the field it fills. The first key that is missing or not a string ends the
  // parse, so the message names the earliest one in this order.
  for (const auto& [key, field] : {std::pair{"id", &e.id},
                                   {"version", &e.version},
                                   {"archive_path", &e.archive_path},
                                   {"archive_sha256", &e.archive_sha256},
                                   {"archive_root", &e.archive_root}}) {
    PARLY_TRY(value, string_member(o, key));
    *field = std::move(*value);
  }
  const auto size = o.find("archive_size_bytes");
  if (size == o.end()) return std::unexpected("missing field `archive_size_bytes`");
  // nlohmann::json stores a non-negative integer literal as unsigned, so 0 passes while -1, 1.5
  // and "5" are refused. An integer beyond 64 bits is parsed as a floating-point number and
  // refused too.
  if (!size->is_number_unsigned()) {
    return std::unexpected(fmt::format("invalid type for `archive_size_bytes`: {}, expected an unsigned 64-bit integer",
                                       size->type_name()));
  }
  e.archive_size_bytes = size->get<std::uint64_t>();
  return e;
}

// ---- Archive download ----

class Fd {
 public:
  // Sole owner of a descriptor, hence not copyable; a negative value means there is nothing to
  // close.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself (the last chance to see a write error).
  int close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    // Forgotten even when the close fails: the number may soon belong to another file, which a
    // second close in the destructor would hit.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// ---- Archive extraction ----

// Feeds libarchive the decoded bytes of the zstd stream, one decoder output buffer at a time.
struct ZstdSource {
  // Descriptor and decoder are borrowed. extract_model_archive owns both and keeps them alive
  // longer than the reader that calls zstd_read.
  int fd = -1;
  ZSTD_DStream* stream = nullptr;
  std::vector<char> in_buffer;
  std::vector<char> out_buffer;
  // The part from pos to size is still undecoded. Starting out empty makes the first call read
  // from the file.
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool file_done = false;
  std::size_t last_hint = 0;  // 0 once a frame is complete
  // Tells an empty file from a finished frame, because last_hint is 0 in both cases.
  bool started = false;
};

// Read callback for libarchive: a positive count hands over that many bytes, 0 means the end, and
// -1 a failure described by archive_set_error. A decoder step may consume input without producing
// output; the loop then goes on, since returning 0 would end the archive early.
la_ssize_t zstd_read(struct archive* a, void* client, const void** buffer) {
  auto* src = static_cast<ZstdSource*>(client);
  for (;;) {
    // The file is read again once the decoder has used up the buffer; refilling it sooner would
    // overwrite bytes not yet decoded.
    if (src->in.pos == src->in.size && !src->file_done) {
      ssize_t n;
      do {
        n = ::read(src->fd, src->in_buffer.data(), src->in_buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        archive_set_error(a, errno, "failed reading compressed archive: %s", system_error_text(errno).c_str());
        return -1;
      }
      if (n == 0) {
        src->file_done = true;
      } else {
        src->in = ZSTD_inBuffer{src->in_buffer.data(), static_cast<std::size_t>(n), 0};
      }
    }
    if (src->in.pos == src->in.size && src->file_done) {
      // The decoder returns 0 when a frame is complete and fully flushed, so any other last value
      // at the end of the file means that the frame was cut short.
      if (!src->started || src->last_hint != 0) {
        archive_set_error(a, EIO, "truncated zstd stream");
        return -1;
      }
      return 0;
    }
    ZSTD_outBuffer out{src->out_buffer.data(), src->out_buffer.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(src->stream, &out, &src->in);
    if (ZSTD_isError(hint)) {
      archive_set_error(a, EIO, "zstd decoding failed: %s", ZSTD_getErrorName(hint));
      return -1;
    }
    src->started = true;
    src->last_hint = hint;
    if (out.pos > 0) {
      *buffer = src->out_buffer.data();
      // The bytes lie in out_buffer, which the next call overwrites. libarchive allows this, as it
      // needs a block just until it asks for the next one.
      return static_cast<la_ssize_t>(out.pos);
    }
  }
}

// The entry's path below the destination: no absolute path, no "..", "." and empty parts dropped.
std::expected<fs::path, std::string> safe_relative_path(std::string_view name) {
  if (name.empty()) return std::unexpected("archive entry without a name");
  if (name.front() == '/') return std::unexpected(fmt::format("archive entry has an absolute path: {}", name));
  fs::path out;
  std::size_t start = 0;
  // Compares whole parts, so "..x" is an ordinary name, while "a/../b" is refused although it
  // would stay inside. "a/./b//c" becomes a/b/c, and "./" becomes an empty path, which the caller
  // takes as the destination itself.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::unexpected(fmt::format("archive entry leads outside the folder: {}", name));
    if (!part.empty() && part != ".") out /= std::string(part);
    if (end == name.size()) break;
    start = end + 1;
  }
  return out;
}

// libarchive returns null when a name cannot be converted to the current locale; the UTF-8 form is
// tried next. An empty result is then refused by safe_relative_path.
std::string entry_name(struct archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  return {};
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Unpacks every entry; the message is the reader's or the refusal's text.
std::expected<void, std::string> unpack_entries(struct archive* a, const fs::path& destination,
                                                std::uint64_t max_unpacked_bytes) {
  // Counts the bytes actually read over all entries. The cap is for the archive as a whole, not
  // for one file.
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  std::vector<char> buffer(kReadChunk);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    // ARCHIVE_WARN still delivers a usable entry; the codes below it, failed and fatal, do not.
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(a);
      return std::unexpected(why ? std::string(why) : std::string("unreadable tar entry"));
    }
    // Counted before the type is looked at, so folders count too. Entry 100000 passes and entry
    // 100001 is refused.
    if (++entries > kMaxArchiveEntries) {
      return std::unexpected(fmt::format("archive holds more than {} entries", kMaxArchiveEntries));
    }
    const std::string name = entry_name(entry);
    PARLY_TRY(relative, safe_relative_path(name));
    // Tested apart from the type, since libarchive keeps the link target beside the file type and
    // such an entry can look like a regular file.
    if (archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected(fmt::format("archive entry is a hard link: {}", name));
    }
    const auto type = archive_entry_filetype(entry);
    const fs::path target = destination / *relative;
    std::error_code ec;
    if (type == AE_IFDIR) {
      // For "./" the relative path is empty and the destination already exists, so there is
      // nothing to create and ec stays clear.
      if (!relative->empty()) fs::create_directories(target, ec);
      if (ec) return std::unexpected(fmt::format("failed creating {}: {}", target.string(), ec.message()));
      continue;
    }
    // With no links unpacked, a later entry cannot be written through one to a place outside the
    // destination.
    if (type == AE_IFLNK) return std::unexpected(fmt::format("archive entry is a symbolic link: {}", name));
    if (type != AE_IFREG) return std::unexpected(fmt::format("archive entry is not a regular file: {}", name));
    if (relative->empty()) return std::unexpected(fmt::format("archive entry without a file name: {}", name));

    const auto declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Refuses by the declared size before the file is created: with 900 bytes unpacked, a cap of
    // 1000 and 200 declared, 1100 is too much. An entry without a size counts as 0 here and is
    // bounded by the running count below.
    if (declared < 0 || saturating_add(unpacked, static_cast<std::uint64_t>(declared)) > max_unpacked_bytes) {
      return std::unexpected(fmt::format("archive unpacks to more than {} bytes", max_unpacked_bytes));
    }
    // An archive may list a file without an entry for its folder, so the parents are created here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("failed creating {}: {}", target.parent_path().string(), ec.message()));
    // Drops the set-id and sticky bits and lets the owner read and write: 04755 becomes 0755 and
    // 0444 becomes 0644, before the umask applies.
    const mode_t mode = (static_cast<mode_t>(archive_entry_perm(entry)) & 0777) | 0600;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0)
      return std::unexpected(fmt::format("failed creating {}: {}", target.string(), system_error_text(errno)));
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a);
        return std::unexpected(why ? std::string(why) : std::string("unreadable tar data"));
      }
      unpacked = saturating_add(unpacked, static_cast<std::uint64_t>(n));
      // Checked before the write, so no more than the permitted number of bytes reaches the disk.
      if (unpacked > max_unpacked_bytes) {
        return std::unexpected(fmt::format("archive unpacks to more than {} bytes", max_unpacked_bytes));
      }
      if (parly::common::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))) != 0) {
        return std::unexpected(fmt::format("failed writing {}: {}", target.string(), system_error_text(errno)));
      }
    }
    if (archive_entry_mtime_is_set(entry)) {
      // The access time is left alone and the modification time restored. This follows the last
      // write, which would otherwise set the time anew. A failure is ignored because the contents
      // do not depend on it.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      (void)::futimens(out.get(), times);
    }
    if (out.close() != 0) {
      return std::unexpected(fmt::format("failed writing {}: {}", target.string(), system_error_text(errno)));
    }
  }
}

// ---- Download steps ----

std::expected<ModelMirrorManifest, Error> fetch_manifest(const std::string& base_url,
                                                         const ModelCommandContext& context) {
  const std::string url = base_url + "/manifest.json";
  std::string body;
  const HttpBodySink sink = [&](std::span<const char> chunk) -> std::optional<Error> {
    if (body.size() + chunk.size() > kManifestMaxBytes) {
      return Error(fmt::format("manifest is larger than {} bytes", kManifestMaxBytes));
    }
    body.append(chunk.data(), chunk.size());
    return std::nullopt;
  };
  auto outcome = http_get(url, sink, context.http);
  if (!outcome) {
    return std::unexpected(
        std::move(outcome.error()).context(fmt::format("failed fetching model manifest from {}", url)));
  }
  // The status goes before the sink's own refusal: if the body of an error reply was too large,
  // the HTTP status is the more useful message.
  if (outcome->status < 200 || outcome->status > 299) {
    return std::unexpected(
        Error(fmt::format("model manifest fetch failed: HTTP {}", http_status_text(outcome->status))));
  }
  if (outcome->stopped) {
    return std::unexpected(
        std::move(*outcome->stopped).context(fmt::format("failed parsing model manifest from {}", url)));
  }
  auto manifest = parse_model_mirror_manifest(body);
  if (!manifest) {
    return std::unexpected(
        std::move(manifest.error()).context(fmt::format("failed parsing model manifest from {}", url)));
  }
  return std::move(*manifest);
}

// Without slashes and without a leading dot, which also rules out "." and "..", the root names a
// folder directly inside the models folder.
bool valid_archive_root(std::string_view root) {
  const std::string_view t = trim(root);
  // A name starting with a dot could be one of the work folders (".NAME.download") that are
  // removed after the install, or a hidden folder the model list never shows.
  return !t.empty() && !t.starts_with('.') && t.find('/') == std::string_view::npos &&
         t.find('\\') == std::string_view::npos;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Accepts a folder that already exists, contents included; it is empty because the caller removes
// any leftover first.
std::expected<void, Error> create_fresh_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(fmt::format("failed creating {}", dir.string()), ec.message()));
  return {};
}

// Moves the new folder into place. An existing copy is first renamed aside (into the extraction
// folder, which is removed afterwards) and put back if the new one cannot be moved in, so there is
// never a moment without a usable copy that a failure could make permanent.
std::expected<void, Error> install_model_dir(const fs::path& unpacked, const fs::path& target,
                                             const fs::path& extract_dir) {
  std::error_code ec;
  // Looks at the entry itself, so a link at the target, even a dangling one, counts as present and
  // is moved aside as a link.
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  const fs::path aside = extract_dir / ".replaced-model";
  if (had_target) {
    // A rename onto a folder that is not empty fails, so anything already at this path has to go
    // first.
    remove_quietly(aside);
    fs::rename(target, aside, ec);
    if (ec) return std::unexpected(Error(fmt::format("failed clearing {}", target.string()), ec.message()));
  }
  // A rename within one file system puts the whole folder in place in one step; readers never see
  // a half-copied model.
  fs::rename(unpacked, target, ec);
  if (ec) {
    if (had_target) {
      std::error_code restore_ec;
      fs::rename(aside, target, restore_ec);
    }
    return std::unexpected(
        Error(fmt::format("failed installing model from {} to {}", unpacked.string(), target.string()), ec.message()));
  }
  return {};
}

std::expected<void, Error> emit_result(const ModelMirrorEntry& entry, const std::string& model_id,
                                       const fs::path& target, bool activated, bool skipped, bool json,
                                       const ModelCommandContext& context) {
  // Resolves at the final place, because paths found in the extraction folder no longer hold after
  // the rename. This also serves the run that skipped the download.
  PARLY_TRY(artifacts, resolve_model_artifacts_for_paths(target, std::nullopt));
  PARLY_TRY(aligned, prepare_mmap_weights_artifact_for_cache(*artifacts, context.prepare_mmap_weights));
  ModelDownloadResult result;
  // Must precede the move of the artifacts into the result below, which leaves the original
  // emptied.
  result.checks = build_artifact_checks(*artifacts);
  result.source = std::string(kMirrorSource);
  result.model_id = model_id;
  result.model_dir = target;
  result.model_name = entry.archive_root;
  result.artifacts = std::move(*artifacts);
  result.mmap_weights_path = std::move(*aligned);
  result.json = json;
  result.activated = activated;
  result.download_skipped = skipped;
  return emit_download_result(std::move(result), context.out_stream());
}

}  // namespace

// All folders must lie on one file system, since the move is a plain rename. A replaced copy ends
// up in work_dir, which the caller has to remove.
std::expected<void, Error> install_model_folder(const fs::path& finished, const fs::path& target,
                                                const fs::path& work_dir) {
  return install_model_dir(finished, target, work_dir);
}

std::string default_model_mirror_url() {
  return without_trailing_slashes(PARLY_DEFAULT_MODEL_MIRROR_URL);
}

std::string model_mirror_base_url() {
  if (const char* value = std::getenv(kModelMirrorUrlVariable)) {
    const std::string_view text(value);
    if (parly::common::is_valid_utf8(text)) {
      // Blanks go first, then slashes. A value of "///" strips down to nothing and, like a blank
      // or non-UTF-8 one, gives way to the default.
      std::string base = without_trailing_slashes(trim(text));
      if (!base.empty()) return base;
    }
  }
  return default_model_mirror_url();
}

namespace {

std::expected<ModelMirrorManifest, std::string> read_manifest(std::string_view text) {
  auto doc = parly::common::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected a manifest object", doc->type_name()));
  const auto models = doc->find("models");
  if (models == doc->end()) return std::unexpected("missing field `models`");
  if (!models->is_array()) {
    return std::unexpected(fmt::format("invalid type for `models`: {}, expected a sequence", models->type_name()));
  }
  ModelMirrorManifest manifest;
  // One malformed entry refuses the whole manifest, even if another model was asked for. Members
  // that are not looked up are ignored.
  for (const auto& item : *models) {
    PARLY_TRY(entry, parse_entry(item));
    manifest.models.push_back(std::move(*entry));
  }
  return manifest;
}

}  // namespace

std::expected<ModelMirrorManifest, Error> parse_model_mirror_manifest(std::string_view text) {
  auto manifest = read_manifest(text);
  if (!manifest) return std::unexpected(Error(std::move(manifest.error()), parly::common::ErrorKind::invalid_input));
  return std::move(*manifest);
}

// An accepted value becomes part of the work folder and archive file names, so it must stay a
// single path part. A blank value takes the default, and " x " becomes "x"; the default itself is
// not checked.
std::expected<std::string, Error> mirror_selection_value(const std::optional<std::string>& value,
                                                         std::string_view default_value, std::string_view label) {
  if (!value || trim(*value).empty()) return std::string(default_value);
  const std::string_view t = trim(*value);
  if (t == "." || t == ".." || t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) {
    return std::unexpected(Error(fmt::format("mirror {} must not contain path separators", label)));
  }
  return std::string(t);
}

std::uint64_t mirror_required_free_bytes(std::uint64_t archive_size_bytes) {
  // Leaves room for the archive beside its unpacked files: 1 GiB asks for the minimum of 6 GiB, 4
  // GiB for 12 GiB. An absurd size saturates instead of wrapping round to a small demand.
  return std::max(saturating_mul(archive_size_bytes, 3), 6 * kGiB);
}

std::uint64_t mirror_unpacked_size_cap(std::uint64_t archive_size_bytes) {
  // For an archive of 100 MiB the cap is 1600 + 16 = 1616 MiB. The added 16 MiB keeps tiny, highly
  // compressible archives from being refused.
  return saturating_add(saturating_mul(archive_size_bytes, kUnpackedFactor), kUnpackedFloor);
}

std::expected<void, Error> download_archive_from_mirror(const std::string& base_url, const ModelMirrorEntry& entry,
                                                        const fs::path& archive_file,
                                                        const ModelCommandContext& context) {
  std::string_view path = entry.archive_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string url = fmt::format("{}/{}", without_trailing_slashes(base_url), path);
  std::ostream& err = context.err_stream();
  err << fmt::format("downloading {} {} from {}\n", entry.id, entry.version, url) << std::flush;

  const std::uint64_t expected = entry.archive_size_bytes;
  // Opened on the first chunk, so a transfer that fails before any data arrives creates no file.
  std::optional<Fd> file;
  const auto open_file = [&]() -> std::optional<Error> {
    file.emplace(::open(archive_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file->get() < 0)
      return Error(fmt::format("failed creating {}", archive_file.string()), system_error_text(errno));
    return std::nullopt;
  };
  Sha256 digest;
  std::uint64_t received = 0;
  unsigned reported_tenths = 0;
  const HttpBodySink sink = [&](std::span<const char> chunk) -> std::optional<Error> {
    if (!file) {
      if (auto failed = open_file()) return failed;
    }
    received = saturating_add(received, chunk.size());
    // More than promised: stop reading now rather than fill the disk.
    if (received > expected) {
      return Error(fmt::format("model archive size mismatch (expected {}, got {})", expected, received));
    }
    // Writes and hashes the same pieces, so the digest describes what went to disk. A chunk of 600
    // KiB is handled as 256, 256 and 88 KiB.
    for (std::size_t at = 0; at < chunk.size(); at += kReadChunk) {
      const auto part = chunk.subspan(at, std::min(kReadChunk, chunk.size() - at));
      if (parly::common::write_all(file->get(), std::string_view(part.data(), part.size())) != 0) {
        return Error(fmt::format("failed writing {}", archive_file.string()), system_error_text(errno));
      }
      digest.update(part);
    }
    // The product needs 128 bits, as ten times a large 64-bit count could overflow. With 1000
    // bytes expected, 250 received give 2 and print 25%; the next line comes at 300. A jump over
    // several tenths prints one line.
    const unsigned tenths =
        expected == 0 ? 10u : static_cast<unsigned>(static_cast<unsigned __int128>(received) * 10 / expected);
    if (tenths > reported_tenths) {
      reported_tenths = tenths;
      err << fmt::format(
                 "downloaded {} of {} bytes ({}%)\n", received, expected,
                 static_cast<unsigned>(static_cast<unsigned __int128>(received) * 100 / (expected ? expected : 1)))
          << std::flush;
    }
    return std::nullopt;
  };
  auto outcome = http_get(url, sink, context.http);
  if (!outcome) {
    return std::unexpected(
        std::move(outcome.error()).context(fmt::format("failed downloading model archive from {}", url)));
  }
  if (outcome->status < 200 || outcome->status > 299) {
    return std::unexpected(
        Error(fmt::format("model archive download failed: HTTP {}", http_status_text(outcome->status))));
  }
  if (outcome->stopped) return std::unexpected(std::move(*outcome->stopped));
  // An empty body may never reach the sink; the file is created all the same, so that the close
  // and the checks below have something to work on.
  if (!file) {
    if (auto failed = open_file()) return std::unexpected(std::move(*failed));
  }
  // Closed before the size and checksum tests, because a delayed write error can surface here and
  // must not pass for a good file.
  if (file->close() != 0) {
    return std::unexpected(Error(fmt::format("failed writing {}", archive_file.string()), system_error_text(errno)));
  }
  // Catches a short body; one that is too long was already stopped in the sink.
  if (received != expected) {
    return std::unexpected(Error(fmt::format("model archive size mismatch (expected {}, got {})", expected, received)));
  }
  const std::string actual = digest.hex();
  // The manifest's checksum may be in upper case or have blanks around it.
  if (ascii_lower(trim(entry.archive_sha256)) != actual) {
    return std::unexpected(
        Error(fmt::format("model archive checksum mismatch (expected {}, got {})", entry.archive_sha256, actual)));
  }
  return {};
}

std::expected<void, Error> extract_model_archive(const fs::path& archive_file, const fs::path& destination,
                                                 std::uint64_t max_unpacked_bytes) {
  Fd fd(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(Error(fmt::format("failed opening {}", archive_file.string()), system_error_text(errno)));
  }
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) {
    return std::unexpected(Error(fmt::format("failed decoding {}", archive_file.string())));
  }
  ZstdSource source;
  source.fd = fd.get();
  source.stream = stream.get();
  // Buffer sizes recommended by zstd; its output size holds at least one full decoded block.
  source.in_buffer.resize(ZSTD_DStreamInSize());
  source.out_buffer.resize(ZSTD_DStreamOutSize());

  // Declared after the descriptor, decoder and source, so it is destroyed first, while everything
  // its callback uses still exists.
  std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
  const auto failed = [&](std::string why) {
    return std::unexpected(Error(fmt::format("failed extracting {}", archive_file.string()), std::move(why)));
  };
  if (!reader) return failed("failed creating the tar reader");
  // Tar is the one format enabled. Decompression happens in zstd_read, so libarchive sees plain
  // tar bytes.
  archive_read_support_format_tar(reader.get());
  // Opening already pulls data through zstd_read, so the source must be fully set up by now, and a
  // damaged stream can fail here.
  if (archive_read_open(reader.get(), &source, nullptr, &zstd_read, nullptr) != ARCHIVE_OK) {
    const char* why = archive_error_string(reader.get());
    return failed(why ? why : "unreadable archive");
  }
  // Files unpacked before a failure stay in the destination; clearing them is left to the caller.
  if (auto unpacked = unpack_entries(reader.get(), destination, max_unpacked_bytes); !unpacked) {
    return failed(std::move(unpacked.error()));
  }
  return {};
}

// The manifest is fetched before the cache is consulted, because the folder name comes from it. So
// a model that is already installed still needs a reachable mirror.
std::expected<void, Error> download_model_from_mirror(bool force, const std::string& model_id,
                                                      const std::string& model_version, bool activate, bool json,
                                                      const ModelCommandContext& context) {
  PARLY_TRY(models_dir, created_models_root());
  const fs::path models = *models_dir;

  const std::string base_url = model_mirror_base_url();
  PARLY_TRY(manifest, fetch_manifest(base_url, context));
  const ModelMirrorEntry* entry = nullptr;
  for (const auto& e : manifest->models) {
    // Id and version must both match exactly; if the manifest repeats a pair, its first entry is
    // used.
    if (e.id == model_id && e.version == model_version) {
      entry = &e;
      break;
    }
  }
  if (!entry) return std::unexpected(Error(fmt::format("model mirror missing {} {}", model_id, model_version)));
  if (!valid_archive_root(entry->archive_root)) {
    return std::unexpected(Error(fmt::format("model manifest has invalid archive root: {}", entry->archive_root)));
  }
  const fs::path target = models / entry->archive_root;

  // A copy that is ready to run is kept, and the result is marked as skipped. An incomplete copy,
  // or force, goes on to a full download.
  if (!force && cached_model_ready(target)) {
    if (activate) {
      PARLY_TRY_VOID(write_active_model_name(entry->archive_root));
    }
    return emit_result(*entry, model_id, target, activate, true, json, context);
  }

  const std::uint64_t required = mirror_required_free_bytes(entry->archive_size_bytes);
  // Unknown free space does not block the download; just a known shortage does.
  if (const auto free = context.free_disk(models); free && *free < required) {
    return std::unexpected(
        Error(fmt::format("insufficient disk space in {} (need ~{} GB, available ~{:.2f} GB)", models.string(),
                          required / kGiB, static_cast<double>(*free) / static_cast<double>(kGiB))));
  }

  // Work folders sit inside the models folder, so the final rename stays on one file system. Their
  // leading dot keeps them apart from any archive root that valid_archive_root accepts.
  const fs::path download_dir = models / fmt::format(".{}.download", model_id);
  const fs::path extract_dir = models / fmt::format(".{}.extract", model_id);
  const fs::path archive_file = download_dir / fmt::format("{}-{}.tar.zst", model_id, model_version);
  remove_quietly(download_dir);
  remove_quietly(extract_dir);
  // A failed download leaves neither work folder behind.
  struct WorkFolders {
    // References to the paths above, which outlive this object because they are declared before
    // it. It exists before the folders are created, so each early return from here on cleans up.
    const fs::path& download;
    const fs::path& extract;
    ~WorkFolders() {
      remove_quietly(download);
      remove_quietly(extract);
    }
  } work_folders{download_dir, extract_dir};
  PARLY_TRY_VOID(create_fresh_dir(download_dir));
  PARLY_TRY_VOID(create_fresh_dir(extract_dir));

  PARLY_TRY_VOID(download_archive_from_mirror(base_url, *entry, archive_file, context));
  if (auto unpacked =
          extract_model_archive(archive_file, extract_dir, mirror_unpacked_size_cap(entry->archive_size_bytes));
      !unpacked) {
    return std::unexpected(std::move(unpacked.error()));
  }

  const fs::path unpacked_model = extract_dir / entry->archive_root;
  PARLY_TRY(artifacts, resolve_model_artifacts_for_paths(unpacked_model, std::nullopt));
  // Tested before the install, so an archive lacking required files cannot replace a working copy.
  if (!artifacts->minimum_artifacts_present()) {
    return std::unexpected(incomplete_download(*artifacts, unpacked_model, "modelId", model_id,
                                               std::string(kMirrorSource), json, context.out_stream()));
  }

  PARLY_TRY_VOID(install_model_dir(unpacked_model, target, extract_dir));
  // The destructor would do this as well, but not until after emit_result. Removing the archive
  // and any replaced copy now frees their space before the weights are prepared.
  remove_quietly(download_dir);
  remove_quietly(extract_dir);

  // Recorded after the install, so a failed download never changes which model is active.
  if (activate) {
    PARLY_TRY_VOID(write_active_model_name(entry->archive_root));
  }
  return emit_result(*entry, model_id, target, activate, false, json, context);
}

}  // namespace serve::model
