// Builds the host description from the running application and its installed desktop entry.
#include "parly_accordo/accordo_host_app.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QStandardPaths>

namespace parly::accordo {

namespace {

// Undoes the escapes a desktop entry's string values may hold.
QString unescapeDesktopValue(QStringView raw) {
  QString out;
  out.reserve(raw.size());
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const QChar c = raw[i];
    if (c != u'\\' || i + 1 == raw.size()) {
      out.append(c);
      continue;
    }
    const QChar next = raw[++i];
    switch (next.unicode()) {
      case 's':
        out.append(u' ');
        break;
      case 'n':
        out.append(u'\n');
        break;
      case 't':
        out.append(u'\t');
        break;
      case 'r':
        out.append(u'\r');
        break;
      case '\\':
        out.append(u'\\');
        break;
      default:
        out.append(c);
        out.append(next);
    }
  }
  return out;
}

// The icon drawn into exactly 48 x 48 pixels: a smaller or oddly shaped icon is scaled to fit
// and centred, a missing one leaves the square transparent.
QPixmap iconAt48(const QIcon& icon) {
  const QSize size(AccordoHostApp::kIconSize, AccordoHostApp::kIconSize);
  QPixmap picked = icon.isNull() ? QPixmap() : icon.pixmap(size, 1.0);
  if (!picked.isNull() && picked.size() == size) return picked;
  QPixmap out(size);
  out.fill(Qt::transparent);
  if (!picked.isNull()) {
    const QPixmap scaled = picked.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&out);
    painter.drawPixmap((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2, scaled);
  }
  return out;
}

}  // namespace

std::optional<QString> desktopEntryName(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QString text = QString::fromUtf8(file.readAll());
  bool inMainGroup = false;
  for (QStringView line : QStringView(text).split(u'\n')) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      inMainGroup = line == u"[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0) continue;
    if (line.first(equals).trimmed() != u"Name") continue;
    return unescapeDesktopValue(line.sliced(equals + 1).trimmed());
  }
  return std::nullopt;
}

AccordoBundle AccordoBundle::mainBundle() {
  AccordoBundle bundle;
  bundle.executablePath = QCoreApplication::applicationFilePath();
  const QString displayName = QGuiApplication::applicationDisplayName();
  if (!displayName.isEmpty()) bundle.displayName = displayName;
  QString entry = QGuiApplication::desktopFileName();
  if (!entry.isEmpty()) {
    if (!entry.endsWith(QStringLiteral(".desktop"))) entry += QStringLiteral(".desktop");
    const QString found = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, entry);
    if (!found.isEmpty()) bundle.desktopEntryPath = found;
  }
  bundle.windowIcon = QGuiApplication::windowIcon();
  return bundle;
}

AccordoHostApp AccordoHostApp::current(const AccordoBundle& bundle) {
  std::optional<QString> entryName;
  if (bundle.desktopEntryPath) entryName = desktopEntryName(*bundle.desktopEntryPath);
  QString name;
  if (entryName) {
    name = *entryName;
  } else if (bundle.displayName) {
    name = *bundle.displayName;
  } else {
    name = QFileInfo(bundle.executablePath).completeBaseName();
  }
  const QString location = bundle.desktopEntryPath ? *bundle.desktopEntryPath : bundle.executablePath;
  return AccordoHostApp(name, QUrl::fromLocalFile(location), iconAt48(bundle.windowIcon));
}

}  // namespace parly::accordo
