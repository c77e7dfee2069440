// The privacy panes: raw values, titles, addresses, and the exact-match lookup by raw value.
#include "parly_accordo/accordo_panel.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace parly::accordo {
namespace {

TEST(AccordoPanel, CasesCarryTheirRawValuesTitlesAndAddresses) {
  // Latin-1 literals, turned into QString only for the comparison.
  struct Case {
    AccordoPanel panel;
    const char* raw;
    const char* title;
    const char* url;
  };
  const Case cases[] = {
      {AccordoPanel::accessibility, "Privacy_Accessibility", "Accessibility",
       "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility"},
      {AccordoPanel::screenRecording, "Privacy_ScreenCapture", "Screen Recording",
       "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture"},
  };
  // Each address is the same prefix followed by a question mark and the raw value, so a changed
  // raw value changes the pane that opens. The last check closes the circle: looking up the raw
  // value gives back the same case.
  for (const Case& c : cases) {
    EXPECT_EQ(c.panel.rawValue(), QString::fromLatin1(c.raw));
    EXPECT_EQ(c.panel.title(), QString::fromLatin1(c.title));
    EXPECT_EQ(c.panel.settingsURL().toString(), QString::fromLatin1(c.url));
    EXPECT_EQ(c.panel.settingsURL().scheme(), QStringLiteral("x-apple.systempreferences"));
    EXPECT_EQ(AccordoPanel::fromRawValue(QString::fromLatin1(c.raw)), c.panel);
  }
}

TEST(AccordoPanel, AllCasesInTableOrder) {
  const auto all = AccordoPanel::allCases();
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], AccordoPanel::accessibility);
  EXPECT_EQ(all[1], AccordoPanel::screenRecording);
}

TEST(AccordoPanel, OtherRawValuesGiveNoPanel) {
  // Near misses: wrong letter case, a trailing blank, a title in place of a raw value, and a raw
  // value built from the title "Screen Recording" where the real one says ScreenCapture. The
  // lookup neither trims nor folds case.
  for (const char* raw : {"privacy_accessibility", "PRIVACY_SCREENCAPTURE", "Privacy_Accessibility ", "",
                          "Accessibility", "Privacy_ScreenRecording"}) {
    EXPECT_FALSE(AccordoPanel::fromRawValue(QString::fromLatin1(raw)).has_value()) << raw;
  }
}

TEST(AccordoPanel, EqualityAndHashFollowTheCase) {
  const AccordoPanel a = AccordoPanel::accessibility;
  EXPECT_EQ(a, AccordoPanel(AccordoPanel::accessibility));
  EXPECT_NE(a, AccordoPanel(AccordoPanel::screenRecording));
  // The hash is that of the raw value's string, so equal cases hash alike, as unordered containers
  // require.
  EXPECT_EQ(std::hash<AccordoPanel>{}(a), std::hash<QString>{}(QStringLiteral("Privacy_Accessibility")));
  // Three entries with one repeated: the set keeps two only if equality and hash agree.
  const std::unordered_set<AccordoPanel> set{AccordoPanel::accessibility, AccordoPanel::accessibility,
                                             AccordoPanel::screenRecording};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace parly::accordo
