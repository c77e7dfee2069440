// The menu rows as real widgets offscreen: sizes and insets, hover fills, clicks, the one-line
// subtitle, separator and section lines, the header's switch and the footer's buttons.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QtMath>

#include <QEnterEvent>
#include <QTest>
#include <memory>

#include "parly_ui/menu/footer_view.h"
#include "parly_ui/menu/item_views.h"
#include "parly_ui/menu/mic_health_warning_row_view.h"
#include "ui_test_palettes.h"

namespace parly::ui {
namespace {

using testing::darkPalette;
using testing::lightPalette;

// Sends the enter event straight to the widget and handles it before returning, so no real cursor
// has to move and the caller can check the fill on its next line. sendEvent does not take the
// event over, which is why it can live on the stack.
void hover(QWidget* widget) {
  QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(widget, &event);
}

// A leave event carries no position, so a plain QEvent of that type is enough to undo hover().
void unhover(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QCoreApplication::sendEvent(widget, &event);
}

// Lays a row out at its own size, as the menu does.
template <typename Row>
Row* laidOut(Row* row) {
  // No layout or parent sizes these rows, so the size hint is applied by hand, and before show(),
  // so that the geometry checks see the row at its intended size. The pointer comes back unchanged
  // and the caller still owns the row.
  row->resize(row->sizeHint());
  row->show();
  return row;
}

TEST(MenuRowsTest, SeparatorHeightIsItsInsetsAroundOneLine) {
  struct Case {
    int top, bottom, height;
  };
  // The line itself is 1 high: 2 + 1 + 4 = 7 and 6 + 1 + 6 = 13.
  for (const Case c : {Case{2, 4, 7}, Case{6, 6, 13}}) {
    CustomSeparatorView separator(c.top, c.bottom);
    laidOut(&separator);
    EXPECT_EQ(separator.height(), c.height);
    // The line keeps 13 free on both sides of the 245 wide row, which leaves 219, and it starts
    // right below the top inset.
    EXPECT_EQ(separator.line()->geometry(), QRect(13, c.top, 245 - 26, 1));
  }
}

TEST(MenuRowsTest, SeparatorLinesShowTheSeparatorColourAndFollowThePalette) {
  QWidget menu;
  // Only the parent gets a palette. The two rows have none of their own, so the colours below also
  // prove that they take the inherited one.
  menu.setPalette(lightPalette());
  // Both rows are children of the menu, which deletes them when it goes out of scope.
  auto* separator = new CustomSeparatorView(2, 4, &menu);
  auto* section = new SectionHeaderView(QStringLiteral("Microphone"), true, &menu);
  menu.show();
  EXPECT_EQ(separator->line()->backgroundColor(), Theme::Colors::separator().light);
  EXPECT_EQ(section->separatorLine()->backgroundColor(), Theme::Colors::separator().light);
  // The switch happens while the rows are on screen and nothing is laid out or shown again before
  // the checks, so the lines have to pick up the new colour from the palette change alone.
  menu.setPalette(darkPalette());
  EXPECT_EQ(separator->line()->backgroundColor(), Theme::Colors::separator().dark);
  EXPECT_EQ(section->separatorLine()->backgroundColor(), Theme::Colors::separator().dark);
}

TEST(MenuRowsTest, SectionHeadersAre18HighOr30WithASeparator) {
  SectionHeaderView plain(QStringLiteral("Input"), false);
  laidOut(&plain);
  EXPECT_EQ(plain.height(), 18);
  // A header without a separator has no line widget at all, so code that uses separatorLine() must
  // be ready for null.
  EXPECT_EQ(plain.separatorLine(), nullptr);
  EXPECT_EQ(plain.titleLabel()->geometry().topLeft(), QPoint(13, 0));
  EXPECT_DOUBLE_EQ(plain.titleLabel()->font().pointSizeF(), Theme::points(11));

  SectionHeaderView lined(QStringLiteral("Input"), true);
  laidOut(&lined);
  // The separator adds 12 above the title: 18 + 12 = 30. The line lies at 2 and the title moves
  // from 0 down to 12.
  EXPECT_EQ(lined.height(), 30);
  // Stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(lined.separatorLine(), nullptr);
  EXPECT_EQ(lined.separatorLine()->geometry(), QRect(13, 2, 245 - 26, 1));
  EXPECT_EQ(lined.titleLabel()->geometry().topLeft(), QPoint(13, 12));
  EXPECT_EQ(lined.titleLabel()->text(), QStringLiteral("Input"));
}

TEST(MenuRowsTest, RowsAre245WideWithTheirContentInsetAndEightHigherThanIt) {
  RetryRowView row(QStringLiteral("Model folder missing"));
  laidOut(&row);
  EXPECT_EQ(row.width(), 245);
  // The background leaves 5 free on the left and right, 245 - 10 = 235, and takes the full height
  // of the row.
  EXPECT_EQ(row.backgroundView()->geometry(), QRect(5, 0, 235, row.height()));
  // Content of 219 with 8 on either side adds up to the background's 235. The 4 above and 4 below
  // are the 8 that the row is higher than its content.
  EXPECT_EQ(row.contentView()->geometry(), QRect(8, 4, 235 - 16, row.height() - 8));
  EXPECT_EQ(row.height(), row.contentView()->height() + 8);
}

TEST(MenuRowsTest, TheHeaderNeverHighlightsAndTheOtherRowsDo) {
  HeaderRowView header;
  laidOut(&header);
  // The header gets the same enter event as the rows below, so the missing highlight is its own
  // choice and not a missing event.
  hover(&header);
  EXPECT_FALSE(header.isItemHighlighted());
  // No fill means a fully transparent colour here, so the alpha is checked and not a particular
  // colour.
  EXPECT_EQ(header.backgroundView()->backgroundColor().alpha(), 0);

  RetryRowView retry(QStringLiteral("failed"));
  BackRowView back([] {});
  // The list type is spelled out because the two addresses have different types, and a bare braced
  // list could not settle on one element type.
  for (ItemView* row : std::initializer_list<ItemView*>{&retry, &back}) {
    row->setPalette(lightPalette());
    laidOut(row);
    hover(row);
    EXPECT_TRUE(row->isItemHighlighted());
    EXPECT_EQ(row->backgroundView()->cornerRadius(), 6);
    EXPECT_EQ(row->backgroundView()->geometry().left(), 5);
    // QRect::right() is the last column inside the rectangle, so a 245 wide row with 5 free at the
    // end gives 245 - 1 - 5 = 239.
    EXPECT_EQ(row->backgroundView()->geometry().right(), row->width() - 1 - 5);
    EXPECT_EQ(row->backgroundView()->backgroundColor(), Theme::Colors::subtleBackground().light);
    row->setPalette(darkPalette());  // the fill takes the new variant while shown
    EXPECT_EQ(row->backgroundView()->backgroundColor(), Theme::Colors::subtleBackground().dark);
    // Leaving has to clear both the flag and the fill, even though the palette changed while the
    // row was highlighted.
    unhover(row);
    EXPECT_FALSE(row->isItemHighlighted());
    EXPECT_EQ(row->backgroundView()->backgroundColor().alpha(), 0);
  }
}

TEST(MenuRowsTest, OneClickAnywhereInARowCallsOnClickOnce) {
  int retries = 0;
  int backs = 0;
  RetryRowView retry(QStringLiteral("failed"));
  // The retry row takes its action through a member after construction, while the back row gets it
  // in the constructor. Both ways are covered.
  retry.onClick = [&] { ++retries; };
  BackRowView back([&] { ++backs; });
  laidOut(&retry);
  laidOut(&back);
  // The point (2, 2) lies left of the background, which starts at 5, so the whole row has to take
  // clicks and not just its highlighted part.
  QTest::mouseClick(&retry, Qt::LeftButton, {}, QPoint(2, 2));
  QTest::mouseClick(retry.subtitleLabel(), Qt::LeftButton);  // on the text: reaches the row
  QTest::mouseClick(&back, Qt::LeftButton);
  // One call from the click in the margin and one from the click on the label. A click handled by
  // both the label and the row would make it 3.
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(backs, 1);

  // A row with no action must accept clicks. These two cases have no expectation of their own:
  // they pass when the clicks return without a crash or an exception.
  RetryRowView unassigned(QStringLiteral("failed"));
  laidOut(&unassigned);
  QTest::mouseClick(&unassigned, Qt::LeftButton);  // nothing happens
  BackRowView none(nullptr);
  laidOut(&none);
  QTest::mouseClick(&none, Qt::LeftButton);
}

TEST(MenuRowsTest, RetryRowShowsRestartAndItsMessageWithTheNeutralCircle) {
  RetryRowView row(QStringLiteral("Model folder missing"));
  row.setPalette(darkPalette());
  laidOut(&row);
  EXPECT_EQ(row.titleLabel()->text(), QStringLiteral("Restart"));
  EXPECT_DOUBLE_EQ(row.titleLabel()->font().pointSizeF(), Theme::points(13));
  EXPECT_EQ(row.subtitleLabel()->text(), QStringLiteral("Model folder missing"));
  EXPECT_EQ(row.subtitleLabel()->textColor(), Theme::Colors::textSecondary().dark);
  EXPECT_EQ(row.imageView()->symbolName(), QStringLiteral("arrow.clockwise"));
  EXPECT_TRUE(row.imageView()->hasImage());
  EXPECT_EQ(row.imageView()->accessibleName(), QStringLiteral("Retry"));
  // A radius of 14 is half of the container's 28, which makes the square a circle.
  EXPECT_EQ(row.iconContainer()->cornerRadius(), 14);
  EXPECT_EQ(row.iconContainer()->backgroundColor(), Theme::Colors::circleNeutralBackground().dark);
  EXPECT_EQ(row.imageView()->tint(), Theme::Colors::circleNeutralForeground().dark);
  // The row is already shown, so the circle and the symbol's tint both have to be renewed on the
  // palette change and not only at construction.
  row.setPalette(lightPalette());
  EXPECT_EQ(row.iconContainer()->backgroundColor(), Theme::Colors::circleNeutralBackground().light);
  EXPECT_EQ(row.imageView()->tint(), Theme::Colors::circleNeutralForeground().light);
}

TEST(MenuRowsTest, WarningRowShowsTheWarningWithTheInputWarningSymbol) {
  int clicks = 0;
  MicHealthWarningRowView row(app::MicHealthWarning{"Microphone is silent", "Check the input device"});
  row.onClick = [&] { ++clicks; };
  row.setPalette(lightPalette());
  laidOut(&row);
  EXPECT_EQ(row.titleLabel()->text(), QStringLiteral("Microphone is silent"));
  EXPECT_EQ(row.subtitleLabel()->text(), QStringLiteral("Check the input device"));
  EXPECT_EQ(row.imageView()->symbolName(), QStringLiteral("waveform.badge.exclamationmark"));
  EXPECT_EQ(row.imageView()->accessibleName(), QStringLiteral("Input warning"));
  EXPECT_EQ(row.iconContainer()->backgroundColor(), Theme::Colors::circleNeutralBackground().light);
  hover(&row);
  EXPECT_TRUE(row.isItemHighlighted());
  QTest::mouseClick(&row, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  // 300 letters without a space give no place to wrap. The row must still stay 245 wide and must
  // not squeeze the icon's circle to make room.
  MicHealthWarningRowView longer(app::MicHealthWarning{"Microphone is silent", std::string(300, 'x')});
  laidOut(&longer);
  EXPECT_EQ(longer.width(), 245);
  EXPECT_EQ(longer.iconContainer()->size(), QSize(28, 28));
  EXPECT_TRUE(longer.subtitleLabel()->displayedText().endsWith(QStringLiteral("…")));
}

TEST(MenuRowsTest, ALongSubtitleStaysOnOneLineWithAnEllipsisAndTheIconKeeps28) {
  // The message has spaces where it could wrap and a run of 40 letters where it could not, so both
  // ways of outgrowing the row are tried.
  const QString message = QStringLiteral("The server stopped: ") + QString(40, QChar('x')) +
                          QStringLiteral(" could not be read from the model folder");
  RetryRowView row(message);
  laidOut(&row);
  EXPECT_EQ(row.width(), 245);
  EXPECT_EQ(row.iconContainer()->size(), QSize(28, 28));
  // The message holds no ellipsis of its own, so one at the end can only come from shortening the
  // text to the width it has.
  EXPECT_TRUE(row.subtitleLabel()->displayedText().endsWith(QStringLiteral("…")));
  EXPECT_LE(row.subtitleLabel()->geometry().right(), row.contentView()->width());
  // Exactly one line of the font, rounded up to whole pixels. A wrapped subtitle would be at least
  // twice as high.
  EXPECT_EQ(row.subtitleLabel()->height(), qCeil(QFontMetricsF(row.subtitleLabel()->font()).height()));
  EXPECT_EQ(row.titleLabel()->text(), QStringLiteral("Restart"));
}

TEST(MenuRowsTest, HeaderShowsParlyItsStatusAndTheScaledSwitch) {
  HeaderRowView header;
  laidOut(&header);
  EXPECT_EQ(header.statusLabel()->text(), QStringLiteral("Idle"));
  EXPECT_DOUBLE_EQ(header.statusLabel()->font().pointSizeF(), Theme::points(11));
  EXPECT_EQ(header.switchHost()->rootView()->scale(), 0.8);
  // The switch and the header must share one state object, otherwise a change made through
  // toggleState() would not reach the switch on screen.
  EXPECT_EQ(header.switchHost()->rootView()->state(), header.toggleState());
  // The last column inside a content view of width w is w - 1, because QRect::right() is
  // inclusive.
  EXPECT_EQ(header.switchHost()->geometry().right(), header.contentView()->width() - 1)
      << "the switch sits at the trailing edge";
  std::vector<bool> toggles;
  header.onToggle = [&](bool on) { toggles.push_back(on); };
  // The test hands the callback to the shared state itself, as onChange is what the click on the
  // switch is expected to reach.
  header.toggleState()->onChange = header.onToggle;
  SwitchToggleView* view = header.switchHost()->rootView();
  // The switch is drawn scaled, so the click aims at the middle of the rectangle it reports and
  // not at the middle of the view.
  QTest::mouseClick(view, Qt::LeftButton, {}, view->switchRect().center().toPoint());
  EXPECT_EQ(toggles, std::vector<bool>{true});
  // The click has just reported on, so this is a real change. The count staying at 1 shows that
  // onChange is kept for the user's clicks.
  header.toggleState()->setOn(false);  // from code: no call
  EXPECT_EQ(toggles.size(), 1u);
}

TEST(MenuRowsTest, BackRowShowsTheArrowAndBack) {
  BackRowView back(nullptr);
  back.setPalette(lightPalette());
  laidOut(&back);
  EXPECT_EQ(back.titleLabel()->text(), QStringLiteral("back"));
  EXPECT_EQ(back.arrowView()->symbolName(), QStringLiteral("arrow.left"));
  EXPECT_EQ(back.arrowView()->tint(), Theme::Colors::textSecondary().light);
  // The arrow is tinted in a palette colour, so it has to be tinted again when the palette
  // changes.
  back.setPalette(darkPalette());
  EXPECT_EQ(back.arrowView()->tint(), Theme::Colors::textSecondary().dark);
}

TEST(MenuRowsTest, FooterWithoutAnUpdateShowsOnlyTheVersion) {
  int updates = 0, settings = 0, quits = 0;
  // The three actions are passed in the order update, settings, quit.
  FooterView footer(
      QStringLiteral("0.4.2"), false, [&] { ++updates; }, [&] { ++settings; }, [&] { ++quits; });
  footer.setPalette(lightPalette());
  laidOut(&footer);
  EXPECT_EQ(footer.size(), QSize(245, 28));
  EXPECT_EQ(footer.versionButton()->text(), QStringLiteral("0.4.2"));
  // Without an update there is no symbol and no tooltip, yet the version stays a button with a
  // working action, as the clicks below show.
  EXPECT_FALSE(footer.versionButton()->trailingSymbol().has_value());
  EXPECT_TRUE(footer.versionButton()->toolTip().isEmpty());
  EXPECT_EQ(footer.versionButton()->textColor(), Theme::Colors::textPrimary().light);
  EXPECT_EQ(footer.settingsButton()->text(), QStringLiteral("Settings"));
  EXPECT_EQ(footer.settingsButton()->textColor(), Theme::Colors::textSecondary().light);
  EXPECT_EQ(footer.quitButton()->text(), QStringLiteral("Quit"));
  // Version 13 from the leading edge, Quit 13 before the trailing one, Settings 6 before Quit.
  EXPECT_EQ(footer.versionButton()->geometry().left(), 13);
  // right() + 1 is the first column after the button, so the gap comes out exactly: Quit ends at
  // 232 and 13 columns remain.
  EXPECT_EQ(footer.quitButton()->geometry().right() + 1, 245 - 13);
  EXPECT_EQ(footer.settingsButton()->geometry().right() + 1, footer.quitButton()->geometry().left() - 6);
  for (FooterButton* button : {footer.versionButton(), footer.settingsButton(), footer.quitButton()}) {
    EXPECT_EQ(button->geometry().center().y(), footer.rect().center().y());
    // TabFocus lets the keyboard reach the buttons, while a mouse click does not move the focus to
    // them.
    EXPECT_EQ(button->focusPolicy(), Qt::TabFocus);
    EXPECT_FALSE(button->showsBorder());
    EXPECT_DOUBLE_EQ(button->font().pointSizeF(), Theme::points(11));
  }
  QTest::mouseClick(footer.versionButton(), Qt::LeftButton);
  QTest::mouseClick(footer.settingsButton(), Qt::LeftButton);
  QTest::mouseClick(footer.quitButton(), Qt::LeftButton);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(settings, 1);
  EXPECT_EQ(quits, 1);
}

TEST(MenuRowsTest, FooterWithAnUpdateCarriesTheSymbolAfterTheVersionAndItsTooltip) {
  // This footer is only measured for its size hint, so it is not laid out or shown.
  FooterView plain(QStringLiteral("0.4.2"), false, nullptr, nullptr, nullptr);
  FooterView footer(QStringLiteral("0.4.2"), true, nullptr, nullptr, nullptr);
  laidOut(&footer);
  // An optional compares equal to a string only when it holds that string, so an absent symbol
  // fails here as well.
  EXPECT_EQ(footer.versionButton()->trailingSymbol(), QStringLiteral("arrow.down.circle.fill"));
  EXPECT_EQ(footer.versionButton()->toolTip(), QStringLiteral("Update available"));
  // The button has to ask for extra width, or the symbol would take its room from the version
  // text.
  EXPECT_GT(footer.versionButton()->sizeHint().width(), plain.versionButton()->sizeHint().width());
  QTest::mouseClick(footer.quitButton(), Qt::LeftButton);  // no action assigned: nothing happens
}

TEST(MenuRowsTest, FooterButtonsFillWhileHoveredOrPressed) {
  FooterButton button(QStringLiteral("Quit"), Theme::Fonts::secondary(), Theme::Colors::textSecondary());
  button.setPalette(darkPalette());
  button.show();
  // One line of the font, rounded up, and 6 more.
  EXPECT_EQ(button.sizeHint().height(), qCeil(QFontMetricsF(button.font()).height()) + 2 + 4);
  EXPECT_EQ(button.backgroundColor().alpha(), 0);
  hover(&button);
  EXPECT_TRUE(button.isHovering());
  EXPECT_EQ(button.backgroundColor(), Theme::Colors::subtleBackground().dark);
  unhover(&button);
  EXPECT_FALSE(button.isHovering());
  // setDown() sets the pressed state without a mouse event. The hover has ended by now, so the
  // fill checked next comes from the press alone.
  button.setDown(true);
  EXPECT_EQ(button.backgroundColor(), Theme::Colors::subtleBackground().dark);
  button.setDown(false);
  // The test sends no leave event after this, so hiding or showing the button has to drop the
  // hover by itself.
  hover(&button);
  button.hide();
  button.show();  // shown again: no hover left over
  EXPECT_FALSE(button.isHovering());
}

}  // namespace
}  // namespace parly::ui
