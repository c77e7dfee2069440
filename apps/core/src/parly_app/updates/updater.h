// The application's self-update: the release feed's manifest (`latest.json` under the release
// base), the version comparison, the check, and the installation of a newer release whose archive
// and installer script both carry valid Ed25519 signatures of the build's key. Every request goes
// over https, or plain http to a loopback host only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "parly_platform/clock.h"

class QNetworkAccessManager;
class QByteArray;

namespace parly::app {

class FileLogWriter;

enum class ComparisonResult { ascending, same, descending };

// Only the part before the first "-" counts; its dot-separated parts compare as integers (0 when
// a part does not parse), a missing part counting as 0.
ComparisonResult compareVersions(std::string_view a, std::string_view b);

// Whether release notes speak of updated speech models.
bool hasModelKeyword(const std::optional<std::string>& notes);

struct UpdaterError {
  enum class Kind {
    manifestFetchFailed,
    manifestDecodeFailed,
    downloadFailed,
    missingPublicKey,
    signatureInvalid,
    // A failure of the network, the file system or a process start, shown with its own text.
    system,
  };
  Kind kind = Kind::system;
  std::string detail;

  static UpdaterError manifestFetchFailed(std::string detail) { return {Kind::manifestFetchFailed, std::move(detail)}; }
  static UpdaterError manifestDecodeFailed(std::string detail) {
    return {Kind::manifestDecodeFailed, std::move(detail)};
  }
  static UpdaterError downloadFailed(std::string detail) { return {Kind::downloadFailed, std::move(detail)}; }
  static UpdaterError missingPublicKey() { return {Kind::missingPublicKey, {}}; }
  static UpdaterError signatureInvalid() { return {Kind::signatureInvalid, {}}; }
  static UpdaterError system(std::string detail) { return {Kind::system, std::move(detail)}; }

  // The text shown wherever the error is shown.
  std::string description() const;
};

struct LatestRelease {
  struct Artifacts {
    std::string appZip;
    std::string appZipSig;
    std::string installer;
    // The signature over the installer script's exact bytes; without it nothing is installed, but
    // the manifest still decodes so that checks keep working.
    std::optional<std::string> installerSig;
    std::optional<std::string> dmg;
  };
  std::string version;
  std::optional<std::string> releaseNotes;
  std::optional<bool> modelsUpdated;
  std::optional<std::string> buildDate;
  Artifacts artifacts;

  // The manifest's own flag, else the notes' wording.
  bool bringsNewModels() const { return modelsUpdated.value_or(hasModelKeyword(releaseNotes)); }
};

// The decoder's description of what is wrong on failure.
std::expected<LatestRelease, common::Error> decodeLatestRelease(std::string_view json);

struct UpdateStatus {
  bool available = false;
  std::string currentVersion;
  std::optional<std::string> newVersion;
  std::optional<std::string> releaseNotes;
  bool modelsUpdated = false;
};

// Nothing when `url` may be fetched: https, or http to a loopback host; else why not.
std::optional<std::string> insecureAddressReason(std::string_view url);

enum class InstallOutcome { upToDate, alreadyInstalling, launched };

// What an installation does besides the network and the temporary folder; the defaults are the
// application's own.
struct UpdaterHooks {
  std::function<void()> terminateSidecars;  // default: Sidecars::terminateRunningSidecars(true)
  std::function<void()> requestQuit;        // default: QCoreApplication::quit, queued
  const platform::IClock* clock = nullptr;  // default: the system clock (the file names' number)
  pid_t applicationPid = 0;                 // default: this process
};

class Updater {
 public:
  template <typename T>
  using Done = std::function<void(std::expected<T, UpdaterError>)>;

  // Both references must outlive the updater. Callbacks run on the session's thread and never
  // after the updater is gone.
  Updater(QNetworkAccessManager& session, FileLogWriter& log, UpdaterHooks hooks = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // PARLY_UPDATE_BASE_URL without leading and trailing "/", else the build's feed base followed by
  // "parly-releases/production" or "parly-releases/dev"; empty when neither is configured.
  static std::string baseURL();

  void fetchManifest(Done<LatestRelease> done);
  void checkForUpdate(Done<UpdateStatus> done);
  void downloadBytes(const std::string& url, Done<QByteArray> done);
  // One installation at a time per process: a call while one runs logs "install skipped: already
  // installing" and ends with `alreadyInstalling`.
  void installUpdate(Done<InstallOutcome> done);

  // Tests only: lets another installation start after one that launched its installer.
  static void resetInstallGuardForTesting();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parly::app
