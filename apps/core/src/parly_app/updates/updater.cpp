// Requests go through the owner's QNetworkAccessManager; each step of an installation continues in
// the previous reply's callback, holding the updater weakly so that nothing runs after it is gone.
// Nothing reaches the disk until both the archive and the installer script have verified.
#include "parly_app/updates/updater.h"

#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/ascii.h"
#include "common/env.h"
#include "common/strict_json.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/logging.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app/updates/detached_process.h"
#include "parly_app/updates/file_writing.h"
#include "parly_app/updates/restart_info.h"
#include "parly_app/updates/update_signature.h"

namespace parly::app {
namespace {

// Fetches the release feed's manifest, compares versions, and installs a newer release by
// downloading the archive, then the script, checking each signature in memory before both are
// written out and the script is started. Updater is a thin shell over Impl, whose steps pass the
// decoded release, the archive bytes and the key along through callbacks. Results travel as
// std::expected values carrying an UpdaterError, and early refusals call the callback before the
// method returns. The installations of all Updater objects share one process-wide flag, so each
// failing step has to end through Impl::release.
constexpr int kRequestTimeoutMs = 60'000;

// Shared by the whole process rather than held per Updater, so two updaters cannot install at
// once. It stays true after a successful launch, because the process is then expected to quit.
std::atomic<bool> installRunning{false};

// The pieces are views into `text`, which must outlive them. Empty pieces vanish, so "1..2" yields
// "1" and "2", the same as "1.2".
std::vector<std::string_view> splitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes text.size() because a trailing separator moves `start` there. For "1." the
  // second round takes substr(2), which is legal and empty, and it is dropped.
  while (start <= text.size()) {
    const auto end = text.find(sep, start);
    const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) parts.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::int64_t versionPart(std::string_view part) {
  if (part.starts_with('+')) {
    part.remove_prefix(1);
    // "+-1" is no number.
    if (part.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be digits: "3rc" stops the parse before its end and counts as 0, not 3. An
  // empty part or one too large for 64 bits also gives 0.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

std::vector<std::int64_t> versionParts(std::string_view version) {
  std::vector<std::int64_t> out;
  // For "1.5.0-beta.2" the front piece is "1.5.0", so a suffix never takes part in the comparison
  // and "1.5.0-beta" equals "1.5.0".
  const auto pieces = splitNonEmpty(version, '-');
  if (pieces.empty()) return out;
  for (auto part : splitNonEmpty(pieces.front(), '.')) out.push_back(versionPart(part));
  return out;
}

// A string member: nothing when absent, an error text when of another type.
std::expected<std::optional<std::string>, std::string> optionalString(const nlohmann::json& object, const char* key,
                                                                      const std::string& where) {
  auto it = object.find(key);
  // An explicit JSON null counts as absent, so a feed may write null for a field it does not fill.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected("the value of key \"" + where + key + "\" is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

// `where` prefixes the key in the message, giving for instance "artifacts.app_zip". An empty
// string counts as present and passes.
std::expected<std::string, std::string> requiredString(const nlohmann::json& object, const char* key,
                                                       const std::string& where) {
  auto value = optionalString(object, key, where);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected("no value for key \"" + where + key + "\"");
  return std::move(**value);
}

bool isLoopbackHost(const QString& host) {
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  // setAddress parses numeric addresses and looks up no names, so a host name other than
  // "localhost" is refused even if it would resolve to the local machine.
  return address.setAddress(host) && address.isLoopback();
}

// Any reply that carried an HTTP status, a 404 included. Failures without a status travel as the
// error side of the surrounding std::expected.
struct HttpResult {
  int status = 0;
  QByteArray body;
};

// The body of a 2xx reply; a transport failure as a system error, another status as `statusError`.
std::expected<QByteArray, UpdaterError> successfulBody(std::expected<HttpResult, std::string> result,
                                                       UpdaterError (*statusError)(std::string)) {
  // `statusError` lets the caller choose the error kind for a bad status: with manifestFetchFailed
  // a 404 reads "Could not fetch update manifest: HTTP 404". A transport failure ignores it and
  // becomes a system error with its own text.
  if (!result) return std::unexpected(UpdaterError::system(std::move(result.error())));
  if (result->status < 200 || result->status > 299) {
    return std::unexpected(statusError("HTTP " + std::to_string(result->status)));
  }
  return std::move(result->body);
}

}  // namespace

ComparisonResult compareVersions(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  // Running to the longer length makes trailing zeros irrelevant: "1.2" against "1.2.0" compares 0
  // with 0 in the third round and ends as same. "1.10" against "1.9" is decided in the second
  // round as 10 > 9, where comparing text would give the opposite. A version such as "dev" parses
  // to a single 0, so "1.4.2" is newer than it.
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? pa[i] : 0;
    const std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x < y) return ComparisonResult::ascending;
    if (x > y) return ComparisonResult::descending;
  }
  return ComparisonResult::same;
}

bool hasModelKeyword(const std::optional<std::string>& notes) {
  if (!notes) return false;
  static constexpr std::array<std::string_view, 8> kPhrases{"model updated", "models updated", "model update",
                                                            "models update", "new model",      "new models",
                                                            "updated model", "updated models"};
  const std::string lower = common::ascii_lower(*notes);
  // This is a plain substring search, so the shorter phrases cover longer ones: "New models are
  // here" already matches "new model". Wording without one of the phrases, such as "improved
  // models", does not match.
  return std::ranges::any_of(kPhrases, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::string UpdaterError::description() const {
  switch (kind) {
    case Kind::manifestFetchFailed:
      return "Could not fetch update manifest: " + detail;
    case Kind::manifestDecodeFailed:
      return "Could not parse update manifest: " + detail;
    case Kind::downloadFailed:
      return "Update download failed: " + detail;
    case Kind::missingPublicKey:
      return "Updater public key is not configured.";
    case Kind::signatureInvalid:
      return "Update signature could not be verified.";
    case Kind::system:
      return detail;
  }
  // Reached only if `kind` holds a value outside the enumeration; the switch has no default, so a
  // compiler can still warn about a new kind without a text.
  return detail;
}

namespace {

// Fields are checked in order and the first problem ends the decoding, so the message names one
// field. Keys not looked up here are ignored, which lets the feed add fields without breaking this
// decoder.
std::expected<LatestRelease, std::string> decodeManifest(std::string_view json) {
  auto parsed = common::parse_json_strict(json);
  if (!parsed) return std::unexpected(parsed.error().message);
  const auto& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  LatestRelease release;
  auto version = requiredString(j, "version", "");
  if (!version) return std::unexpected(version.error());
  release.version = std::move(*version);
  auto notes = optionalString(j, "release_notes", "");
  if (!notes) return std::unexpected(notes.error());
  release.releaseNotes = std::move(*notes);
  // The flag stays unset when absent or null, because bringsNewModels() falls back to the wording
  // of the notes only then. An explicit false overrides notes that mention new models.
  if (auto it = j.find("models_updated"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(std::string("the value of key \"models_updated\" is not a boolean"));
    release.modelsUpdated = it->get<bool>();
  }
  auto buildDate = optionalString(j, "build_date", "");
  if (!buildDate) return std::unexpected(buildDate.error());
  release.buildDate = std::move(*buildDate);

  auto artifacts = j.find("artifacts");
  if (artifacts == j.end() || artifacts->is_null())
    return std::unexpected(std::string("no value for key \"artifacts\""));
  if (!artifacts->is_object()) return std::unexpected(std::string("the value of key \"artifacts\" is not an object"));
  const std::string where = "artifacts.";
  auto appZip = requiredString(*artifacts, "app_zip", where);
  if (!appZip) return std::unexpected(appZip.error());
  auto appZipSig = requiredString(*artifacts, "app_zip_sig", where);
  if (!appZipSig) return std::unexpected(appZipSig.error());
  auto installer = requiredString(*artifacts, "installer", where);
  if (!installer) return std::unexpected(installer.error());
  auto installerSig = optionalString(*artifacts, "installer_sig", where);
  if (!installerSig) return std::unexpected(installerSig.error());
  auto dmg = optionalString(*artifacts, "dmg", where);
  if (!dmg) return std::unexpected(dmg.error());
  // The initialization is positional and must follow the member order of Artifacts. The first
  // three members are all strings, so swapping an address with a signature would still compile.
  release.artifacts = {std::move(*appZip), std::move(*appZipSig), std::move(*installer), std::move(*installerSig),
                       std::move(*dmg)};
  return release;
}

}  // namespace

std::expected<LatestRelease, common::Error> decodeLatestRelease(std::string_view json) {
  auto release = decodeManifest(json);
  // Every decoding failure, from bad JSON to a missing field, is reported as invalid_input; the
  // distinction lies in the text alone.
  if (!release) return std::unexpected(common::Error(std::move(release.error()), common::ErrorKind::invalid_input));
  return std::move(*release);
}

std::optional<std::string> insecureAddressReason(std::string_view text) {
  // Text that strict parsing rejects leaves an empty URL with an empty scheme, so it matches
  // neither rule below and is refused. The host of an https address is not examined here, which is
  // why the callers test for an empty host themselves.
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && isLoopbackHost(url.host())) return std::nullopt;
  return "refusing an address that is not https: " + std::string(text);
}

// Held by shared_ptr so that callbacks can take weak references to it. `session` and `log` are
// borrowed from the owner and must outlive it.
struct Updater::Impl : std::enable_shared_from_this<Impl> {
  QNetworkAccessManager* session = nullptr;
  FileLogWriter* log = nullptr;
  UpdaterHooks hooks;

  using HttpDone = std::function<void(std::expected<HttpResult, std::string>)>;

  // One GET; every redirect is checked against the same address rule before it is followed.
  void get(const QUrl& url, bool manifest, HttpDone done) {
    QNetworkRequest request(url);
    // Qt restarts this timer whenever bytes move, so the 60 seconds limit a stall rather than the
    // whole transfer; a large archive may take longer.
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setRawHeader("User-Agent", "Parly");
    // With this policy Qt holds each redirect until redirectAllowed is emitted. Without it a
    // redirect could be followed before its target is checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    if (manifest) {
      request.setRawHeader("Accept-Encoding", "identity");
      // Bypasses any cache, since a stored manifest could hide a newer release.
      request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    }
    QNetworkReply* reply = session->get(request);
    // Shared by both handlers below: the redirect handler leaves the reason here, and the finished
    // handler reports it instead of Qt's general text for a cancelled request.
    auto refused = std::make_shared<std::string>();
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, refused](const QUrl& target) {
      if (auto reason = insecureAddressReason(target.toString().toStdString())) {
        *refused = "redirect " + *reason;
        // The reason has to be stored before this call, because abort() makes the reply emit
        // finished, and the handler reads the text there.
        reply->abort();
        return;
      }
      emit reply->redirectAllowed();
    });
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, refused, weak, done = std::move(done)] {
      // Comes first so that every path below frees the reply. Deletion waits for the event loop,
      // so the reply can still be read here.
      reply->deleteLater();
      if (weak.expired()) return;
      if (!refused->empty()) {
        done(std::unexpected(*refused));
        return;
      }
      const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      // A valid status means the server answered, so the reply is a result even when Qt flags an
      // error for it, as it does for 404. Judging the status is left to successfulBody.
      if (status.isValid() && status.toInt() > 0) {
        done(HttpResult{status.toInt(), reply->readAll()});
        return;
      }
      done(std::unexpected(reply->errorString().toStdString()));
    });
  }

  void fetchManifest(Done<LatestRelease> done) {
    const std::string base = Updater::baseURL();
    if (base.empty()) {
      done(std::unexpected(UpdaterError::manifestFetchFailed("no release feed configured")));
      return;
    }
    const std::string address = base + "/latest.json";
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    // QUrl accepts relative text as valid: a base of "feed" gives "feed/latest.json", which has no
    // host. The host test catches that with a clear message.
    if (!url.isValid() || url.host().isEmpty()) {
      done(std::unexpected(UpdaterError::manifestFetchFailed("invalid url: " + address)));
      return;
    }
    if (auto reason = insecureAddressReason(address)) {
      done(std::unexpected(UpdaterError::manifestFetchFailed(*reason)));
      return;
    }
    get(url, true, [done = std::move(done)](std::expected<HttpResult, std::string> result) {
      // A bad status becomes manifestFetchFailed here, but a transport failure stays a system
      // error. checkForUpdate rewraps the latter, while installUpdate passes it on as it is.
      auto body = successfulBody(std::move(result), UpdaterError::manifestFetchFailed);
      if (!body) {
        done(std::unexpected(std::move(body.error())));
        return;
      }
      auto release = decodeLatestRelease(std::string_view(body->constData(), body->size()));
      if (!release) {
        done(std::unexpected(UpdaterError::manifestDecodeFailed(release.error().message())));
        return;
      }
      done(std::move(*release));
    });
  }

  // Returns the bytes unverified; checking a signature is up to the caller, as downloadArchive and
  // downloadInstaller do.
  void downloadBytes(const std::string& address, Done<QByteArray> done) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
      done(std::unexpected(UpdaterError::downloadFailed("invalid url: " + address)));
      return;
    }
    if (auto reason = insecureAddressReason(address)) {
      done(std::unexpected(UpdaterError::downloadFailed(*reason)));
      return;
    }
    get(url, false, [done = std::move(done)](std::expected<HttpResult, std::string> result) {
      done(successfulBody(std::move(result), UpdaterError::downloadFailed));
    });
  }

  void checkForUpdate(Done<UpdateStatus> done) {
    const std::string current = AppBuildInfo::version();
    std::weak_ptr<Impl> weak = weak_from_this();
    fetchManifest([weak, current, done = std::move(done)](std::expected<LatestRelease, UpdaterError> release) {
      // The strong reference keeps Impl alive until the callback returns, even if `done` destroys
      // the Updater.
      auto self = weak.lock();
      if (!self) return;
      if (!release) {
        self->log->writeLine("check failed: " + release.error().description());
        UpdaterError error = release.error();
        // A lost connection arrives as a system error with bare text. Callers of a check get it as
        // a fetch failure, so the message says what was being attempted; the log line above keeps
        // the bare text.
        if (error.kind == UpdaterError::Kind::system) error = UpdaterError::manifestFetchFailed(error.detail);
        done(std::unexpected(std::move(error)));
        return;
      }
      UpdateStatus status;
      status.currentVersion = current;
      // Only a strictly newer release counts. For an equal or older one the optional fields stay
      // empty, so a feed that steps back never offers a downgrade.
      if (compareVersions(release->version, current) == ComparisonResult::descending) {
        status.available = true;
        status.newVersion = release->version;
        status.releaseNotes = release->releaseNotes;
        status.modelsUpdated = release->bringsNewModels();
      }
      self->log->writeLine("check ok current=" + current + " latest=" + release->version +
                           " available=" + (status.available ? "true" : "false"));
      done(std::move(status));
    });
  }

  // Ends an installation that did not hand over: another one may start.
  static void release(const Done<InstallOutcome>& done, std::expected<InstallOutcome, UpdaterError> result) {
    // Cleared before the callback runs, so that `done` may itself start another installation
    // without being told one is running.
    installRunning = false;
    done(std::move(result));
  }

  void installUpdate(Done<InstallOutcome> done) {
    // exchange sets the flag and reads its old value in one atomic step, so of two simultaneous
    // calls exactly one sees false and goes on.
    if (installRunning.exchange(true)) {
      log->writeLine("install skipped: already installing");
      // Calls `done` directly instead of through release(), which would clear the flag that
      // belongs to the running installation.
      done(InstallOutcome::alreadyInstalling);
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    fetchManifest([weak, done](std::expected<LatestRelease, UpdaterError> release) {
      auto self = weak.lock();
      if (!self) {
        installRunning = false;
        return;
      }
      if (!release) return Impl::release(done, std::unexpected(release.error()));
      // The manifest is fetched and compared afresh, so an installation does not depend on an
      // earlier check or on its result still holding.
      if (compareVersions(release->version, AppBuildInfo::version()) != ComparisonResult::descending) {
        self->log->writeLine("install skipped: already up to date");
        return Impl::release(done, InstallOutcome::upToDate);
      }
      self->downloadArchive(std::move(*release), done);
    });
  }

  void downloadArchive(LatestRelease release, Done<InstallOutcome> done) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // Copied out first because the same call below moves `release` into the callback, and the
    // order in which arguments are evaluated is not fixed.
    const std::string address = release.artifacts.appZip;
    downloadBytes(address, [weak, release = std::move(release), done](std::expected<QByteArray, UpdaterError> zip) {
      auto self = weak.lock();
      if (!self) {
        installRunning = false;
        return;
      }
      if (!zip) return Impl::release(done, std::unexpected(zip.error()));
      auto key = loadPublicKey();
      if (!key) return Impl::release(done, std::unexpected(UpdaterError::missingPublicKey()));
      // The signature covers the bytes exactly as received. A missing installer signature ends the
      // installation here too, before the script is requested, and downloadInstaller relies on
      // that when it dereferences the optional.
      if (!key->verify(std::string_view(zip->constData(), zip->size()), release.artifacts.appZipSig) ||
          !release.artifacts.installerSig) {
        return Impl::release(done, std::unexpected(UpdaterError::signatureInvalid()));
      }
      self->downloadInstaller(std::move(release), std::move(*zip), std::move(*key), done);
    });
  }

  // Takes the key from the previous step, so archive and script are checked against the same one.
  void downloadInstaller(LatestRelease release, QByteArray zip, UpdatePublicKey key, Done<InstallOutcome> done) {
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::string address = release.artifacts.installer;
    downloadBytes(address, [weak, release = std::move(release), zip = std::move(zip), key = std::move(key),
                            done](std::expected<QByteArray, UpdaterError> script) {
      auto self = weak.lock();
      if (!self) {
        installRunning = false;
        return;
      }
      if (!script) return Impl::release(done, std::unexpected(script.error()));
      if (!key.verify(std::string_view(script->constData(), script->size()), *release.artifacts.installerSig)) {
        return Impl::release(done, std::unexpected(UpdaterError::signatureInvalid()));
      }
      // Hands on the same in-memory buffers that were verified, so what is written is what was
      // checked.
      auto launched = self->writeAndLaunch(release, zip, *script);
      if (!launched) return Impl::release(done, std::unexpected(launched.error()));
      // Bypasses release() on purpose of the flag: it stays set, and no second installation can
      // start while this process is still shutting down.
      done(InstallOutcome::launched);
    });
  }

  // Both files go into a new private folder, created exclusively; the folder goes again on every
  // failure, and so does the restart record when the installer cannot start.
  std::expected<void, UpdaterError> writeAndLaunch(const LatestRelease& release, const QByteArray& zip,
                                                   const QByteArray& script) {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(UpdaterError::system("no temporary folder: " + ec.message()));
    std::string pattern = (tmp / "parly-update-XXXXXX").string();
    // mkdtemp replaces the six X characters in place with a unique suffix and creates the folder
    // for the owner alone. `pattern` holds the real path only after this call, so `folder` is
    // built from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(
          UpdaterError::system("cannot create a folder in " + tmp.string() + ": " + errnoText(errno)));
    }
    const std::filesystem::path folder(pattern);
    const auto removeFolder = [&] {
      // A failed removal is ignored so that the caller still gets the error that caused it.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    };
    const platform::IClock& clock = hooks.clock != nullptr ? *hooks.clock : platform::systemClock();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
    const auto zipPath = folder / ("parly-update-" + std::to_string(micros) + ".app.zip");
    const auto scriptPath = folder / ("parly-installer-" + std::to_string(micros) + ".sh");
    if (auto w = writeNewFile(zipPath, std::string_view(zip.constData(), zip.size()), 0600); !w) {
      removeFolder();
      return std::unexpected(UpdaterError::system(w.error().chain()));
    }
    // Unlike the archive's 0600, this mode lets the owner execute the file, whose path is what the
    // launch below receives.
    if (auto w = writeNewFile(scriptPath, std::string_view(script.constData(), script.size()), 0700); !w) {
      removeFolder();
      return std::unexpected(UpdaterError::system(w.error().chain()));
    }

    // Saved before the launch because the process may be asked to quit right after it. A failed
    // launch has to delete the record again, or it would announce an update that never happened.
    RestartInfo{AppBuildInfo::version(), release.version, release.releaseNotes, release.bringsNewModels()}.save();
    if (hooks.terminateSidecars) {
      hooks.terminateSidecars();
    } else {
      Sidecars::terminateRunningSidecars(true);
    }

    // A hook value of 0 stands for this process. The number passed on is the application's, not
    // that of the installer being started.
    const pid_t appPid = hooks.applicationPid != 0 ? hooks.applicationPid : ::getpid();
    // Everything the script is told travels as environment variables. The archive is named by its
    // local path, so the script receives the verified copy, along with the feed base this updater
    // used.
    DetachedLaunch launch{scriptPath.string(),
                          {},
                          {{"PARLY_DIST_BASE_URL", Updater::baseURL()},
                           {"PARLY_DIST_CHANNEL", AppBuildInfo::isProductionBuild() ? "production" : "dev"},
                           {"PARLY_INSTALL_ZIP", zipPath.string()},
                           {"PARLY_INSTALL_RESTART", "1"},
                           {"PARLY_INSTALL_WAIT_FOR_PID", std::to_string(appPid)},
                           {"PARLY_INSTALL_CLEANUP_FILES", "1"}}};
    auto started = startDetached(launch);
    if (!started) {
      removeFolder();
      // The error_code overload does not throw, and its result is not looked at, so the launch
      // failure remains the reported error.
      if (auto record = RestartInfo::fileURL()) std::filesystem::remove(*record, ec);
      return std::unexpected(UpdaterError::system("could not start the installer: " + started.error().chain()));
    }
    log->writeLine("install launched version=" + release.version + " installerPid=" + std::to_string(*started));
    if (hooks.requestQuit) {
      hooks.requestQuit();
    } else if (auto* app = QCoreApplication::instance()) {
      // Queued, so the quit runs once control is back in the event loop, after installUpdate's
      // callback has received `launched`. A requestQuit hook instead runs at once, before that
      // callback.
      QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    return {};
  }
};

Updater::Updater(QNetworkAccessManager& session, FileLogWriter& log, UpdaterHooks hooks)
    : impl_(std::make_shared<Impl>()) {
  impl_->session = &session;
  impl_->log = &log;
  impl_->hooks = std::move(hooks);
}

// Dropping impl_ expires the weak references. Requests in flight are not aborted, but their
// finished handlers then return without calling back.
Updater::~Updater() = default;

std::string Updater::baseURL() {
  // The variable decides as soon as it is set, even when empty or made of slashes alone: both give
  // an empty base, and the build's feed is not used as a fallback.
  if (std::getenv("PARLY_UPDATE_BASE_URL") != nullptr) {
    std::string value = common::env_text("PARLY_UPDATE_BASE_URL").value_or("");
    const auto first = value.find_first_not_of('/');
    if (first == std::string::npos) return {};
    const auto last = value.find_last_not_of('/');
    return value.substr(first, last - first + 1);
  }
  auto feed = AppBuildInfo::value("ParlyUpdateBaseURL");
  if (!feed) return {};
  std::string base = *feed;
  // A feed of "feed" and one of "feed/" both give "feed/parly-releases/dev". No result ends in a
  // slash, since fetchManifest appends "/latest.json".
  if (!base.ends_with('/')) base += '/';
  return base + "parly-releases/" + (AppBuildInfo::isProductionBuild() ? "production" : "dev");
}

void Updater::fetchManifest(Done<LatestRelease> done) {
  impl_->fetchManifest(std::move(done));
}
void Updater::checkForUpdate(Done<UpdateStatus> done) {
  impl_->checkForUpdate(std::move(done));
}
void Updater::downloadBytes(const std::string& url, Done<QByteArray> done) {
  impl_->downloadBytes(url, std::move(done));
}
void Updater::installUpdate(Done<InstallOutcome> done) {
  impl_->installUpdate(std::move(done));
}

void Updater::resetInstallGuardForTesting() {
  // Clears the flag for every Updater in the process, not just for one object.
  installRunning = false;
}

}  // namespace parly::app
