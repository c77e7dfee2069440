/*
 * Turns a microphone verdict into what the user sees and checks each step of that path. A client
 * record becomes a status, the policy maps the status to warning texts and a menu bar icon, and
 * the store keeps the latest status and signals its changes on the main thread. Two smaller parts
 * stand beside the path: the check for a word in a transcript, and the opener that starts the
 * desktop's volume control through injected functions.
 */
#include "parly_app/mic_health/mic_health.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <vector>

#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/mic_health/sound_input_settings.h"

namespace parly::app {
namespace {

// A status without measurements, which is the shape markStale() leaves behind.
MicHealthStatus onlyState(MicHealthState state) {
  MicHealthStatus status;
  status.state = state;
  return status;
}

// The measurements are the same clipping record whatever the state, so differing results in the
// policy test can come only from `state`.
MicHealthStatus statusOf(MicHealthState state) {
  return MicHealthStatus{
      .state = state,
      .measured = records::MicHealth{records::MicHealthState::clipping, 1200, -31.5f, -3.0f, 0.25f, 0.01f}};
}

TEST(MicHealthPolicyTest, WarningsAndIconForEveryState) {
  struct Case {
    MicHealthState state;
    std::optional<MicHealthWarning> menu;
    std::optional<MicHealthWarning> settings;
    MenubarIconState iconWhenReady;
  };
  const MicHealthWarning noInput{"No input", "Check selected input"};
  // Menu and Settings differ only for tooQuiet and clipping, where Settings has room for a second
  // piece of advice. Unknown and stale warn of nothing and leave the icon at ready, while silent
  // and noAudio share one text.
  const std::vector<Case> cases{
      {MicHealthState::unknown, std::nullopt, std::nullopt, MenubarIconState::ready},
      {MicHealthState::good, std::nullopt, std::nullopt, MenubarIconState::ready},
      {MicHealthState::tooQuiet, MicHealthWarning{"Input too quiet", "Raise input volume"},
       MicHealthWarning{"Input too quiet", "Raise input volume or move closer."}, MenubarIconState::micWarning},
      {MicHealthState::silent, noInput, noInput, MenubarIconState::micWarning},
      {MicHealthState::missingInput, MicHealthWarning{"Input missing", "Check selected input"},
       MicHealthWarning{"Input missing", "Check selected input"}, MenubarIconState::micWarning},
      {MicHealthState::noAudio, noInput, noInput, MenubarIconState::micWarning},
      {MicHealthState::clipping, MicHealthWarning{"Input clipping", "Lower input volume"},
       MicHealthWarning{"Input clipping", "Lower input volume or move farther away."}, MenubarIconState::micWarning},
      {MicHealthState::stale, std::nullopt, std::nullopt, MenubarIconState::ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const auto status = statusOf(c.state);
    EXPECT_EQ(MicHealthPolicy::warning(status), c.menu);
    EXPECT_EQ(MicHealthPolicy::settingsWarning(status), c.settings);
    EXPECT_EQ(MicHealthPolicy::menubarIconState(MenubarIconState::ready, status), c.iconWhenReady);
    // Only a ready engine ever shows the microphone warning.
    for (const auto base :
         {MenubarIconState::off, MenubarIconState::loading, MenubarIconState::failed, MenubarIconState::micWarning}) {
      // For example, a failed engine with a clipping microphone still shows failed, so the warning
      // cannot hide an engine state.
      EXPECT_EQ(MicHealthPolicy::menubarIconState(base, status), base);
    }
  }
  // Having no status at all gives the same results as the unknown state.
  EXPECT_EQ(MicHealthPolicy::warning(std::nullopt), std::nullopt);
  EXPECT_EQ(MicHealthPolicy::settingsWarning(std::nullopt), std::nullopt);
  EXPECT_EQ(MicHealthPolicy::menubarIconState(MenubarIconState::ready, std::nullopt), MenubarIconState::ready);
}

// The client's record (its reader's refusals are in StreamRecordsTest) becomes the status the
// menu and Settings show, its measurements kept.
TEST(MicHealthStatusTest, EachOfTheClientsVerdictsHasItsState) {
  // The application's unknown and stale have no row, since none of these verdicts leads to them.
  const std::pair<records::MicHealthState, MicHealthState> verdicts[] = {
      {records::MicHealthState::good, MicHealthState::good},
      {records::MicHealthState::missing_input, MicHealthState::missingInput},
      {records::MicHealthState::no_audio, MicHealthState::noAudio},
      {records::MicHealthState::too_quiet, MicHealthState::tooQuiet},
      {records::MicHealthState::silent, MicHealthState::silent},
      {records::MicHealthState::clipping, MicHealthState::clipping},
  };
  for (const auto& [verdict, state] : verdicts) {
    SCOPED_TRACE(std::string(records::mic_health_state_name(verdict)));
    // The five values differ from one another and the record is compared whole, so two swapped
    // fields would fail the test.
    const records::MicHealth record{verdict, 900, -48.25f, -20.0f, 0.5f, 0.0f};
    const MicHealthStatus status = MicHealthStatus::fromRecord(record);
    EXPECT_EQ(status.state, state);
    EXPECT_EQ(status.measured, record);
  }
}

TEST(MicHealthSessionGateTest, LettersAndNumbersMakeAWord) {
  // The text is UTF-8 and is judged by character, not by ASCII byte: the two bytes of é make one
  // letter and count, while an ellipsis with an emoji holds neither letter nor number. No text at
  // all counts as no word.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {std::nullopt, false},
      {"", false},
      {". . .", false},
      {"-!", false},
      {" \n\t", false},
      {"a", true},
      {"42", true},
      {"... word", true},
      {"\xC3\xA9", true},                        // é
      {"\xE2\x80\xA6 \xF0\x9F\x98\x80", false},  // … 😀
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("<none>"));
    EXPECT_EQ(MicHealthSessionGate::containsTranscribedWord(text), expected);
  }
}

TEST(MicHealthStoreTest, MarkStaleKeepsNoneAndDropsMeasurements) {
  MicHealthStore store;
  int notified = 0;
  QObject::connect(&store, &MicHealthStore::statusChanged, [&] { ++notified; });
  // With nothing stored there is nothing to grow stale, so neither a status nor a signal may
  // appear.
  store.markStale();
  EXPECT_EQ(store.status(), std::nullopt);
  EXPECT_EQ(notified, 0);

  store.apply(statusOf(MicHealthState::clipping));
  store.markStale();
  ASSERT_TRUE(store.status().has_value());
  // The comparison is with a bare status, so measurements left over from the clipping record would
  // fail it.
  EXPECT_EQ(*store.status(), onlyState(MicHealthState::stale));
  EXPECT_EQ(notified, 2);

  store.apply(std::nullopt);
  EXPECT_EQ(store.status(), std::nullopt);
  EXPECT_EQ(notified, 3);
}

TEST(MicHealthStoreTest, AssignmentsFromAWorkerArriveOnTheMainThreadInCallOrder) {
  MicHealthStore store;
  std::vector<std::optional<MicHealthState>> seen;
  bool allOnMain = true;
  // No context object is given, so Qt runs this lambda on whichever thread emits the signal. That
  // is what makes the thread check below mean something.
  QObject::connect(&store, &MicHealthStore::statusChanged, [&] {
    allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread();
    seen.push_back(store.status() ? std::optional(store.status()->state) : std::nullopt);
  });
  std::unique_ptr<QThread> worker(QThread::create([&] {
    store.apply(statusOf(MicHealthState::good));
    store.apply(statusOf(MicHealthState::clipping));
    store.markStale();
    store.apply(std::nullopt);
    store.markStale();
    store.apply(statusOf(MicHealthState::noAudio));
  }));
  worker->start();
  // wait() blocks the main thread without running its event loop, so assignments queued by the
  // worker cannot be delivered yet. It also ends the worker before `seen` is read.
  worker->wait();
  EXPECT_TRUE(seen.empty());  // nothing is assigned on the worker itself
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // Six calls give five signals, because the second markStale() finds no status. The first one
  // does yield stale, which shows that it looks at the store when its turn comes on the main
  // thread: at the time of the call nothing had been assigned yet.
  const std::vector<std::optional<MicHealthState>> expected{
      MicHealthState::good, MicHealthState::clipping, MicHealthState::stale, std::nullopt, MicHealthState::noAudio};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(allOnMain);
}

TEST(SoundInputSettingsTest, StartsVolumeControlOnItsInputPageOrLogsOnce) {
  std::vector<std::string> started;
  std::vector<std::string> logged;
  // The three functions stand in for the desktop, so no program is looked up or started for real.
  SoundInputDesktop desktop;
  desktop.findProgram = [](const std::string& name) -> std::optional<std::string> {
    return name == "pavucontrol" ? std::optional<std::string>("/usr/bin/pavucontrol") : std::nullopt;
  };
  desktop.startDetached = [&](const std::string& path, const std::vector<std::string>& args) {
    // at(0) throws when no argument is passed, so a start without the page argument cannot go
    // unnoticed.
    started.push_back(path + " " + args.at(0));
    return true;
  };
  desktop.log = [&](std::string_view line) { logged.emplace_back(line); };
  SoundInputSettingsOpener withProgram(desktop);
  withProgram.open();
  EXPECT_EQ(started, std::vector<std::string>{"/usr/bin/pavucontrol --tab=4"});
  EXPECT_TRUE(logged.empty());

  // The lookup is replaced before the second opener is made, so that opener finds no program from
  // the beginning.
  desktop.findProgram = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  SoundInputSettingsOpener without(desktop);
  without.open();
  // The second attempt must add no line to the log; the message comes once for each opener, not
  // once for each click.
  without.open();
  EXPECT_EQ(logged, std::vector<std::string>{"sound input settings unavailable"});
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace parly::app
