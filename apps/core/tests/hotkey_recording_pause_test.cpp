// The recording pause over the in-memory hot keys: while any recorder records, no registered
// combination fires and no raw key listener hears a key; the keys come back when the last ends.
#include "parly_app/settings_window/hotkey_recording_pause.h"

#include <gtest/gtest.h>

#include "parly_platform/fake/fake_hotkeys.h"

namespace parly::app {
namespace {

class HotkeyRecordingPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hotkeys_.registerHotkey(49, 0x1000, [this] { ++fired_; }).has_value());
    ASSERT_TRUE(raw_.addListener([this](const platform::RawKeyEvent&) { ++heard_; }).has_value());
  }
  // The user presses the registered combination; the raw stream sees its key.
  void press() {
    hotkeys_.release(49, 0x1000);
    raw_.send(platform::RawKeyEvent{});
  }

  platform::FakeGlobalHotkeys hotkeys_;
  platform::FakeRawKeyEvents raw_;
  HotkeyRecordingPause pause_;
  int fired_ = 0;
  int heard_ = 0;
};

TEST_F(HotkeyRecordingPauseTest, NothingFiresWhileARecorderRecords) {
  pause_.addSource(&hotkeys_, &raw_);
  pause_.recordingChanged(true);
  EXPECT_TRUE(pause_.paused());
  EXPECT_TRUE(hotkeys_.suspended());
  press();
  EXPECT_EQ(fired_, 0);
  EXPECT_EQ(heard_, 0);
  pause_.recordingChanged(false);
  EXPECT_FALSE(hotkeys_.suspended());
  press();
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(heard_, 1);
}

TEST_F(HotkeyRecordingPauseTest, OverlappingRecordersResumeOnlyWhenTheLastEnds) {
  pause_.addSource(&hotkeys_, &raw_);
  pause_.recordingChanged(true);
  pause_.recordingChanged(true);  // the focus moved on before the first one ended
  pause_.recordingChanged(false);
  EXPECT_TRUE(hotkeys_.suspended());
  press();
  EXPECT_EQ(fired_, 0);
  pause_.recordingChanged(false);
  EXPECT_FALSE(hotkeys_.suspended());
  // An end without a start changes nothing and does not unbalance the next recording.
  pause_.recordingChanged(false);
  pause_.recordingChanged(true);
  EXPECT_TRUE(hotkeys_.suspended());
}

TEST_F(HotkeyRecordingPauseTest, ASourceAddedMidRecordingStandsDownAtOnceAndARemovedOneIsLeftAlone) {
  pause_.recordingChanged(true);
  pause_.addSource(&hotkeys_, &raw_);
  EXPECT_TRUE(hotkeys_.suspended());
  press();
  EXPECT_EQ(fired_, 0);
  EXPECT_EQ(heard_, 0);
  pause_.recordingChanged(false);
  pause_.removeSource(&hotkeys_, &raw_);
  pause_.recordingChanged(true);
  EXPECT_FALSE(hotkeys_.suspended());
  press();
  EXPECT_EQ(fired_, 1);
}

}  // namespace
}  // namespace parly::app
