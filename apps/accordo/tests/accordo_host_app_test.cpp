// The host description: display-name rules over the desktop entry, the display name and the
// executable; the dragged location; the icon's size.
#include "parly_accordo/accordo_host_app.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "parly_app_testing/temp_home.h"

namespace parly::accordo {
namespace {

// Opens without stopping the test on failure: EXPECT_TRUE records it and the path is still
// returned. The QFile closes when the function returns, so the text is on disk before any lookup
// reads it. Returning the path lets a case use it both as the entry and as the expected location.
QString writeFile(const QString& path, const QByteArray& text) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
  return path;
}

// The icon holds a single pixmap of this size. QIcon never hands out a pixmap larger than what it
// holds, so a small size puts the enlarging or padding to 48 on the code under test.
QIcon colouredIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::red);
  return QIcon(pixmap);
}

TEST(AccordoHostApp, DisplayNameRules) {
  QTemporaryDir dir;
  const QString named = writeFile(dir.filePath("named.desktop"), "[Desktop Entry]\nType=Application\nName=Parly\n");
  const QString empty = writeFile(dir.filePath("empty.desktop"), "[Desktop Entry]\nName=\nExec=parly\n");
  // Several parser rules in one entry: the comment line is skipped, Name[de] does not stand in for
  // Name, blanks around the equals sign are dropped, and the escape \s becomes a space. The later
  // group has its own Name, which must not replace the first one.
  const QString escaped = writeFile(dir.filePath("escaped.desktop"),
                                    "# a comment\n[Desktop Entry]\nName[de]=Parly DE\nName = Parly\\sDictation\n"
                                    "[Desktop Action New]\nName=New window\n");
  // Has a Name, but only under an action group, so it counts as an entry without a name while its
  // path is still what gets dragged.
  const QString nameless = writeFile(dir.filePath("nameless.desktop"), "[Desktop Action New]\nName=New window\n");
  const QString exe = QStringLiteral("/opt/parly/bin/Parly.bin");

  struct Case {
    std::optional<QString> entry;
    std::optional<QString> displayName;
    QString expectedName;
    QString expectedPath;
  };
  // The entry's Name beats the display name, and a Name that is present but empty still wins,
  // giving an empty result instead of "Other". The location depends only on whether there is an
  // entry path, not on whether it held a name. With neither entry nor display name, the expected
  // "Parly" matches the file name Parly.bin without its suffix.
  const Case cases[] = {
      {named, QStringLiteral("Other"), QStringLiteral("Parly"), named},
      {empty, QStringLiteral("Other"), QString(), empty},
      {escaped, std::nullopt, QStringLiteral("Parly Dictation"), escaped},
      // An entry without a Name in its main group falls back to the display name.
      {nameless, QStringLiteral("Parly App"), QStringLiteral("Parly App"), nameless},
      {std::nullopt, QStringLiteral("Parly App"), QStringLiteral("Parly App"), exe},
      {std::nullopt, std::nullopt, QStringLiteral("Parly"), exe},
  };
  for (const Case& c : cases) {
    AccordoBundle bundle;
    bundle.desktopEntryPath = c.entry;
    bundle.displayName = c.displayName;
    bundle.executablePath = exe;
    const AccordoHostApp host = AccordoHostApp::current(bundle);
    EXPECT_EQ(host.displayName, c.expectedName) << c.entry.value_or("no entry").toStdString();
    EXPECT_TRUE(host.bundleURL.isLocalFile());
    EXPECT_EQ(host.bundleURL.toLocalFile(), c.expectedPath);
  }
}

TEST(AccordoHostApp, IconIsAlways48By48) {
  // One size below, one equal to and one above the 48 that is expected.
  for (int size : {16, 48, 256}) {
    AccordoBundle bundle;
    bundle.executablePath = QStringLiteral("/usr/bin/parly");
    bundle.windowIcon = colouredIcon(size);
    const AccordoHostApp host = AccordoHostApp::current(bundle);
    EXPECT_EQ(host.icon.size(), QSize(48, 48)) << size;
    // (24, 24) is the middle of the result. A 16-pixel icon covers it whether it is enlarged or
    // just centred, where it would span 16 to 31.
    EXPECT_EQ(host.icon.toImage().pixelColor(24, 24), QColor(Qt::red)) << size;
  }
  // No window icon is set here, and the result must still be a pixmap of full size and not a null
  // one.
  AccordoBundle bare;
  bare.executablePath = QStringLiteral("/usr/bin/parly");
  EXPECT_EQ(AccordoHostApp::current(bare).icon.size(), QSize(48, 48));
}

TEST(AccordoHostApp, MainBundleFindsTheInstalledDesktopEntry) {
  parly_app_testing::TempHome home;
  const QString applications = QString::fromStdString((home.dataHome() / "applications").string());
  QDir().mkpath(applications);
  const QString entry = writeFile(applications + "/parly-accordo-test.desktop", "[Desktop Entry]\nName=Parly\n");
  // The desktop file name is global to the process, so it is put back for the tests that follow.
  // That happens before the ASSERT below, which leaves the function on failure and would otherwise
  // skip the restore.
  const QString previous = QGuiApplication::desktopFileName();
  // Given without the .desktop suffix, which the lookup has to add to find the file written above.
  QGuiApplication::setDesktopFileName(QStringLiteral("parly-accordo-test"));
  const AccordoBundle bundle = AccordoBundle::mainBundle();
  QGuiApplication::setDesktopFileName(previous);
  ASSERT_TRUE(bundle.desktopEntryPath.has_value());
  EXPECT_EQ(*bundle.desktopEntryPath, entry);
  EXPECT_EQ(bundle.executablePath, QCoreApplication::applicationFilePath());
  const AccordoHostApp host = AccordoHostApp::current(bundle);
  EXPECT_EQ(host.displayName, QStringLiteral("Parly"));
  EXPECT_EQ(host.bundleURL, QUrl::fromLocalFile(entry));
}

TEST(AccordoHostApp, MainBundleWithoutAnEntryDragsTheExecutable) {
  parly_app_testing::TempHome home;
  const QString previous = QGuiApplication::desktopFileName();
  QGuiApplication::setDesktopFileName(QStringLiteral("parly-accordo-not-installed"));
  // The name set above belongs to no file this test writes, so the bundle carries no entry and the
  // location falls back to the running test program.
  const AccordoHostApp host = AccordoHostApp::current(AccordoBundle::mainBundle());
  QGuiApplication::setDesktopFileName(previous);
  EXPECT_EQ(host.bundleURL, QUrl::fromLocalFile(QCoreApplication::applicationFilePath()));
  EXPECT_EQ(host.displayName, QGuiApplication::applicationDisplayName());
}

}  // namespace
}  // namespace parly::accordo
