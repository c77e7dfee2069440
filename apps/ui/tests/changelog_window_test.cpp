// The changelog window under the offscreen platform, the notes' cleaning table and the update
// alert's states.
#include "parly_ui/changelog/changelog_window.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "parly_ui/changelog/update_alert.h"

namespace parly::ui {
namespace {

// Line breaks of all three kinds come out as \n and blank lines go. The marker is dropped only
// when it stands alone on its line, spaces around it aside. Quotes are trimmed at the ends but
// kept inside, so the last case loses its leading pair and keeps the one after the word.
TEST(StripInternalMarkers, TableOfCases) {
  struct Case {
    const char* notes;
    const char* shown;
  };
  const Case cases[] = {
      {"Parly 1.5\n\n- Faster start\n[models_updated]", "Parly 1.5\n- Faster start"},
      {"  'word'  ", "word"},
      {"  [models_updated]  \r\nkept", "kept"},
      {"[models_updated] and more words", "[models_updated] and more words"},
      {"[models_updated]", ""},
      {"a\r\nb\rc\n\n\n", "a\nb\nc"},
      {"\t''quoted'' line\t", "quoted'' line"},
  };
  // The raw notes are printed on failure, as the loop alone would not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(stripInternalMarkers(c.notes), c.shown) << c.notes;
}

TEST(ChangelogWindow, CheckboxMirrorsAndStoresTheSetting) {
  // The writer only records and never changes this, so the reader keeps answering false. A toggle
  // worked out from the stored value would write true twice; the box must write its own new state.
  bool stored = false;
  std::vector<bool> writes;
  int dismissed = 0;
  auto controller = std::make_unique<ChangelogWindowController>(
      "1.5", "What's better\n\n- Faster start\n- New models for dictation\n[models_updated]",
      ChangelogSetting{[&] { return stored; }, [&](bool on) { writes.push_back(on); }}, [&] { ++dismissed; });
  QWidget* window = controller->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), QSize(460, 480));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->findChild<QPlainTextEdit*>("releaseNotes")->toPlainText(),
            "What's better\n- Faster start\n- New models for dictation");

  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QCheckBox* box = controller->showAfterUpdateCheckBox();
  EXPECT_FALSE(box->isChecked());
  // Filling the box from the setting must not be written back as a user's change.
  EXPECT_TRUE(writes.empty());
  box->click();
  EXPECT_EQ(writes, std::vector<bool>{true});
  box->click();
  EXPECT_EQ(writes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(window->isVisible());

  if (const char* dir = std::getenv("PARLY_TEST_SCREENSHOT_DIR")) {
    window->grab().save(QString::fromUtf8(dir) + "/changelog-window.png");
  }

  window->findChild<QPushButton*>("close")->click();
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(controller->window(), nullptr);
  // No event loop runs here, so deletions still queued are carried out by hand before the
  // controller goes. Neither step may report the dismissal a second time.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  controller.reset();
  EXPECT_EQ(dismissed, 1);
}

TEST(UpdateAlertBox, StatesShowTheirButtons) {
  using Buttons = app::UpdateAlertState::Buttons;
  UpdateAlertBox alert;
  alert.present({true, "Checking for updates\u2026", "", Buttons::hidden});
  // A child counts as visible only while its parent is shown, so the button and spinner checks
  // need the box on screen.
  alert.box().show();
  EXPECT_TRUE(alert.spinner()->isVisible());
  EXPECT_EQ(alert.spinner()->size(), QSize(16, 16));
  EXPECT_FALSE(alert.okButton()->isVisible());
  EXPECT_FALSE(alert.installButton()->isVisible());

  // The same alert is reused, so each state must also take away what the previous one showed.
  alert.present({false, "Update available", "Parly 1.5 is available.", Buttons::installOrNotNow});
  EXPECT_FALSE(alert.spinner()->isVisible());
  EXPECT_TRUE(alert.installButton()->isVisible());
  EXPECT_TRUE(alert.notNowButton()->isVisible());
  EXPECT_FALSE(alert.okButton()->isVisible());
  EXPECT_EQ(alert.box().text(), "Update available");
  if (const char* dir = std::getenv("PARLY_TEST_SCREENSHOT_DIR")) {
    // Lets pending events run before the picture is taken.
    QTest::qWait(0);
    alert.box().grab().save(QString::fromUtf8(dir) + "/update-alert.png");
  }

  alert.present({false, "Update failed", "Update signature could not be verified.", Buttons::ok});
  EXPECT_TRUE(alert.okButton()->isVisible());
  EXPECT_FALSE(alert.installButton()->isVisible());
  EXPECT_EQ(alert.box().informativeText(), "Update signature could not be verified.");
}

}  // namespace
}  // namespace parly::ui
