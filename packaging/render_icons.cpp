// Writes the application's icon, drawn by the application's own code, into a hicolor icon theme
// tree (<dir>/<n>x<n>/apps/<id>.png) at the sizes desktops ask for. Run at build time.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "parly_ui/onboarding/onboarding_support.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: parly-render-icons <hicolor dir> <icon name>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString root = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
    const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
    const QImage icon = parly::ui::bundleAppIcon(size).convertToFormat(QImage::Format_ARGB32);
    if (!QDir().mkpath(dir) || icon.isNull() || !icon.save(file, "PNG")) {
      std::fprintf(stderr, "parly-render-icons: failed writing %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
