// The shell's routing and quit decisions as plain values.
#include "parly_app/app/app_routing.h"

#include <gtest/gtest.h>

namespace parly::app {
namespace {

using S = OnboardingStep;

// Compares the results of routing functions that take plain values and need no fixture. A start
// route holds an optional onboarding plan, and an empty one means there is nothing to walk
// through. For a user who was never onboarded the list of fixups passed in makes no difference:
// one entry still yields the full sequence. The later tests cover the changelog text, the
// supervisor address and the order of the quit steps.
TEST(AppRouting, NeverOnboardedStartsAtWelcomeWithAllSevenSteps) {
  const auto route = routeNormalStart(false, {S::hotkey});
  ASSERT_TRUE(route.onboarding);
  EXPECT_EQ(route.onboarding->startingFrom, S::welcome);
  EXPECT_EQ(route.onboarding->steps, (std::vector<S>{S::welcome, S::hotkey, S::modelDownload, S::microphone,
                                                     S::accessibility, S::firstRecording, S::exit}));
  EXPECT_FALSE(route.onboarding->forceModelDownload);
}

TEST(AppRouting, ReturningUserWithNothingToFixGoesToTheMenu) {
  EXPECT_FALSE(routeNormalStart(true, {}).onboarding);
}

TEST(AppRouting, MissingPermissionsGiveOnlyTheFixupStepsAndExit) {
  const auto route = routeNormalStart(true, {S::microphone, S::accessibility});
  ASSERT_TRUE(route.onboarding);
  EXPECT_EQ(route.onboarding->startingFrom, S::microphone);
  EXPECT_EQ(route.onboarding->steps, (std::vector<S>{S::microphone, S::accessibility, S::exit}));
}

TEST(AppRouting, FixupFlowDropsWelcomeRecordingAndExitAndRepeats) {
  // Welcome, firstRecording and the given exit are dropped, the second hotkey is a repeat, and one
  // exit is put at the end. Six steps become hotkey, modelDownload, exit.
  EXPECT_EQ(fixupFlowSteps({S::welcome, S::hotkey, S::exit, S::hotkey, S::firstRecording, S::modelDownload}),
            (std::vector<S>{S::hotkey, S::modelDownload, S::exit}));
  EXPECT_EQ(fixupFlowSteps({}), (std::vector<S>{S::exit}));
  // When filtering leaves no fixup, the flow still holds exit, so there is a valid step to start
  // from.
  EXPECT_EQ(fixupOnboarding({S::welcome}, false).startingFrom, S::exit);
}

TEST(AppRouting, PostUpdateWithFixupsForcesTheModelStepAndParksTheNotes) {
  const PostUpdateRecord record{"1.4", "1.5", "New things", true};
  const auto route = routePostUpdate(record, {S::modelDownload});
  ASSERT_TRUE(route.onboarding);
  EXPECT_TRUE(route.onboarding->forceModelDownload);
  EXPECT_EQ(route.onboarding->steps, (std::vector<S>{S::modelDownload, S::exit}));
  // While onboarding has to run first, the notes wait in parkedNotes and changelogNotes stays
  // empty, so they aren't offered twice.
  EXPECT_EQ(route.parkedNotes, "New things");
  EXPECT_FALSE(route.changelogNotes);
}

TEST(AppRouting, PostUpdateWithNothingToFixOffersTheNotesAtOnce) {
  const auto route = routePostUpdate({"1.4", "1.5", "Notes", false}, {});
  EXPECT_FALSE(route.onboarding);
  EXPECT_FALSE(route.parkedNotes);
  EXPECT_EQ(route.changelogNotes, "Notes");
  EXPECT_FALSE(routePostUpdate({"1.4", "1.5", std::nullopt, false}, {}).changelogNotes);
}

TEST(AppRouting, ChangelogIsShownTrimmedOnlyWhenAllowedAndNotBlank) {
  EXPECT_EQ(changelogToShow("\n  Fixed things.\n\n", true), "Fixed things.");
  EXPECT_FALSE(changelogToShow("Fixed things.", false));
  EXPECT_FALSE(changelogToShow(" \n\t \n", true));
  EXPECT_FALSE(changelogToShow("", true));
}

TEST(AppRouting, SupervisorEndpointFromTheSettings) {
  struct Case {
    std::string url;
    std::optional<std::string> key;
    SupervisorEndpoint expected;
  };
  // Host and port fall back separately: example.test keeps its host and takes port 4077, while a
  // URL without a usable host gets 127.0.0.1. Port 99999 is above 65535 and is replaced too. IPv6
  // brackets are removed, and a key is trimmed, with a blank one counting as no key.
  const std::vector<Case> cases{
      {"http://127.0.0.1:4077/v1", std::nullopt, {"127.0.0.1", 4077, std::nullopt}},
      {"http://localhost:5001/v1", "  secret \n", {"localhost", 5001, "secret"}},
      {"http://[::1]:6000", std::nullopt, {"::1", 6000, std::nullopt}},
      {"http://example.test/v1", " \t\n ", {"example.test", 4077, std::nullopt}},
      {"not a url at all", "", {"127.0.0.1", 4077, std::nullopt}},
      {"http://:99999/v1", std::nullopt, {"127.0.0.1", 4077, std::nullopt}},
      {"", std::nullopt, {"127.0.0.1", 4077, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(supervisorEndpoint(c.url, c.key), c.expected) << c.url;
}

TEST(AppRouting, QuitStepsInOrder) {
  using Q = QuitStep;
  struct Case {
    QuitState state;
    std::vector<Q> expected;
  };
  // Vectors are compared whole, so order counts: sidecars end before the lock is released, and
  // another instance can't take the lock while they still run. The first two rows differ only in
  // the second flag, which swaps stopSupervisor for disposeMenu. The last two differ only in the
  // fourth, which decides whether sidecars are terminated.
  const std::vector<Case> cases{
      {{true, true, true, false, true},
       {Q::stopPractice, Q::disposeMenu, Q::terminateSidecars, Q::releaseLock, Q::logExiting}},
      {{true, false, true, false, true},
       {Q::stopPractice, Q::stopSupervisor, Q::terminateSidecars, Q::releaseLock, Q::logExiting}},
      // A second instance stopped at the lock leaves the running one's processes alone.
      {{false, false, false, true, false}, {Q::logExiting}},
      // Without a lock file the application ran unguarded: nothing to release.
      {{false, false, false, false, false}, {Q::terminateSidecars, Q::logExiting}},
  };
  for (const auto& c : cases) EXPECT_EQ(quitSteps(c.state), c.expected);
}

}  // namespace
}  // namespace parly::app
