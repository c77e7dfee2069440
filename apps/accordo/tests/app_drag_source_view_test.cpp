// The application row, offscreen: its drag (file URL, copy only, row hidden while it runs), its
// colours in dark and light palettes, and the label's trailing bound. Only the uri-list type is
// offered; Qt itself derives plain text from it for drop targets inside this process.
#include "parly_accordo/internal/app_drag_source_view.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace parly::accordo {
namespace {

// The blank in "Parly Apps" is deliberate: it shows in the drag test that the URL is
// percent-encoded in the offered data.
AccordoHostApp host(const QString& name = QStringLiteral("Parly")) {
  QPixmap icon(48, 48);
  icon.fill(Qt::blue);
  return AccordoHostApp(name, QUrl::fromLocalFile(QStringLiteral("/opt/Parly Apps/parly.desktop")), icon);
}

// Starts from the application's palette and changes just the window and its text colour, the two
// inputs the dark and light checks vary.
QPalette paletteWithWindow(const QColor& window, const QColor& text) {
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  return palette;
}

// Values copied out of the drag while the runner has it, to be checked after the press. The
// defaults are the failing answers: with no run, the row counts as visible and the preferred
// action as ignored.
struct SeenDrag {
  int runs = 0;
  QStringList formats;
  QList<QUrl> urls;
  QByteArray uriList;
  Qt::DropActions offered;
  Qt::DropAction preferred = Qt::IgnoreAction;
  bool rowVisibleDuring = true;
  QSize pixmapSize;
};

TEST(AppDragSourceView, PressStartsACopyDragOfTheFileURL) {
  AppDragSourceView view(host());
  view.resize(445, 43);
  // isVisible() is false for a child of a window that is not shown, so without this the visibility
  // checks on the row would mean nothing.
  view.show();
  SeenDrag seen;
  // Takes the place of running the real drag, which would wait for a drop. It is called within the
  // mouse press, so everything in seen is filled in once mousePress returns. The returned action
  // plays the part of the drop's result.
  view.setDragRunner([&](QDrag& drag, Qt::DropActions offered, Qt::DropAction preferred) {
    ++seen.runs;
    seen.formats = drag.mimeData()->formats();
    seen.urls = drag.mimeData()->urls();
    seen.uriList = drag.mimeData()->data(QStringLiteral("text/uri-list"));
    seen.offered = offered;
    seen.preferred = preferred;
    seen.rowVisibleDuring = view.rowView()->isVisible();
    seen.pixmapSize = drag.pixmap().size();
    return Qt::CopyAction;
  });
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 20));
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.formats, QStringList{QStringLiteral("text/uri-list")});
  ASSERT_EQ(seen.urls.size(), 1);
  EXPECT_EQ(seen.urls[0], QUrl::fromLocalFile(QStringLiteral("/opt/Parly Apps/parly.desktop")));
  // The wire form of the list: the blank becomes %20 and the line ends in CR LF.
  EXPECT_EQ(seen.uriList, QByteArray("file:///opt/Parly%20Apps/parly.desktop\r\n"));
  // Only copying is offered, so a drop target cannot ask for a move of the host's file.
  EXPECT_EQ(seen.offered, Qt::DropActions(Qt::CopyAction));
  EXPECT_EQ(seen.preferred, Qt::CopyAction);
  EXPECT_FALSE(seen.rowVisibleDuring);
  // The pixmap is measured in device pixels: a 445 by 43 row gives 445 by 43 at ratio 1 and 890 by
  // 86 at ratio 2.
  EXPECT_EQ(seen.pixmapSize, view.rowView()->size() * view.rowView()->devicePixelRatio());
  // Shown again as soon as the runner has returned.
  EXPECT_TRUE(view.rowView()->isVisible());
}

TEST(AppDragSourceView, RowComesBackAfterACancelledDrag) {
  AppDragSourceView view(host());
  view.resize(445, 43);
  view.show();
  bool hidden = false;
  view.setDragRunner([&](QDrag&, Qt::DropActions, Qt::DropAction) {
    hidden = !view.rowView()->isVisible();
    // IgnoreAction is what a drag reports when nothing accepted it; the row must return on this
    // path as well as after a copy.
    return Qt::IgnoreAction;
  });
  QTest::mousePress(&view, Qt::LeftButton);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(view.rowView()->isVisible());
  // Only the left button drags.
  int runs = 0;
  // Replaces the first runner and counts calls; the comma expression increments and then returns
  // the action.
  view.setDragRunner([&](QDrag&, Qt::DropActions, Qt::DropAction) { return ++runs, Qt::IgnoreAction; });
  QTest::mousePress(&view, Qt::RightButton);
  EXPECT_EQ(runs, 0);
}

TEST(AppDragSourceView, MimeDataIsProducedOnlyForTheUriList) {
  HostAppMimeData data(QUrl::fromLocalFile(QStringLiteral("/usr/bin/parly")));
  EXPECT_TRUE(data.hasFormat(QStringLiteral("text/uri-list")));
  EXPECT_FALSE(data.hasFormat(QStringLiteral("text/plain")));
  EXPECT_EQ(data.formats(), QStringList{QStringLiteral("text/uri-list")});
  // Called directly, past the format check, to show that the bytes are made for this type and that
  // another type yields empty data.
  EXPECT_EQ(data.provideData(QStringLiteral("text/uri-list")), QByteArray("file:///usr/bin/parly\r\n"));
  EXPECT_TRUE(data.provideData(QStringLiteral("application/octet-stream")).isEmpty());
}

TEST(AppDragSourceView, DarkAndLightColours) {
  AppDragSourceView view(host());
  view.resize(445, 43);
  // The colours are read straight after setPalette, without showing the view, so the palette
  // change itself has to refresh row, border and label.
  view.setPalette(paletteWithWindow(QColor(30, 30, 30), Qt::white));
  EXPECT_TRUE(view.isDarkAppearance());
  EXPECT_EQ(view.rowView()->background, QColor::fromRgbF(1, 1, 1, 0.06f));
  EXPECT_EQ(view.rowView()->border, QColor::fromRgbF(1, 1, 1, 0.08f));
  const QColor darkLabel = view.label()->palette().color(QPalette::WindowText);
  EXPECT_EQ(darkLabel.rgb(), QColor(Qt::white).rgb());
  // The label takes the palette's text colour and only lowers its alpha; the tolerance covers the
  // rounding of the stored alpha.
  EXPECT_NEAR(darkLabel.alphaF(), 0.82, 0.005);

  view.setPalette(paletteWithWindow(QColor(236, 236, 236), Qt::black));
  EXPECT_FALSE(view.isDarkAppearance());
  EXPECT_EQ(view.rowView()->background, QColor::fromRgbF(1, 1, 1, 0.65f));
  // rgb() leaves alpha out, hence the separate check that the light border is opaque.
  EXPECT_EQ(view.rowView()->border.rgb(), qRgb(223, 221, 220));
  EXPECT_EQ(view.rowView()->border.alphaF(), 1.0f);
  EXPECT_EQ(view.label()->palette().color(QPalette::WindowText).rgb(), QColor(Qt::black).rgb());
  // A mid grey is not dark: light colours.
  view.setPalette(paletteWithWindow(QColor(128, 128, 128), Qt::black));
  // 128 of 255 is just over half, while 30 above counted as dark.
  EXPECT_FALSE(view.isDarkAppearance());
}

TEST(AppDragSourceView, Layout) {
  AppDragSourceView view(host());
  view.resize(445, 43);
  view.show();
  EXPECT_EQ(view.rowView()->geometry(), QRect(0, 0, 445, 43));
  EXPECT_EQ(view.iconChrome()->geometry().left(), 10);
  EXPECT_EQ(view.iconChrome()->size(), QSize(26, 26));
  // 26 in a height of 43 leaves 17, an odd number that cannot be split evenly, so one pixel either
  // way is accepted.
  EXPECT_NEAR(view.iconChrome()->geometry().center().y(), 21, 1);
  EXPECT_EQ(view.iconView()->size(), QSize(22, 22));
  // The icon's geometry is in the chrome's own coordinates, so it is compared with rect() and not
  // with geometry().
  EXPECT_EQ(view.iconView()->geometry().center(), view.iconChrome()->rect().center());
  EXPECT_EQ(view.label()->x(), 10 + 26 + 11);
  EXPECT_EQ(view.label()->text(), QStringLiteral("Parly"));
  EXPECT_EQ(view.label()->font().pixelSize(), 15);
  EXPECT_EQ(view.label()->font().weight(), QFont::DemiBold);
}

TEST(AppDragSourceView, LongNameEndsTwelveInsideTheRow) {
  // 300 wide letters cannot fit, so the label is cut at its bound and does not end where its text
  // does.
  AppDragSourceView view(host(QString(300, QChar(u'W'))));
  view.resize(445, 43);
  view.show();
  // QRect::right() is x + width - 1, so one is added to get the edge: 433 in a row of 445, then
  // 288 once the row shrinks to 300.
  EXPECT_EQ(view.label()->geometry().right() + 1, 445 - 12);
  view.resize(300, 43);
  EXPECT_EQ(view.label()->geometry().right() + 1, 300 - 12);
}

}  // namespace
}  // namespace parly::accordo
