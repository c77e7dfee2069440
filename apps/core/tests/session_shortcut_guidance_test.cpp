// What the Settings window and the onboarding say about shortcuts and the desktop's needs, by
// session: nothing on X11, the command to bind on Wayland.
#include "parly_app/hotkeys/session_shortcut_guidance.h"

#include <gtest/gtest.h>

#include "parly_app_testing/session_facts.h"

namespace parly::app {
namespace {

using platform::chooseSessionBackends;
using platform::ShortcutBackend;

// An id that a shell reads as one plain word goes in bare. An id holding a space, semicolon,
// dollar sign, parentheses or a quote is put whole into single quotes, where the shell expands
// nothing.
TEST(SessionShortcutGuidanceTest, TheBoundCommandQuotesIdsAShellWouldSplit) {
  struct Case {
    const char* id;
    const char* command;
  };
  // A single quote cannot stand inside single quotes, so it's is written as 'it', an escaped
  // quote, then 's'. The empty id still becomes a pair of quotes; without them the shell would
  // pass no argument after --shortcut.
  const Case cases[] = {
      {"insert", "Parly --shortcut insert"},
      {"entry_0f3a9c2e4b5d6e7f8a9b0c1d2e3f4a5b", "Parly --shortcut entry_0f3a9c2e4b5d6e7f8a9b0c1d2e3f4a5b"},
      {"1B2C-3D.e", "Parly --shortcut 1B2C-3D.e"},
      {"a b", "Parly --shortcut 'a b'"},
      {"x;rm -rf ~", "Parly --shortcut 'x;rm -rf ~'"},
      {"it's", "Parly --shortcut 'it'\\''s'"},
      {"$(id)", "Parly --shortcut '$(id)'"},
      {"", "Parly --shortcut ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(boundShortcutCommand(c.id), c.command) << c.id;
}

// The portal is the backend only once its session bound the shortcuts; elsewhere the command.
TEST(SessionShortcutGuidanceTest, ThePortalDeliversOnlyOnceItBound) {
  const auto portal = chooseSessionBackends(parly_app_testing::waylandSessionFacts(false, true));
  // With its default arguments the helper gives a Wayland session whose backend is the bound
  // command, not the portal.
  const auto wlroots = chooseSessionBackends(parly_app_testing::waylandSessionFacts());
  const auto x11 = chooseSessionBackends(parly_app_testing::x11SessionFacts());
  // The second argument says whether the portal session bound the shortcuts. With false, the same
  // session falls back to the command.
  EXPECT_EQ(shortcutDelivery(portal, true), ShortcutBackend::portalGlobalShortcuts);
  EXPECT_EQ(shortcutDelivery(portal, false), ShortcutBackend::boundCommand);
  // The flag only matters where the portal was chosen: true does not turn this session into a
  // portal one, and false leaves the X11 grabs in place.
  EXPECT_EQ(shortcutDelivery(wlroots, true), ShortcutBackend::boundCommand);
  EXPECT_EQ(shortcutDelivery(x11, false), ShortcutBackend::x11Grabs);
}

// The command runs the program the user has: "Parly" where PATH finds this very program, else
// its path, quoted where a shell would split it.
TEST(SessionShortcutGuidanceTest, TheCommandNamesAProgramTheShellFinds) {
  struct Case {
    // The path of the running program, next to what a search of PATH found; nullopt means that
    // nothing was found.
    std::string_view running;
    std::optional<std::string_view> onPath;
    std::string word;
  };
  // The third row has another Parly on PATH, so the bare name would start the wrong program and
  // the full path is used. An empty running path falls back to the bare name.
  const Case cases[] = {
      {"/usr/bin/Parly", "/usr/bin/Parly", "Parly"},
      {"/opt/parly/Parly", std::nullopt, "/opt/parly/Parly"},
      {"/opt/parly/Parly", "/usr/bin/Parly", "/opt/parly/Parly"},
      {"/home/me/my apps/Parly", std::nullopt, "'/home/me/my apps/Parly'"},
      {"", std::nullopt, "Parly"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcutProgramWord(c.running, c.onPath), c.word) << c.running;
  const auto guidance = shortcutGuidance(ShortcutBackend::boundCommand, "insert", "/opt/parly/Parly");
  // Fatal on failure, since the next line dereferences the optional.
  ASSERT_TRUE(guidance);
  EXPECT_EQ(guidance->command, "/opt/parly/Parly --shortcut insert");
}

TEST(SessionShortcutGuidanceTest, EachSessionSaysWhatItNeeds) {
  const auto x11 = chooseSessionBackends(parly_app_testing::x11SessionFacts());
  const auto wlroots = chooseSessionBackends(parly_app_testing::waylandSessionFacts());
  const auto portal = chooseSessionBackends(parly_app_testing::waylandSessionFacts(false, true));
  // Facts left at their defaults choose no backend at all.
  const auto none = chooseSessionBackends(platform::SessionFacts{});

  // Without the second argument the portal counts as having bound its shortcuts, as the third
  // expectation shows.
  EXPECT_EQ(shortcutDelivery(x11), ShortcutBackend::x11Grabs);
  EXPECT_EQ(shortcutDelivery(wlroots), ShortcutBackend::boundCommand);
  EXPECT_EQ(shortcutDelivery(portal), ShortcutBackend::portalGlobalShortcuts);
  EXPECT_EQ(shortcutDelivery(none), ShortcutBackend::none);

  // X11 grabs and a session without a backend yield an empty optional, not an empty text.
  EXPECT_FALSE(shortcutGuidance(ShortcutBackend::x11Grabs, "insert"));
  EXPECT_FALSE(shortcutGuidance(ShortcutBackend::none, "insert"));
  const auto bound = shortcutGuidance(ShortcutBackend::boundCommand, "insert");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->command, "Parly --shortcut insert");
  EXPECT_NE(bound->note.find("keyboard settings"), std::string::npos);
  EXPECT_NE(bound->note.find("double tap of a modifier"), std::string::npos);
  const auto confirmed = shortcutGuidance(ShortcutBackend::portalGlobalShortcuts, "insert");
  ASSERT_TRUE(confirmed);
  // The portal guidance carries a note but no command, so a caller must check the command before
  // showing it.
  EXPECT_FALSE(confirmed->command);
  EXPECT_NE(confirmed->note.find("double tap of a modifier"), std::string::npos);

  EXPECT_EQ(onboardingShortcutText(ShortcutBackend::x11Grabs), "Choose a shortcut, or record your own.");
  EXPECT_NE(onboardingShortcutText(ShortcutBackend::boundCommand).find("bind the command"), std::string::npos);

  EXPECT_FALSE(waylandDesktopNeeds(x11));
  EXPECT_FALSE(waylandDesktopNeeds(none));
  const auto wlrootsNeeds = waylandDesktopNeeds(wlroots);
  ASSERT_TRUE(wlrootsNeeds);
  EXPECT_NE(wlrootsNeeds->find("accessibility bus"), std::string::npos);
  EXPECT_NE(wlrootsNeeds->find("virtual keyboard"), std::string::npos);
  EXPECT_NE(wlrootsNeeds->find("commands you bind"), std::string::npos);
  const auto portalNeeds = waylandDesktopNeeds(portal);
  ASSERT_TRUE(portalNeeds);
  EXPECT_NE(portalNeeds->find("accessibility bus"), std::string::npos);
  EXPECT_NE(portalNeeds->find("Global Shortcuts prompt"), std::string::npos);
  EXPECT_NE(portalNeeds->find("remote desktop keyboard"), std::string::npos);
  // The two Wayland texts must not mix: the virtual keyboard belongs to the bound command session,
  // the remote desktop keyboard to the portal one.
  EXPECT_EQ(portalNeeds->find("virtual keyboard"), std::string::npos);
  EXPECT_EQ(wlrootsNeeds->find("remote desktop"), std::string::npos);
}

}  // namespace
}  // namespace parly::app
