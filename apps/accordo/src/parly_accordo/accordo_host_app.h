// The application the permission assistant asks the user to grant: the name its guide shows, the
// location the user drags into the pane's list and its icon.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QUrl>

#include <optional>

namespace parly::accordo {

// What the host description is made of: the running application as installed on this desktop.
struct AccordoBundle {
  // The application's installed desktop entry file, when there is one.
  std::optional<QString> desktopEntryPath;
  // The name the application gives itself, when it sets one.
  std::optional<QString> displayName;
  QString executablePath;
  QIcon windowIcon;

  // The running application: its desktop entry found in the XDG applications folders by
  // the application's desktop file name, its display name, executable and window icon.
  static AccordoBundle mainBundle();
};

struct AccordoHostApp {
  static constexpr int kIconSize = 48;

  AccordoHostApp(QString displayName, QUrl bundleURL, QPixmap icon)
      : displayName(std::move(displayName)), bundleURL(std::move(bundleURL)), icon(std::move(icon)) {}

  // The description of a bundle: the desktop entry's Name (an empty one is kept), else the
  // display name, else the executable's file name without its extension; the desktop entry file
  // when installed, else the executable; the window icon at 48 x 48. Main thread only.
  static AccordoHostApp current(const AccordoBundle& bundle);

  QString displayName;
  QUrl bundleURL;
  QPixmap icon;
};

// The value of the Name key of a desktop entry's main group; none when the file cannot be read
// or has no such key.
std::optional<QString> desktopEntryName(const QString& path);

}  // namespace parly::accordo
