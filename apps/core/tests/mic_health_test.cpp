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

MicHealthStatus onlyState(MicHealthState state) {
  MicHealthStatus status;
  status.state = state;
  return status;
}

MicHealthStatus statusOf(MicHealthState state) {
  return MicHealthStatus{.state = state,
                         .durationMs = 1200,
                         .activeRmsDbfs = -31.5,
                         .peakDbfs = -3.0,
                         .silenceRatio = 0.25,
                         .clippingRatio = 0.01};
}

TEST(MicHealthPolicyTest, WarningsAndIconForEveryState) {
  struct Case {
    MicHealthState state;
    std::optional<MicHealthWarning> menu;
    std::optional<MicHealthWarning> settings;
    MenubarIconState iconWhenReady;
  };
  const MicHealthWarning noInput{"No input", "Check selected input"};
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
    SCOPED_TRACE(std::string(rawValue(c.state)));
    const auto status = statusOf(c.state);
    EXPECT_EQ(MicHealthPolicy::warning(status), c.menu);
    EXPECT_EQ(MicHealthPolicy::settingsWarning(status), c.settings);
    EXPECT_EQ(MicHealthPolicy::menubarIconState(MenubarIconState::ready, status), c.iconWhenReady);
    // Only a ready engine ever shows the microphone warning.
    for (const auto base :
         {MenubarIconState::off, MenubarIconState::loading, MenubarIconState::failed, MenubarIconState::micWarning}) {
      EXPECT_EQ(MicHealthPolicy::menubarIconState(base, status), base);
    }
  }
  EXPECT_EQ(MicHealthPolicy::warning(std::nullopt), std::nullopt);
  EXPECT_EQ(MicHealthPolicy::settingsWarning(std::nullopt), std::nullopt);
  EXPECT_EQ(MicHealthPolicy::menubarIconState(MenubarIconState::ready, std::nullopt), MenubarIconState::ready);
}

TEST(MicHealthStatusTest, DecodesCodingKeysAndRefusesUnknownStates) {
  auto bare = MicHealthStatus::fromJson(nlohmann::json::parse(R"({"state":"good"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, onlyState(MicHealthState::good));

  auto full = MicHealthStatus::fromJson(nlohmann::json::parse(
      R"({"state":"too_quiet","durationMs":900,"activeRmsDbfs":-48.25,"peakDbfs":-20,"silenceRatio":0.5,)"
      R"("clippingRatio":0,"other":true})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->state, MicHealthState::tooQuiet);
  EXPECT_EQ(full->durationMs, 900u);
  EXPECT_EQ(full->peakDbfs, -20.0);
  EXPECT_EQ(MicHealthStatus::fromJson(full->toJson()).value(), *full);
  EXPECT_EQ(bare->toJson().dump(), R"({"state":"good"})");

  for (const char* bad : {R"({"state":"loud"})", R"({"state":"tooQuiet"})", R"({})", R"({"state":null})",
                          R"({"state":"good","durationMs":-1})", R"({"state":"good","durationMs":1.5})",
                          R"({"state":"good","peakDbfs":"-3"})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MicHealthStatus::fromJson(nlohmann::json::parse(bad)).has_value());
  }
}

TEST(MicHealthSessionGateTest, LettersAndNumbersMakeAWord) {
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
  store.markStale();
  EXPECT_EQ(store.status(), std::nullopt);
  EXPECT_EQ(notified, 0);

  store.apply(statusOf(MicHealthState::clipping));
  store.markStale();
  ASSERT_TRUE(store.status().has_value());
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
  worker->wait();
  EXPECT_TRUE(seen.empty());  // nothing is assigned on the worker itself
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  const std::vector<std::optional<MicHealthState>> expected{
      MicHealthState::good, MicHealthState::clipping, MicHealthState::stale, std::nullopt, MicHealthState::noAudio};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(allOnMain);
}

TEST(SoundInputSettingsTest, StartsVolumeControlOnItsInputPageOrLogsOnce) {
  std::vector<std::string> started;
  std::vector<std::string> logged;
  SoundInputDesktop desktop;
  desktop.findProgram = [](const std::string& name) -> std::optional<std::string> {
    return name == "pavucontrol" ? std::optional<std::string>("/usr/bin/pavucontrol") : std::nullopt;
  };
  desktop.startDetached = [&](const std::string& path, const std::vector<std::string>& args) {
    started.push_back(path + " " + args.at(0));
    return true;
  };
  desktop.log = [&](std::string_view line) { logged.emplace_back(line); };
  SoundInputSettingsOpener withProgram(desktop);
  withProgram.open();
  EXPECT_EQ(started, std::vector<std::string>{"/usr/bin/pavucontrol --tab=4"});
  EXPECT_TRUE(logged.empty());

  desktop.findProgram = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  SoundInputSettingsOpener without(desktop);
  without.open();
  without.open();
  EXPECT_EQ(logged, std::vector<std::string>{"sound input settings unavailable"});
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace parly::app
