// The update check and installation against a loopback feed: versions, manifests, keys and
// signatures made at test time, the private folder, the installer's environment and the failures
// that must leave nothing behind.
#include "parly_app/updates/updater.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QNetworkAccessManager>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/logging.h"
#include "parly_app/updates/restart_info.h"
#include "parly_app/updates/update_signature.h"
#include "parly_app_testing/static_http_server.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/update_signing.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::awaitCallback;
using parly_app_testing::SigningKey;
using parly_app_testing::spinUntil;
using parly_app_testing::StaticHttpServer;

// Reads the file byte for byte. A file that cannot be opened gives an empty string and no error,
// so a test that depends on the file checks that it exists first.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CompareVersions, TableOfCases) {
  struct Case {
    const char* a;
    const char* b;
    ComparisonResult expected;
  };
  // Parts compare as numbers, so 1.4.10 is above 1.4.2 although text order says otherwise. Missing
  // parts count as zero (1.2 equals 1.2.0), everything from the first hyphen is ignored (2.0-1.9
  // equals 2.0) and empty parts are skipped (1..3 equals 1.3). A part that is no number, or is too
  // large for 64 bits as in the last row, weighs no more than a zero.
  const Case cases[] = {
      {"1.4.10", "1.4.2", ComparisonResult::descending},
      {"1.4.2-hotfix", "1.4.2", ComparisonResult::same},
      {"1.5", "1.4.2", ComparisonResult::descending},
      {"1.4", "1.4.2", ComparisonResult::ascending},
      {"1.10", "1.9", ComparisonResult::descending},
      {"1.2", "1.2.0", ComparisonResult::same},
      {"2.0-beta", "2.0", ComparisonResult::same},
      {"1.a", "1.0", ComparisonResult::same},
      {"", "0.0", ComparisonResult::same},
      {"+2.1", "2.1", ComparisonResult::same},
      {"2.0-1.9", "2.0", ComparisonResult::same},
      {"1..3", "1.3", ComparisonResult::same},
      {"99999999999999999999", "0", ComparisonResult::same},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(HasModelKeyword, TableOfCases) {
  EXPECT_FALSE(hasModelKeyword(std::nullopt));
  // The keyword may stand on any line of the notes and in any letter case, as this and the next
  // case show.
  EXPECT_TRUE(hasModelKeyword("Faster start.\nNew Models for dictation"));
  EXPECT_TRUE(hasModelKeyword("MODEL UPDATE included"));
  EXPECT_TRUE(hasModelKeyword("we shipped updated models"));
  // "modelling" begins with "model", so a plain search for that word would wrongly announce new
  // models here.
  EXPECT_FALSE(hasModelKeyword("Fixes to the modelling of pauses"));
  EXPECT_FALSE(hasModelKeyword(""));
}

TEST(LatestReleaseDecoding, RequiredAndOptionalKeys) {
  // The keys "dmg" and "extra" are there to show that a manifest may carry more than the decoder
  // asserts on here; new keys in a feed must not stop installed applications from updating.
  auto full = decodeLatestRelease(R"({"version":"1.5","release_notes":"n","models_updated":false,"build_date":"d",
    "artifacts":{"app_zip":"https://a/z","app_zip_sig":"c2ln","installer":"https://a/i","installer_sig":"aXM=",
    "dmg":"https://a/d"},"extra":1})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->version, "1.5");
  EXPECT_EQ(full->modelsUpdated, false);
  EXPECT_EQ(full->artifacts.installerSig, "aXM=");
  // The notes are just "n" and the flag is false, so neither source announces new models. The
  // publish() manifest below covers the other side, with no flag but a phrase in the notes.
  EXPECT_FALSE(full->bringsNewModels());

  // An older feed without the installer's signature still decodes.
  auto old = decodeLatestRelease(R"({"version":"1.5","artifacts":{"app_zip":"z","app_zip_sig":"s","installer":"i"}})");
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->artifacts.installerSig.has_value());

  // The texts are compared in full because they reach the user's error: CheckFailures expects this
  // same sentence after "Could not parse update manifest: ".
  EXPECT_EQ(decodeLatestRelease(R"({"version":"1.5"})").error().message(), "no value for key \"artifacts\"");
  EXPECT_EQ(decodeLatestRelease(R"({"artifacts":{"app_zip":"z","app_zip_sig":"s","installer":"i"}})").error().message(),
            "no value for key \"version\"");
  // Two things are wrong in this manifest, a numeric version and an empty artifacts object. The
  // version is the one reported, so changing the order of decoding changes the message.
  EXPECT_EQ(decodeLatestRelease(R"({"version":2,"artifacts":{}})").error().message(),
            "the value of key \"version\" is not a string");
  EXPECT_FALSE(decodeLatestRelease("not json").has_value());
}

TEST(StrictBase64, RefusesWhatIsNotCanonical) {
  EXPECT_EQ(decodeBase64Strict("aGVsbG8="), "hello");
  EXPECT_EQ(decodeBase64Strict(""), "");
  EXPECT_FALSE(decodeBase64Strict("aGVsbG8").has_value());    // unpadded
  EXPECT_FALSE(decodeBase64Strict("aGVs bG8=").has_value());  // blank inside
  // The last character before the padding carries two spare bits that must be zero. "8" stands for
  // 60 (111100) and passes above, while "9" stands for 61 (111101) and sets one of them. A lenient
  // decoder would accept both spellings for the same bytes.
  EXPECT_FALSE(decodeBase64Strict("aGVsbG9=").has_value());   // padding bits set
  EXPECT_FALSE(decodeBase64Strict("a=Vs").has_value());       // padding inside
  EXPECT_FALSE(decodeBase64Strict("aGVsbG8_").has_value());   // URL alphabet
}

TEST(UpdatePublicKey, KeysAndSignatures) {
  SigningKey signer;
  // Blanks and line ends around the key are tolerated, although the strict decoder refuses them
  // inside the text. The signature gets the same treatment for its trailing newline below.
  const auto key = UpdatePublicKey::fromBase64("  " + signer.publicKeyBase64() + "\n");
  ASSERT_TRUE(key.has_value());
  const QByteArray archive("archive bytes");
  EXPECT_TRUE(key->verify("archive bytes", signer.signBase64(archive) + "\n"));
  EXPECT_FALSE(key->verify("other bytes", signer.signBase64(archive)));
  // A signature that does not decode counts as a failed verification, so callers have one false
  // result to handle.
  EXPECT_FALSE(key->verify("archive bytes", "not base64!"));

  EXPECT_FALSE(UpdatePublicKey::fromBase64("").has_value());
  // This is well-formed base64, so the refusal comes from the 31 decoded bytes and not from the
  // decoder.
  EXPECT_FALSE(UpdatePublicKey::fromBase64(QByteArray(31, 'k').toBase64().toStdString()).has_value());
  EXPECT_FALSE(UpdatePublicKey::fromBase64("this is not base64").has_value());
}

// Runs a real Updater against a loopback feed. TMPDIR, the build table and the feed address are
// replaced for each test, and the hooks only count, so a launched installation does not end the
// test process.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater's private folder is created below TMPDIR. Pointing it at a folder of our own
    // lets tmpIsEmpty() show whatever a failed installation left there.
    home_.set("TMPDIR", tmp().string());
    fs::create_directories(tmp());
    // The added slash makes the tests also depend on the trimming that BaseURLRules checks;
    // without it the request path would not be exactly "/latest.json".
    home_.set("PARLY_UPDATE_BASE_URL", server_.baseURL() + "/");
    setBuild("1.4.2", "production", signer_.publicKeyBase64());
    // The guard is shared by separate Updater objects, as OneInstallationAtATime shows. Without a
    // reset, a test could inherit it from an earlier one and get alreadyInstalling.
    Updater::resetInstallGuardForTesting();
  }
  void TearDown() override {
    // The table is static and outlives the fixture, so the override has to be removed here or it
    // would reach later tests in the same process.
    AppBuildInfo::setTableForTesting(std::nullopt);
    Updater::resetInstallGuardForTesting();
  }

  fs::path tmp() const { return home_.root() / "tmp"; }
  fs::path installerOutput() const { return home_.root() / "installer-ran.txt"; }

  static void setBuild(const std::string& version, const std::string& channel, const std::string& key,
                       const std::string& feed = "") {
    // Replaces the whole table, so a call that leaves out the feed clears an earlier one. The
    // updater reads the table when it works, not when it is built, which is why tests may call
    // this with an updater already made.
    AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"CFBundleShortVersionString", version},
                                                                        {"ParlyReleaseChannel", channel},
                                                                        {"ParlyUpdaterPublicKey", key},
                                                                        {"ParlyUpdateBaseURL", feed}});
  }

  // A feed offering 1.5 with the given archive and installer, signed unless told otherwise.
  void publish(const QByteArray& archive, const QByteArray& script, std::optional<std::string> archiveSig = {},
               std::optional<std::optional<std::string>> installerSig = {}) {
    nlohmann::json artifacts{{"app_zip", server_.url("/Parly.zip")},
                             {"app_zip_sig", archiveSig.value_or(signer_.signBase64(archive))},
                             {"installer", server_.url("/install.sh")}};
    // The outer optional says whether the caller chose a signature, the inner one what it is.
    // Empty outside signs the script correctly, set outside but empty inside leaves the key out of
    // the manifest, and a value inside is published as it stands.
    const std::optional<std::string> scriptSig = installerSig ? *installerSig : signer_.signBase64(script);
    if (scriptSig) artifacts["installer_sig"] = *scriptSig;
    // There is no "models_updated" key on purpose: tests that expect new models rely on the words
    // "New models." in the notes.
    nlohmann::json manifest{
        {"version", "1.5"}, {"release_notes", "Faster start.\nNew models."}, {"artifacts", artifacts}};
    server_.set("/latest.json", QByteArray::fromStdString(manifest.dump()));
    server_.set("/Parly.zip", archive);
    server_.set("/install.sh", script);
  }

  // An installer that records its own path and environment, then ends.
  QByteArray recordingInstaller() const {
    // The output goes to a ".part" file that is renamed at the end, so a file under the final name
    // is complete. The path stands in single quotes in the script and must not contain one itself.
    const std::string out = installerOutput().string();
    return QByteArray::fromStdString("#!/bin/sh\n{ echo \"self=$0\"; env; } > '" + out + ".part' && mv '" + out +
                                     ".part' '" + out + "'\n");
  }

  std::unique_ptr<Updater> makeUpdater() {
    // The hooks capture the fixture and hold the address of its clock, so the updater must not
    // outlive the test body.
    UpdaterHooks hooks;
    hooks.terminateSidecars = [this] { ++sidecarStops_; };
    hooks.requestQuit = [this] { ++quitRequests_; };
    hooks.clock = &clock_;
    return std::make_unique<Updater>(session_, log_, hooks);
  }

  std::expected<InstallOutcome, UpdaterError> install(Updater& updater) {
    using R = std::expected<InstallOutcome, UpdaterError>;
    // awaitCallback gives an empty optional when no answer came. That is recorded as a failure and
    // turned into a "no answer" error below, so the calling test can go on without reading an
    // empty value.
    auto result = awaitCallback<R>([&](std::function<void(R)> done) { updater.installUpdate(done); });
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::unexpected(UpdaterError::system("no answer")));
  }

  std::string logText() {
    // Lines may still be on their way to the file, so they are flushed before it is read.
    log_.flush();
    return readText(log_.fileURL());
  }

  // Throws if the folder is missing, which is why SetUp creates it before any test can ask.
  bool tmpIsEmpty() const { return fs::is_empty(tmp()); }
  bool restartRecordExists() const {
    // The location itself may be unavailable; that counts as no record.
    auto path = RestartInfo::fileURL();
    return path && fs::exists(*path);
  }

  // Stays the first member: the others are then built after the environment points into the
  // temporary folder and destroyed before it is restored.
  parly_app_testing::TempHome home_;
  StaticHttpServer server_;
  SigningKey signer_;
  QNetworkAccessManager session_;
  FileLogWriter log_{"updater.log"};
  // Time stands still unless a test moves it, so the time used in the installer's file names can
  // be worked out again after the installation.
  platform::ManualClock clock_;
  int sidecarStops_ = 0;
  int quitRequests_ = 0;
};

TEST_F(UpdaterTest, BaseURLRules) {
  EXPECT_EQ(Updater::baseURL(), server_.baseURL());
  home_.set("PARLY_UPDATE_BASE_URL", "//https://feed.example/x//");
  EXPECT_EQ(Updater::baseURL(), "https://feed.example/x");
  home_.set("PARLY_UPDATE_BASE_URL", "");
  EXPECT_EQ(Updater::baseURL(), "");
  // An unset variable, unlike one with a value, lets the build table decide the address.
  home_.set("PARLY_UPDATE_BASE_URL", std::nullopt);
  setBuild("1.4.2", "production", "", "https://releases.example/");
  EXPECT_EQ(Updater::baseURL(), "https://releases.example/parly-releases/production");
  // The channel name is not copied into the path: "beta" leads to the "dev" folder, just as it is
  // reported as "dev" to the installer further down.
  setBuild("1.4.2", "beta", "", "https://releases.example/");
  EXPECT_EQ(Updater::baseURL(), "https://releases.example/parly-releases/dev");
  // Without a feed the result is empty and not a bare "/parly-releases/production", so the check
  // can recognise that nothing is configured.
  setBuild("1.4.2", "production", "", "");
  EXPECT_EQ(Updater::baseURL(), "");
}

TEST_F(UpdaterTest, EmptyFeedFailsAtOnceWithoutARequest) {
  home_.set("PARLY_UPDATE_BASE_URL", std::nullopt);
  auto updater = makeUpdater();
  using R = std::expected<UpdateStatus, UpdaterError>;
  auto result = awaitCallback<R>([&](std::function<void(R)> done) { updater->checkForUpdate(done); });
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().description(), "Could not fetch update manifest: no release feed configured");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, CheckReportsAnAvailableReleaseWithTheRequestHeaders) {
  publish("zip", "script");
  auto updater = makeUpdater();
  using R = std::expected<UpdateStatus, UpdaterError>;
  auto result = awaitCallback<R>([&](std::function<void(R)> done) { updater->checkForUpdate(done); });
  ASSERT_TRUE(result && result->has_value());
  const UpdateStatus& status = **result;
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.currentVersion, "1.4.2");
  EXPECT_EQ(status.newVersion, "1.5");
  // Derived from the release notes, since the published manifest has no flag.
  EXPECT_TRUE(status.modelsUpdated);
  // One request means that a check reads the manifest alone; the archive and the installer are
  // fetched only by an installation.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/latest.json");
  EXPECT_EQ(server_.requests()[0].headers.at("user-agent"), "Parly");
  EXPECT_EQ(server_.requests()[0].headers.at("accept-encoding"), "identity");
  EXPECT_NE(logText().find("check ok current=1.4.2 latest=1.5 available=true"), std::string::npos);

  // The same updater sees the new version at its next check. The key may be empty because this
  // check succeeds without one.
  setBuild("1.5", "production", "");
  result = awaitCallback<R>([&](std::function<void(R)> done) { updater->checkForUpdate(done); });
  ASSERT_TRUE(result && result->has_value());
  EXPECT_FALSE((*result)->available);
  EXPECT_FALSE((*result)->newVersion.has_value());
}

TEST_F(UpdaterTest, CheckFailures) {
  auto updater = makeUpdater();
  using R = std::expected<UpdateStatus, UpdaterError>;
  auto check = [&] {
    auto result = awaitCallback<R>([&](std::function<void(R)> done) { updater->checkForUpdate(done); });
    EXPECT_TRUE(result && !result->has_value());
    return result->error().description();
  };
  // Nothing has been published yet, so the server has no manifest to give.
  EXPECT_EQ(check(), "Could not fetch update manifest: HTTP 404");
  EXPECT_NE(logText().find("check failed: Could not fetch update manifest: HTTP 404"), std::string::npos);

  server_.set("/latest.json", QByteArray(R"({"version":"1.5"})"));
  EXPECT_EQ(check(), "Could not parse update manifest: no value for key \"artifacts\"");

  home_.set("PARLY_UPDATE_BASE_URL", "http://feed.example");
  EXPECT_EQ(check(),
            "Could not fetch update manifest: refusing an address that is not https: http://feed.example/latest.json");

  home_.set("PARLY_UPDATE_BASE_URL", server_.baseURL());
  // The first address is accepted and only the target of the redirect is not. It must pass the
  // same test as a direct address, or a redirect could move the download to plain http.
  server_.set("/latest.json", StaticHttpServer::Response{302, "", {{"Location", "http://feed.example/latest.json"}}});
  EXPECT_EQ(check(),
            "Could not fetch update manifest: redirect refusing an address that is not https: "
            "http://feed.example/latest.json");
}

TEST_F(UpdaterTest, DownloadRefusesBadAndInsecureAddresses) {
  auto updater = makeUpdater();
  using R = std::expected<QByteArray, UpdaterError>;
  auto download = [&](const std::string& url) {
    // Dereferences the optional without a check, so each of these downloads has to answer before
    // awaitCallback gives up.
    return *awaitCallback<R>([&](std::function<void(R)> done) { updater->downloadBytes(url, done); });
  };
  EXPECT_EQ(download("not a url").error().description(), "Update download failed: invalid url: not a url");
  // The host lies in a range reserved for documentation. The refusal has to come from the address
  // itself, not from a failed connection.
  EXPECT_EQ(download("http://192.0.2.1/Parly.zip").error().description(),
            "Update download failed: refusing an address that is not https: http://192.0.2.1/Parly.zip");
  EXPECT_EQ(download(server_.url("/missing")).error().description(), "Update download failed: HTTP 404");
  server_.set("/blob", QByteArray("bytes"));
  EXPECT_EQ(download(server_.url("/blob")).value(), QByteArray("bytes"));
}

TEST_F(UpdaterTest, InstallLaunchesTheVerifiedInstallerFromAPrivateFolder) {
  const QByteArray archive("PK\x03\x04 the new application");
  publish(archive, recordingInstaller());
  auto updater = makeUpdater();
  auto outcome = install(*updater);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
  EXPECT_EQ(*outcome, InstallOutcome::launched);
  EXPECT_EQ(sidecarStops_, 1);
  EXPECT_EQ(quitRequests_, 1);

  // The installer is our child: wait for it so that it leaves no zombie.
  std::smatch m;
  // The log is the only place where the test learns the installer's process id, so the wording of
  // this line matters to every test that waits for the child.
  const std::string log = logText();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("install launched version=1\\.5 installerPid=(\\d+)")));
  int status = 0;
  ::waitpid(std::stoi(m[1]), &status, 0);
  // The child has ended by now, so its output is either complete or was not written at all.
  ASSERT_TRUE(fs::exists(installerOutput()));
  const std::string env = readText(installerOutput());

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch()).count();
  std::smatch self;
  // The script reports its own path, which reveals the private folder without asking the updater
  // for it.
  ASSERT_TRUE(std::regex_search(env, self, std::regex("self=(.*)/parly-installer-(\\d+)\\.sh\n")));
  const fs::path folder = self[1].str();
  EXPECT_EQ(self[2].str(), std::to_string(micros));
  EXPECT_EQ(folder.parent_path(), tmp());
  const fs::path zip = folder / ("parly-update-" + std::to_string(micros) + ".app.zip");
  // The line end belongs to the search: without it a longer value with the same beginning would
  // pass too, such as process id 1234 when 123 is expected.
  EXPECT_NE(env.find("PARLY_INSTALL_ZIP=" + zip.string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_INSTALL_WAIT_FOR_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_INSTALL_RESTART=1\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_INSTALL_CLEANUP_FILES=1\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_DIST_CHANNEL=production\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_DIST_BASE_URL=" + server_.baseURL() + "\n"), std::string::npos);

  // The recording installer ignores the request to clean up, so the folder and the archive are
  // still there to be examined. The mask 0777 drops the file type and keeps the permission bits.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readText(zip), archive.toStdString());

  // The record is written before the application quits and holds the old version, the new one, the
  // notes and whether models are new. Reading it also clears it.
  auto record = RestartInfo::readAndClear();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (RestartInfo{"1.4.2", "1.5", "Faster start.\nNew models.", true}));
}

TEST_F(UpdaterTest, ADevelopmentChannelTellsTheInstallerDev) {
  setBuild("1.4.2", "beta", signer_.publicKeyBase64());
  publish("zip", recordingInstaller());
  auto updater = makeUpdater();
  ASSERT_TRUE(install(*updater).has_value());
  std::smatch m;
  const std::string log = logText();
  // Waiting for this process also makes sure that the output is finished before it is read below.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("installerPid=(\\d+)")));
  ::waitpid(std::stoi(m[1]), nullptr, 0);
  EXPECT_NE(readText(installerOutput()).find("PARLY_DIST_CHANNEL=dev\n"), std::string::npos);
}

TEST_F(UpdaterTest, NothingToInstallWhenUpToDate) {
  setBuild("1.5", "production", signer_.publicKeyBase64());
  publish("zip", "script");
  auto updater = makeUpdater();
  EXPECT_EQ(install(*updater).value(), InstallOutcome::upToDate);
  // The version is compared before anything large is fetched.
  EXPECT_EQ(server_.count("/Parly.zip"), 0u);
  EXPECT_NE(logText().find("install skipped: already up to date"), std::string::npos);
}

TEST_F(UpdaterTest, UnusableKeysAreNotConfigured) {
  publish("zip", "script");
  auto updater = makeUpdater();
  // The keys are empty, too short once decoded, and not base64. The feed stays correctly signed,
  // so the key is the only thing wrong. One updater serves all three rounds, which also needs each
  // failure to release the guard, or the next round would return alreadyInstalling as a value.
  for (const std::string& key : {std::string(), QByteArray(31, 'k').toBase64().toStdString(), std::string("%%%")}) {
    setBuild("1.4.2", "production", key);
    auto outcome = install(*updater);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().description(), "Updater public key is not configured.");
  }
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(UpdaterTest, BadSignaturesWriteNothing) {
  const QByteArray archive("the archive");
  const QByteArray script = recordingInstaller();
  struct Case {
    const char* what;
    std::optional<std::string> archiveSig;
    std::optional<std::optional<std::string>> installerSig;
  };
  // Each row spoils one signature and leaves the other correct, so a refusal can be traced to that
  // one. In the last two rows the archive passes and the installer alone must stop the
  // installation.
  const Case cases[] = {
      {"archive signed for other bytes", signer_.signBase64("another archive"), std::nullopt},
      {"archive signature not base64", std::string("@@@@"), std::nullopt},
      {"installer signature missing", std::nullopt, std::optional<std::string>()},
      {"installer signature of other bytes", std::nullopt, std::optional<std::string>(signer_.signBase64("x"))},
  };
  for (const auto& c : cases) {
    publish(archive, script, c.archiveSig, c.installerSig);
    auto updater = makeUpdater();
    auto outcome = install(*updater);
    ASSERT_FALSE(outcome.has_value()) << c.what;
    EXPECT_EQ(outcome.error().description(), "Update signature could not be verified.") << c.what;
    EXPECT_TRUE(tmpIsEmpty()) << c.what;
    EXPECT_FALSE(restartRecordExists()) << c.what;
  }
  // The counters add up over the whole loop, so one look at the end covers all four cases.
  EXPECT_EQ(quitRequests_, 0);
  EXPECT_EQ(sidecarStops_, 0);
}

TEST_F(UpdaterTest, OneInstallationAtATime) {
  publish("zip", recordingInstaller());
  auto first = makeUpdater();
  auto second = makeUpdater();
  std::optional<std::expected<InstallOutcome, UpdaterError>> firstOutcome;
  // The callback writes to a local variable, so the test has to wait for it before it returns.
  first->installUpdate([&](auto outcome) { firstOutcome = outcome; });
  std::optional<std::expected<InstallOutcome, UpdaterError>> secondOutcome;
  second->installUpdate([&](auto outcome) { secondOutcome = outcome; });
  // The event loop has not turned since the call, so the second updater must have answered from
  // within installUpdate.
  ASSERT_TRUE(secondOutcome.has_value());
  EXPECT_EQ(secondOutcome->value(), InstallOutcome::alreadyInstalling);
  ASSERT_TRUE(spinUntil([&] { return firstOutcome.has_value(); }));
  EXPECT_EQ(firstOutcome->value(), InstallOutcome::launched);
  // The second attempt ended before its own check, so the manifest was requested once.
  EXPECT_EQ(server_.count("/latest.json"), 1u);
  const std::string log = logText();
  EXPECT_NE(log.find("install skipped: already installing"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("installerPid=(\\d+)")));
  ::waitpid(std::stoi(m[1]), nullptr, 0);
}

TEST_F(UpdaterTest, AnInstallerThatCannotStartLeavesNoFilesAndNoRestartRecord) {
  // The signature is valid, so the installation gets through verification and fails only when the
  // system finds no interpreter to run the script.
  publish("zip", "#!/nonexistent/interpreter\n");
  auto updater = makeUpdater();
  auto outcome = install(*updater);
  ASSERT_FALSE(outcome.has_value());
  // Only the beginning is compared, because the rest may depend on the system's own words for the
  // error.
  EXPECT_TRUE(outcome.error().description().starts_with("could not start the installer: "))
      << outcome.error().description();
  // By this point the files had to be on disk for the start to be tried, so an empty folder shows
  // that they were removed again.
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_FALSE(restartRecordExists());
  EXPECT_EQ(quitRequests_, 0);
  // A later attempt may run again.
  publish("zip", recordingInstaller());
  // The same updater is used, which shows that the failed start released the guard.
  EXPECT_EQ(install(*updater).value(), InstallOutcome::launched);
  std::smatch m;
  const std::string log = logText();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("installerPid=(\\d+)")));
  ::waitpid(std::stoi(m[1]), nullptr, 0);
}

}  // namespace
}  // namespace parly::app
