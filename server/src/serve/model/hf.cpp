// The hub download. A failure at any step removes the work folder and leaves the cache as it was.
#include "serve/model/hf.h"
#include "serve/model/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <ostream>
#include <system_error>

#include "common/ascii.h"
#include "common/file_descriptor.h"
#include "common/strict_json.h"
#include "common/try.h"
#include "common/utf8.h"
#include "serve/model/cache.h"
#include "serve/model/checks.h"
#include "serve/model/inventory.h"
#include "serve/model/mirror.h"
#include "serve/model/progress.h"
#include "serve/paths.h"

namespace serve::model {
namespace fs = std::filesystem;

namespace {

// Brings one repository's release into the model cache. The id and folder name are checked first,
// and a target that is already ready is reported without any request. Otherwise the hub's file
// list is parsed into HubFile entries, whose sizes feed the disk estimate and cap each transfer,
// and whose SHA-256 values settle whether the bytes are accepted. The files land one after another
// in a hidden work folder, which must outlive the conversion because the converter reads from it.
// Helpers report failure through std::expected, and the first error ends the whole run.
constexpr std::size_t kListingMaxBytes = 16u << 20;
// Attempts in a row that bring no new byte before a file's download is given up.
constexpr int kAttemptsWithoutProgress = 3;

// Strips every trailing slash, so text made of slashes alone comes back empty; hf_endpoint relies
// on that to fall back to the default.
std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Uses the error_code overload and drops the code, so a failed removal raises no filesystem
// exception. That matters because a destructor below calls this, and an exception leaving a
// destructor would end the process. A path that does not exist is not an error either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// An unset or blank variable yields an empty list instead of an Authorization entry with nothing
// after "Bearer". The environment is read anew on every call.
parly::common::HttpHeaders auth_headers() {
  parly::common::HttpHeaders headers;
  if (const char* token = std::getenv(kHfTokenVariable)) {
    const std::string_view t = parly::common::trim_whitespace(token);
    if (!t.empty()) headers.emplace_back("Authorization", fmt::format("Bearer {}", t));
  }
  return headers;
}

// Builds the message for a status outside 200 to 299. For 401 and 403 the advice depends on
// whether HF_TOKEN exists in the environment, and 404 points at the repository or file; other
// statuses get only the number and its reason phrase.
std::string status_failure(long status, std::string_view what, std::string_view repo) {
  std::string text = fmt::format("{} failed: HTTP {}", what, http_status_text(status));
  if (status == 401 || status == 403) {
    text += std::getenv(kHfTokenVariable) != nullptr
                ? fmt::format("; the token in HF_TOKEN is not allowed to read {}", repo)
                : fmt::format(
                      "; {} needs a Hugging Face access token: set HF_TOKEN (and accept the model's terms on "
                      "its page)",
                      repo);
  } else if (status == 404) {
    text += fmt::format("; no repository or file {} on the hub", repo);
  }
  return text;
}

// A fetch can fail in three ways, tested in this order: no usable response (the expected holds an
// error), a body the sink stopped, or a status outside 200 to 299. Only after all three is the
// body known to be a full reply worth parsing.
std::expected<std::vector<HubFile>, Error> fetch_listing(const std::string& endpoint, const std::string& repo,
                                                         const ModelCommandContext& context) {
  const std::string url = fmt::format("{}/api/models/{}/revision/{}?blobs=true", endpoint, repo, kHfRevision);
  std::string body;
  const HttpBodySink sink = [&](std::span<const char> chunk) -> std::optional<Error> {
    // Tested before the append, so the body held in memory never grows past 16 MiB (16,777,216
    // bytes), however much the server sends.
    if (body.size() + chunk.size() > kListingMaxBytes) {
      return Error(fmt::format("file list is larger than {} bytes", kListingMaxBytes));
    }
    body.append(chunk.data(), chunk.size());
    return std::nullopt;
  };
  HttpGetOptions options = context.http;
  options.headers = auth_headers();
  options.cancelled = context.cancelled;
  auto outcome = http_get(url, sink, options);
  if (!outcome) {
    return std::unexpected(
        std::move(outcome.error()).context(fmt::format("failed fetching the file list of {}", repo)));
  }
  if (outcome->stopped) return std::unexpected(std::move(*outcome->stopped).context("failed fetching the file list"));
  if (outcome->status < 200 || outcome->status > 299) {
    return std::unexpected(Error(status_failure(outcome->status, "file list fetch", repo)));
  }
  auto files = parse_hub_listing(body);
  if (!files)
    return std::unexpected(
        std::move(files.error()).context(fmt::format("failed reading the file list of {} from {}", repo, url)));
  return std::move(*files);
}

// One file into `path`, resumed with a range request after a break.
std::expected<void, Error> download_file(const std::string& url, const HubFile& file, const fs::path& path,
                                         const std::string& repo, bool json, const ModelCommandContext& context) {
  std::ostream& err = context.err_stream();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error(fmt::format("failed creating {}", path.string()), std::strerror(errno)));
  // Closes the descriptor on every return path below, of which there are many.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The hash is fed the same chunks in the same order as the file, so the finished download need
  // not be read again to be checked. Whatever changes the file's content or position must keep
  // digest and have in step.
  Sha256 digest;
  std::uint64_t have = 0;
  ProgressReporter reporter(json, context.out_stream(), err, "download", "downloading", file.name, file.size);
  reporter.update(0, true);
  int fruitless = 0;
  std::string last_break;
  // An empty file would never satisfy have < file.size, so the second condition lets it make one
  // request as well.
  while (have < file.size || (file.size == 0 && fruitless == 0)) {
    // Remembered so that, after a break, the attempt can be judged by whether it added bytes.
    const std::uint64_t at_start = have;
    HttpGetOptions options = context.http;
    options.headers = auth_headers();
    if (have > 0) options.headers.emplace_back("Range", fmt::format("bytes={}-", have));
    options.cancelled = context.cancelled;
    options.on_status = [&](long status) -> std::optional<Error> {
      if (have > 0 && status != 206) {
        // The server sends the whole file again: start over.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
          return Error(fmt::format("failed writing {}", path.string()), std::strerror(errno));
        }
        have = 0;
        digest.reset();
      }
      return std::nullopt;
    };
    const HttpBodySink sink = [&](std::span<const char> chunk) -> std::optional<Error> {
      // Checked before writing, so have never exceeds file.size. With a listed size of 100 and 90
      // bytes held, a chunk of 11 is refused and a chunk of 10 completes the file.
      if (have + chunk.size() > file.size) {
        return Error(fmt::format("{} is larger than the file list says ({} bytes)", file.name, file.size));
      }
      if (parly::common::write_all(fd, std::string_view(chunk.data(), chunk.size())) != 0) {
        return Error(fmt::format("failed writing {}", path.string()), std::strerror(errno));
      }
      digest.update(chunk);
      have += chunk.size();
      reporter.update(have);
      return std::nullopt;
    };
    auto outcome = http_get(url, sink, options);
    // Comes before the outcome is looked at, so an interruption is reported as such and not
    // counted as a broken transfer to try again.
    if (context.cancelled && context.cancelled()) return std::unexpected(Error("download interrupted"));
    // An error from the callbacks, such as a full disk or a body that is too long, would recur on
    // the next attempt, so it ends the download instead of being retried.
    if (outcome && outcome->stopped) {
      return std::unexpected(std::move(*outcome->stopped).context(fmt::format("failed downloading {}", file.name)));
    }
    // A refused status is final too; only transfers that break or end short go round the loop
    // again.
    if (outcome && (outcome->status < 200 || outcome->status > 299)) {
      if (outcome->status == 416 && have > 0) {
        // The range lies past the end: whatever is there is checked below.
        break;
      }
      return std::unexpected(Error(status_failure(outcome->status, fmt::format("download of {}", file.name), repo)));
    }
    if (outcome && have == file.size) break;
    last_break =
        outcome ? fmt::format("the transfer ended at {} of {} bytes", have, file.size) : outcome.error().chain();
    // Counts consecutive attempts without a new byte; one that adds data sets it back to 0. If no
    // connection can be made at all, it goes 1, 2, 3 and the third failure returns the error, with
    // the last cause attached.
    fruitless = have > at_start ? 0 : fruitless + 1;
    if (fruitless >= kAttemptsWithoutProgress) {
      return std::unexpected(Error(fmt::format("download of {} stopped at {} of {} bytes after {} attempts without "
                                               "progress",
                                               file.name, have, file.size, kAttemptsWithoutProgress),
                                   last_break));
    }
    err << fmt::format("download of {} broke at {} of {} bytes ({}); resuming\n", file.name, have, file.size,
                       last_break)
        << std::flush;
  }
  reporter.update(have, true);
  // The loop can also be left with too few bytes, so the size is compared here once more before
  // the hash.
  if (have != file.size) {
    return std::unexpected(
        Error(fmt::format("download of {} is truncated: {} of {} bytes", file.name, have, file.size)));
  }
  // The list gives a hash only for entries with an LFS object; for the others the size is the only
  // check. Both sides are compared as hex text, which is why the parser lower-cases the listed
  // value.
  if (file.sha256) {
    const std::string actual = digest.hex();
    if (actual != *file.sha256) {
      return std::unexpected(
          Error(fmt::format("checksum mismatch for {} (expected {}, got {})", file.name, *file.sha256, actual)));
    }
  }
  // Success is returned only once the data has been flushed to disk, so late write errors show up
  // here and not after the file has been used.
  if (::fsync(fd) != 0)
    return std::unexpected(Error(fmt::format("failed writing {}", path.string()), std::strerror(errno)));
  return {};
}

}  // namespace

// Maps byte by byte, so "mistralai/Voxtral-Mini-4B-Realtime-2602" becomes
// "mistralai--Voxtral-Mini-4B-Realtime-2602". Outer dashes go last: a two-byte letter followed by
// "/x" first gives "----x" and then "x".
std::string hf_model_name_for_repo(std::string_view repo_id) {
  std::string name;
  for (const char c : repo_id) {
    if (c == '/') {
      name += "--";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.') {
      name += c;
    } else {
      name += '-';  // every byte of a multi-byte character too
    }
  }
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) return "voxtral-model";
  const auto last = name.find_last_not_of('-');
  return name.substr(first, last - first + 1);
}

// Text that is not valid UTF-8, or that is empty once whitespace and trailing slashes are gone,
// counts as unset. Callers append paths starting with "/", so the result must not end in one.
std::string hf_endpoint() {
  if (const char* value = std::getenv(kHfEndpointVariable)) {
    const std::string_view text(value);
    if (parly::common::is_valid_utf8(text)) {
      std::string base = without_trailing_slashes(parly::common::trim_whitespace(text));
      if (!base.empty()) return base;
    }
  }
  return std::string(kDefaultHfEndpoint);
}

// Walks the parts between slashes. "a/b" gives two parts and passes, "a/b/c" gives three and
// fails. A part that starts with "-" is refused as well.
bool valid_hf_repo_id(std::string_view repo_id) {
  int parts = 0;
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is noticed: for "a/" the second round starts at 2,
  // equal to the size, and finds an empty part. An empty id fails the same way in the first round.
  while (start <= repo_id.size()) {
    std::size_t end = repo_id.find('/', start);
    if (end == std::string_view::npos) end = repo_id.size();
    const std::string_view part = repo_id.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.starts_with('-')) return false;
    for (const char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
    ++parts;
    if (end == repo_id.size()) break;
    start = end + 1;
  }
  return parts == 1 || parts == 2;
}

namespace {

// Looks up each wanted release file in turn, so the result follows the order of kReleaseFiles
// whatever order the reply uses, and other files in the repository are ignored. A reply that lacks
// one of them, or its size, fails as a whole.
std::expected<std::vector<HubFile>, std::string> read_hub_listing(std::string_view text) {
  auto doc = parly::common::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error().message);
  // When the reply is not an object, end() stands in for "not found", so one comparison covers
  // both cases.
  const auto siblings = doc->is_object() ? doc->find("siblings") : doc->end();
  if (siblings == doc->end() || !siblings->is_array()) return std::unexpected("missing field `siblings`");
  std::vector<HubFile> out;
  for (const std::string_view wanted : kReleaseFiles) {
    const nlohmann::json* found = nullptr;
    for (const auto& s : *siblings) {
      const auto name = s.is_object() ? s.find("rfilename") : s.end();
      // The name must match exactly, so a file of the same name in a subfolder does not count. The
      // scan does not stop at a match; of duplicate entries the last one wins. The pointer stays
      // valid because doc outlives it.
      if (name != s.end() && name->is_string() && name->get<std::string>() == wanted) found = &s;
    }
    if (!found) return std::unexpected(fmt::format("the repository has no {}", wanted));
    HubFile f{.name = std::string(wanted), .size = 0, .sha256 = std::nullopt};
    const auto lfs = found->find("lfs");
    const auto size = found->find("size");
    if (lfs != found->end() && lfs->is_object()) {
      const auto sha = lfs->find("sha256");
      if (sha != lfs->end() && sha->is_string()) f.sha256 = parly::common::ascii_lower(sha->get<std::string>());
      const auto lfs_size = lfs->find("size");
      // Only unsigned integers are accepted as sizes; a negative number, a fraction or a string is
      // treated as absent, and the entry's plain size is tried next.
      if (lfs_size != lfs->end() && lfs_size->is_number_unsigned())
        f.size = lfs_size->get<std::uint64_t>();
      else if (size != found->end() && size->is_number_unsigned())
        f.size = size->get<std::uint64_t>();
      else
        return std::unexpected(fmt::format("no size for {}", wanted));
    } else if (size != found->end() && size->is_number_unsigned()) {
      f.size = size->get<std::uint64_t>();
    } else {
      return std::unexpected(fmt::format("no size for {}", wanted));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Wraps the parser's plain message in an Error of kind invalid_input, which lets callers tell a
// bad reply from other failures.
std::expected<std::vector<HubFile>, Error> parse_hub_listing(std::string_view text) {
  auto files = read_hub_listing(text);
  if (!files) return std::unexpected(Error(std::move(files.error()), parly::common::ErrorKind::invalid_input));
  return std::move(*files);
}

// Both names are checked before anything is built from them: the repository id goes into request
// URLs and the folder name into paths under the models folder.
std::expected<void, Error> download_hf_model_to_cache(const HubDownload& request, const ModelCommandContext& context) {
  if (!valid_hf_repo_id(request.repo)) {
    return std::unexpected(Error(fmt::format("invalid HuggingFace repo id: {}", request.repo)));
  }
  PARLY_TRY_VOID(check_model_folder_name(request.name));
  PARLY_TRY(models_dir, created_models_root());
  const fs::path models = *models_dir;
  const fs::path target = models / request.name;
  // Without force, a ready model is reported as a skipped download and the hub is not contacted.
  // It still becomes the active model if asked for, and its aligned weights are prepared.
  if (!request.force && cached_model_ready(target)) {
    if (request.activate) {
      PARLY_TRY_VOID(write_active_model_name(request.name));
    }
    PARLY_TRY(artifacts, resolve_model_artifacts_for_paths(target, std::nullopt));
    PARLY_TRY(aligned, prepare_mmap_weights_artifact_for_cache(*artifacts, context.prepare_mmap_weights));
    ModelDownloadResult result;
    // The checks must be built before the artifacts are moved into the result a few lines down.
    result.checks = build_artifact_checks(*artifacts);
    result.source = std::string(kHfSource);
    result.model_id = request.repo;
    result.model_dir = target;
    result.model_name = request.name;
    result.artifacts = std::move(*artifacts);
    result.mmap_weights_path = std::move(*aligned);
    result.json = request.json;
    result.activated = request.activate;
    result.download_skipped = true;
    return emit_download_result(std::move(result), context.out_stream());
  }

  const std::string endpoint = hf_endpoint();
  PARLY_TRY(files, fetch_listing(endpoint, request.repo, context));
  std::uint64_t release_bytes = 0;
  for (const auto& f : *files) release_bytes += f.size;
  // The release, then the converted weights and their aligned copy (at most about a third of the
  // release each in 4-bit, about a half in MXFP8).
  const std::uint64_t converted = request.form == ConvertForm::q4 ? release_bytes * 3 / 10 : release_bytes * 55 / 100;
  // A 10 GB release in 4-bit counts 3 GB for the converted weights and 3 GB for their aligned
  // copy, so with the 64 MiB margin about 16.07 GB must be free; in MXFP8 it is 5.5 GB twice,
  // about 21.07 GB.
  const std::uint64_t required = release_bytes + 2 * converted + (std::uint64_t{64} << 20);
  // If the free space cannot be determined, the check is skipped and the download goes ahead.
  if (const auto free = context.free_disk(models); free && *free < required) {
    return std::unexpected(Error(fmt::format(
        "insufficient disk space in {} (need ~{:.2f} GB for the release and its conversion, available ~{:.2f} GB)",
        models.string(), static_cast<double>(required) / 1e9, static_cast<double>(*free) / 1e9)));
  }

  const fs::path work = models / fmt::format(".{}.download", request.name);
  const fs::path release = work / hf_model_name_for_repo(request.repo);
  // Clears what a killed run may have left behind, since no destructor ran then.
  remove_quietly(work);
  // A failed or interrupted download leaves no work folder behind.
  struct WorkFolder {
    // A reference is enough because work is declared earlier and so destroyed later. The folder is
    // removed on success too, but only after the return value has been computed, so the conversion
    // and the after_install step still find the release files.
    const fs::path& path;
    ~WorkFolder() { remove_quietly(path); }
  } work_folder{work};
  std::error_code ec;
  fs::create_directories(release, ec);
  if (ec) return std::unexpected(Error(fmt::format("failed creating {}", release.string()), ec.message()));

  std::ostream& err = context.err_stream();
  err << fmt::format("downloading {} from {}\n", request.repo, endpoint) << std::flush;
  for (const auto& f : *files) {
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", endpoint, request.repo, kHfRevision, f.name);
    PARLY_TRY_VOID(download_file(url, f, release / f.name, request.repo, request.json, context));
  }

  ConvertIntoCache convert;
  convert.source_dir = release;
  convert.form = request.form;
  convert.name = request.name;
  convert.activate = request.activate;
  convert.json = request.json;
  convert.source = std::string(kHfSource);
  convert.model_id = request.repo;
  convert.cancelled = context.cancelled;
  if (request.keep_release) {
    const fs::path kept = models / hf_model_name_for_repo(request.repo);
    // Captures copies of the paths, so the stored function does not depend on this scope's
    // variables. The release goes to a folder named after the repository, beside the converted
    // model.
    convert.after_install = [release, kept, work]() -> std::expected<void, Error> {
      return install_model_folder(release, kept, work);
    };
  }
  return convert_release_into_cache(convert, context);
}

}  // namespace serve::model
