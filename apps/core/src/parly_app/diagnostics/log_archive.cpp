// The copies are staged in a private (0700) folder under the temporary folder and zipped in the
// process with libarchive; the archive keeps the staging folder's name as its one top folder.
#include "parly_app/diagnostics/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QUrl>
#include <ctime>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "common/paths.h"
#include "parly_app/diagnostics/diagnostics.h"
#include "parly_app/shell/logging.h"
#include "parly_app/updates/file_writing.h"

namespace parly::app {
namespace {

constexpr const char* kStagingName = "ParlyLogs";

std::unexpected<common::Error> archiveFailure(std::string detail) {
  return std::unexpected(common::Error("log archive failed: " + detail));
}

// Loads the whole file into memory, because the zip entry needs its exact size before any data is
// written.
std::expected<std::string, common::Error> readAll(const std::filesystem::path& path) {
  common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(common::Error("cannot read " + path.string(), errnoText(errno)));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(common::Error("cannot read " + path.string(), errnoText(errno)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// One regular file entry (or the folder entry when `bytes` is null).
bool addEntry(struct archive* zip, const std::string& name, const std::string* bytes, std::time_t mtime) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_mtime(entry, mtime, 0);
  if (bytes == nullptr) {
    archive_entry_set_filetype(entry, AE_IFDIR);
    archive_entry_set_perm(entry, 0755);
  } else {
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size goes into the header, so it must be set before archive_write_header runs.
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes->size()));
  }
  bool ok = archive_write_header(zip, entry) == ARCHIVE_OK;
  // The folder and empty files consist of a header alone. For the rest, a short write counts as a
  // failure, since the entry would not match its declared size.
  if (ok && bytes != nullptr && !bytes->empty()) {
    ok = archive_write_data(zip, bytes->data(), bytes->size()) == static_cast<la_ssize_t>(bytes->size());
  }
  archive_entry_free(entry);
  return ok;
}

std::expected<void, common::Error> writeZip(const std::filesystem::path& staging, const std::vector<std::string>& names,
                                            const std::filesystem::path& destination, std::time_t mtime) {
  struct archive* zip = archive_write_new();
  // The message is copied into a string before the free, because libarchive's text belongs to the
  // archive object.
  const auto fail = [&]() -> std::expected<void, common::Error> {
    std::string message = archive_error_string(zip) != nullptr ? archive_error_string(zip) : "unknown error";
    archive_write_free(zip);
    return archiveFailure(message);
  };
  if (archive_write_set_format_zip(zip) != ARCHIVE_OK) return fail();
  if (archive_write_open_filename(zip, destination.c_str()) != ARCHIVE_OK) return fail();
  // The trailing slash is how zip marks a folder. This entry comes before the files placed inside
  // it.
  if (!addEntry(zip, std::string(kStagingName) + "/", nullptr, mtime)) return fail();
  for (const auto& name : names) {
    auto bytes = readAll(staging / name);
    // A read failure is not libarchive's, so its own error chain is reported instead of going
    // through fail.
    if (!bytes) {
      archive_write_free(zip);
      return archiveFailure(bytes.error().chain());
    }
    if (!addEntry(zip, std::string(kStagingName) + "/" + name, &*bytes, mtime)) return fail();
  }
  // Closing writes the zip's central directory, without which the file can't be opened normally.
  // The result is therefore checked before the object is freed.
  if (archive_write_close(zip) != ARCHIVE_OK) return fail();
  archive_write_free(zip);
  return {};
}

}  // namespace

std::expected<std::filesystem::path, common::Error> LogArchive::downloadsDirectory() {
  const QString located = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!located.isEmpty()) return std::filesystem::path(located.toStdString());
  auto home = common::home_dir();
  if (!home) return std::unexpected(common::Error("no home folder"));
  return *home / "Downloads";
}

// Uses UTC to the second, so the start of the Unix epoch would give
// "Parly-logs-19700101-000000.zip". Two calls within one second get the same name.
std::string LogArchive::archiveName(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string("Parly-logs-") + buf + ".zip";
}

std::expected<void, common::Error> LogArchive::copyTail(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination,
                                                        std::uintmax_t maxBytes) {
  common::FileDescriptor fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(common::Error("cannot read " + source.string(), errnoText(errno)));
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return std::unexpected(common::Error("cannot read " + source.string(), errnoText(errno)));
  // A file of 1000 bytes with a limit of 300 starts at 700, while one of 200 bytes starts at 0.
  // The cut goes by bytes, so the first line of the copy may be partial. Converting maxBytes to
  // off_t happens only when it is no larger than the size, so it fits.
  const off_t start = static_cast<std::uintmax_t>(size) >= maxBytes ? size - static_cast<off_t>(maxBytes) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) {
    return std::unexpected(common::Error("cannot read " + source.string(), errnoText(errno)));
  }
  std::string bytes;
  char buf[1 << 16];
  // The limit is applied again while reading, because a log still being written can grow after its
  // size was measured.
  while (bytes.size() < maxBytes) {
    const ssize_t n = ::read(fd.get(), buf, std::min<std::uintmax_t>(sizeof buf, maxBytes - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::Error("cannot read " + source.string(), errnoText(errno)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return writeNewFile(destination, bytes, 0600);
}

std::expected<std::filesystem::path, common::Error> LogArchive::createZip(IUrlOpener& opener,
                                                                          const platform::IClock& clock) {
  auto downloads = downloadsDirectory();
  if (!downloads) return std::unexpected(downloads.error());
  std::error_code ec;
  std::filesystem::create_directories(*downloads, ec);
  if (ec) return std::unexpected(common::Error("cannot create " + downloads->string(), ec.message()));
  // One reading of the clock serves both the archive's name and the times of its entries.
  const auto now = clock.now();
  const auto destination = *downloads / archiveName(now);
  // Only a file this call made is removed after a failure, never something already there.
  const bool existedBefore = std::filesystem::exists(std::filesystem::symlink_status(destination, ec));

  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(common::Error("no temporary folder", ec.message()));
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the result
  // is read back from the same variable.
  std::string pattern = (tmp / "ParlyLogs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(common::Error("cannot create a folder in " + tmp.string(), errnoText(errno)));
  }
  const std::filesystem::path work(pattern);
  // A destructor does the cleanup so that each return below, early or not, removes the staged
  // copies. Errors are ignored because a destructor must not throw and the archive's outcome is
  // already settled.
  struct RemoveWork {
    std::filesystem::path path;
    ~RemoveWork() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeWork{work};
  const auto staging = work / kStagingName;
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return std::unexpected(common::Error("cannot create " + staging.string(), errnoText(errno)));
  }

  std::vector<std::string> names;
  if (auto logs = FileLogWriter::logDirectory()) {
    for (auto name : kLogNames) {
      const auto source = *logs / name;
      // A log that doesn't exist is normal and is left out. One that exists but can't be copied
      // ends the whole call.
      if (!std::filesystem::is_regular_file(source, ec)) continue;
      if (auto copied = copyTail(source, staging / name, kMaxBytesPerFile); !copied) {
        return std::unexpected(copied.error());
      }
      // The name is added only after its copy succeeded, so writeZip finds each listed file in the
      // staging folder.
      names.emplace_back(name);
    }
  }
  std::string report;
  for (const auto& line : Diagnostics::summaryLines()) report += line + "\n";
  if (auto written = writeNewFile(staging / "diagnostics.txt", report, 0600); !written) {
    return std::unexpected(written.error());
  }
  names.emplace_back("diagnostics.txt");

  if (auto zipped = writeZip(staging, names, destination, std::chrono::system_clock::to_time_t(now)); !zipped) {
    // symlink_status looks at the entry itself without following a link, so only a regular file
    // that appeared during this call is removed.
    if (!existedBefore && std::filesystem::is_regular_file(std::filesystem::symlink_status(destination, ec))) {
      std::filesystem::remove(destination, ec);
    }
    return std::unexpected(zipped.error());
  }
  // Reached only with a finished archive. It opens the folder that holds the zip, not the zip
  // itself.
  opener.open(QUrl::fromLocalFile(QString::fromStdString(downloads->string())).toString().toStdString());
  return destination;
}

}  // namespace parly::app
