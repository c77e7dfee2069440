// The log archive read back with libarchive, and the feedback mail's address.
#include "parly_app/diagnostics/log_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <QUrl>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "parly_app/diagnostics/diagnostics.h"
#include "parly_app/diagnostics/feedback.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;

// Builds log archives in a temporary home, reads them back to compare entry names, order and
// bytes, and then checks the mail address made for feedback. LogArchiveTest keeps the logs, the
// work folder and the finished archive under one temporary root, and its manual clock fixes the
// archive's name. RecordingOpener reports success and keeps the addresses it is given, so nothing
// really opens and a test can tell what would have.
class RecordingOpener final : public IUrlOpener {
 public:
  bool open(const std::string& url) override {
    urls.push_back(url);
    return true;
  }
  std::vector<std::string> urls;
};

// Entry name → bytes ("" for a folder), in archive order.
std::vector<std::pair<std::string, std::string>> readZip(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // ASSERT cannot be used in a function that returns a value. After a failed open the loop below
  // ends at once and the caller sees no entries.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  // Any status but ARCHIVE_OK ends the loop, so a damaged header shows up as missing entries.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string bytes;
    char buf[1 << 16];
    // archive_read_data gives 0 at the end of an entry and a negative number on an error. Both
    // stop the loop, so a damaged entry shows up as too few bytes.
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    entries.emplace_back(archive_entry_pathname(entry), std::move(bytes));
  }
  // This also closes the file and releases entry, which belongs to the reader.
  archive_read_free(a);
  return entries;
}

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The letter moves by 7 per byte and by one more every 4096 bytes, so a tail cut at a slightly
  // wrong offset does not match. Byte 1 is 'h'; byte 4096 is (28672 + 1) % 26 = 21, 'v'. The
  // pattern repeats only after 26 * 4096 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

class LogArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.root() / "tmp");
    home_.set("TMPDIR", (home_.root() / "tmp").string());
    logs_ = *FileLogWriter::logDirectory();
    fs::create_directories(logs_);
  }

  void writeLog(const std::string& name, const std::string& bytes) {
    std::ofstream(logs_ / name, std::ios::binary) << bytes;
  }
  // SetUp creates tmp empty and points TMPDIR at it, so whatever is there after createZip() is a
  // work folder that was not removed.
  bool workFolderLeft() const { return !fs::is_empty(home_.root() / "tmp"); }

  parly_app_testing::TempHome home_;
  fs::path logs_;
  platform::ManualClock clock_;  // 2026-03-01T09:15:02Z
  RecordingOpener opener_;
};

TEST_F(LogArchiveTest, NoLogsGivesOnlyTheReport) {
  auto zip = LogArchive::createZip(opener_, clock_);
  ASSERT_TRUE(zip.has_value()) << zip.error().chain();
  EXPECT_EQ(*zip, home_.home() / "Downloads/Parly-logs-20260301-091502.zip");
  const auto entries = readZip(*zip);
  // The folder is an entry of its own, so an archive without logs still has two.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "ParlyLogs/");
  EXPECT_EQ(entries[1].first, "ParlyLogs/diagnostics.txt");
  EXPECT_TRUE(entries[1].second.starts_with("generatedAt=2026-"));
  EXPECT_TRUE(entries[1].second.ends_with("\n"));
  // The opener gets the Downloads folder, not the archive, as a file URL.
  EXPECT_EQ(opener_.urls,
            (std::vector<std::string>{QUrl::fromLocalFile(QString::fromStdString((home_.home() / "Downloads").string()))
                                          .toString()
                                          .toStdString()}));
  EXPECT_FALSE(workFolderLeft());
}

TEST_F(LogArchiveTest, EachLogKeepsItsLastFiveMebibytes) {
  const std::string big = patterned(12 * 1024 * 1024);
  // A file exactly at the limit must pass whole, while the 12 MiB one must lose its beginning.
  const std::string exact = patterned(LogArchive::kMaxBytesPerFile);
  writeLog("parly-app.log", big);
  writeLog("parly-serve.log.2", exact);
  writeLog("parly-cli.log", "short\n");
  writeLog("updater.log", "never archived\n");
  auto zip = LogArchive::createZip(opener_, clock_);
  ASSERT_TRUE(zip.has_value()) << zip.error().chain();
  const auto entries = readZip(*zip);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // The order is fixed and not alphabetical: the serve log comes before the cli log, and the
  // report is last. updater.log lies in the same folder but is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"ParlyLogs/", "ParlyLogs/parly-app.log", "ParlyLogs/parly-serve.log.2",
                                             "ParlyLogs/parly-cli.log", "ParlyLogs/diagnostics.txt"}));
  EXPECT_EQ(entries[1].second.size(), LogArchive::kMaxBytesPerFile);
  // EXPECT_TRUE on a plain comparison keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(entries[1].second == big.substr(big.size() - LogArchive::kMaxBytesPerFile));
  EXPECT_TRUE(entries[2].second == exact);
  EXPECT_EQ(entries[3].second, "short\n");
  EXPECT_FALSE(workFolderLeft());
}

TEST_F(LogArchiveTest, AFailureLeavesNoWorkFolderAndKeepsWhatWasThere) {
  writeLog("parly-app.log", "line\n");
  // Something already holds the archive's name: the archive cannot be written.
  const auto taken = home_.home() / "Downloads/Parly-logs-20260301-091502.zip";
  fs::create_directories(taken);
  auto zip = LogArchive::createZip(opener_, clock_);
  ASSERT_FALSE(zip.has_value());
  EXPECT_TRUE(zip.error().chain().starts_with("log archive failed: ")) << zip.error().chain();
  EXPECT_FALSE(workFolderLeft());
  EXPECT_TRUE(fs::is_directory(taken));
  // The folder is shown only after an archive was written.
  EXPECT_TRUE(opener_.urls.empty());
}

TEST(Feedback, MailtoCarriesSubjectAndBody) {
  const std::string url = Feedback::mailtoURL("mailto:feedback@parly.example", "1.4.2", "Debian 12; kernel 6.1");
  ASSERT_TRUE(url.starts_with("mailto:feedback@parly.example?subject=Parly%20Beta%20Feedback&body=")) << url;
  // The 6 skips "&body=" itself.
  const std::string query = url.substr(url.find("&body=") + 6);
  EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(query)).toStdString(),
            "Thanks for testing Parly Beta.\n\nWhat happened?\n\n\nExpected behavior:\n\n\n"
            "App version: 1.4.2\nOS: Debian 12; kernel 6.1");
  // A bare & would end the body field early and cut the text, so separators and blanks must all be
  // percent-encoded.
  EXPECT_EQ(query.find_first_of(" \n?&"), std::string::npos);
  // No address gives an empty string, not a mailto: without a recipient.
  EXPECT_EQ(Feedback::mailtoURL("", "1.4.2", "x"), "");
}

TEST(Feedback, OpenMailUsesTheBuildsAddressOrNothing) {
  parly_app_testing::TempHome home;
  RecordingOpener opener;
  // This table has a version but no ParlyFeedbackURL, so openMail() must open nothing.
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"CFBundleShortVersionString", "1.4.2"}});
  Feedback::openMail(opener);
  EXPECT_TRUE(opener.urls.empty());
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"CFBundleShortVersionString", "1.4.2"},
                                                                      {"ParlyFeedbackURL", "feedback@parly.example"}});
  Feedback::openMail(opener);
  // The table is shared by the whole process, so it is put back before the ASSERT below, which
  // could leave the test early.
  AppBuildInfo::setTableForTesting(std::nullopt);
  ASSERT_EQ(opener.urls.size(), 1u);
  const std::string os = Diagnostics::osVersion(DiagnosticsProbe::system());
  // The OS line ends the body, so its encoded form must end the URL. The expected text comes from
  // the same system probe, which lets the test run on any machine.
  EXPECT_TRUE(opener.urls[0].ends_with(QUrl::toPercentEncoding(QString::fromStdString("\nOS: " + os)).toStdString()));
}

}  // namespace
}  // namespace parly::app
