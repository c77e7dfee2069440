#include <gtest/gtest.h>

#include "parly_app/hotkeys/modifier_gesture_detector.h"

namespace parly::app {
namespace {

using M = HotkeyGestureModifier;

constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kLeftCmd = 0x108;
constexpr std::uint32_t kRightCmd = 0x110;
constexpr std::uint32_t kLeftCmdShift = 0x308;

struct Step {
  std::uint32_t word;
  double t;
  bool keyEvent = false;  // a non-modifier key with this word: cancels, does not feed the detector
};

// Runs the steps; returns the times at which an id came out, with the id.
std::vector<std::pair<double, std::string>> run(ModifierGestureDetector& d, const std::vector<Step>& steps,
                                                const std::vector<ModifierGestureRegistration>& regs) {
  std::vector<std::pair<double, std::string>> out;
  for (const auto& s : steps) {
    if (s.keyEvent) {
      d.cancelActiveModifierTap(s.word, regs);
    } else if (auto id = d.handle(s.word, s.t, regs)) {
      out.emplace_back(s.t, *id);
    }
  }
  return out;
}

std::vector<std::pair<double, std::string>> runOne(M modifier, const std::vector<Step>& steps) {
  ModifierGestureDetector d;
  return run(d, steps, {{"e", modifier}});
}

using Fires = std::vector<std::pair<double, std::string>>;

TEST(ModifierGestureDetectorTest, LeftCommandTwiceWithinTheThreshold) {
  const std::vector<Step> steps{{kLeftCmd, 0.0}, {kNone, 0.1}, {kLeftCmd, 0.3}, {kNone, 0.4}};
  EXPECT_EQ(runOne(M::leftCommand, steps), (Fires{{0.4, "e"}}));
  EXPECT_EQ(runOne(M::command, steps), (Fires{{0.4, "e"}}));
  EXPECT_EQ(runOne(M::rightCommand, steps), Fires{});
}

TEST(ModifierGestureDetectorTest, ReleasesTooFarApartStartAFreshPair) {
  const std::vector<Step> steps{{kLeftCmd, 0.0}, {kNone, 0.1},    {kLeftCmd, 0.5},
                                {kNone, 0.6},    {kLeftCmd, 0.7}, {kNone, 0.8}};
  EXPECT_EQ(runOne(M::leftCommand, steps), (Fires{{0.8, "e"}}));
}

TEST(ModifierGestureDetectorTest, LeftThenRightCommandIsATapOfEitherCommandOnly) {
  const std::vector<Step> steps{{kLeftCmd, 0.0}, {kNone, 0.1}, {kRightCmd, 0.2}, {kNone, 0.3}};
  EXPECT_EQ(runOne(M::command, steps), (Fires{{0.3, "e"}}));
  EXPECT_EQ(runOne(M::leftCommand, steps), Fires{});
  EXPECT_EQ(runOne(M::rightCommand, steps), Fires{});
}

TEST(ModifierGestureDetectorTest, APairTooSoonAfterATriggerIsDebounced) {
  const std::vector<Step> steps{
      {kLeftCmd, 0.75},   {kNone, 0.875}, {kLeftCmd, 0.9375}, {kNone, 1.0},   // trigger at 1.0
      {kLeftCmd, 1.0625}, {kNone, 1.125}, {kLeftCmd, 1.1875}, {kNone, 1.25},  // 0.25 s later: no
      {kLeftCmd, 1.3125}, {kNone, 1.375},                                     // 0.375 s: yes
  };
  EXPECT_EQ(runOne(M::command, steps), (Fires{{1.0, "e"}, {1.375, "e"}}));
}

TEST(ModifierGestureDetectorTest, AKeyPressedDuringTheHoldSpoilsTheTap) {
  const std::vector<Step> steps{{kLeftCmd, 0.0}, {kLeftCmd, 0.05, true}, {kLeftCmd, 0.08, true},
                                {kNone, 0.1},    {kLeftCmd, 0.2},        {kNone, 0.3}};
  EXPECT_EQ(runOne(M::command, steps), Fires{});
}

TEST(ModifierGestureDetectorTest, ShiftDuringTheHoldOnlyEndsTheEarlierHold) {
  const std::vector<Step> steps{{kLeftCmd, 0.0}, {kLeftCmdShift, 0.05}, {kLeftCmd, 0.1},
                                {kNone, 0.15},   {kLeftCmd, 0.2},       {kNone, 0.3}};
  EXPECT_EQ(runOne(M::command, steps), (Fires{{0.3, "e"}}));
}

TEST(ModifierGestureDetectorTest, ControlSidesFollowTheDeviceBits) {
  const std::vector<Step> left{{0x1001, 0.0}, {kNone, 0.1}, {0x1001, 0.2}, {kNone, 0.3}};
  const std::vector<Step> right{{0x3000, 0.0}, {kNone, 0.1}, {0x3000, 0.2}, {kNone, 0.3}};
  EXPECT_EQ(runOne(M::control, left), (Fires{{0.3, "e"}}));
  EXPECT_EQ(runOne(M::leftControl, left), (Fires{{0.3, "e"}}));
  EXPECT_EQ(runOne(M::rightControl, left), Fires{});
  EXPECT_EQ(runOne(M::rightControl, right), (Fires{{0.3, "e"}}));
  EXPECT_EQ(runOne(M::leftControl, right), Fires{});
  // fn has no key on X11, so no word ever holds its bit.
  EXPECT_EQ(runOne(M::fn, left), Fires{});
}

TEST(ModifierGestureDetectorTest, TwoEntriesOnOneModifierGiveTheFirstIdAndBothRecordTheTrigger) {
  ModifierGestureDetector d;
  const std::vector<ModifierGestureRegistration> regs{{"a", M::command}, {"b", M::command}};
  const auto fires = run(d, {{kLeftCmd, 0.0}, {kNone, 0.1}, {kLeftCmd, 0.2}, {kNone, 0.3}}, regs);
  EXPECT_EQ(fires, (Fires{{0.3, "a"}}));
  EXPECT_EQ(d.states["a"].lastTriggeredAt, 0.3);
  EXPECT_EQ(d.states["b"].lastTriggeredAt, 0.3);
}

}  // namespace
}  // namespace parly::app
