// The fixture of the tests that run the Linux desktop queries against the private desktop session
// and the text-target program.
#pragma once

#include <gtest/gtest.h>

#include "parly_app_testing/desktop_session.h"
#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_platform/desktop/linux/ewmh_windows.h"
#include "parly_platform/desktop/linux/xtest_key_synth.h"

namespace parly::platform {

class LinuxDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!parly_app_testing::DesktopSession::shared()) {
      GTEST_SKIP() << "no desktop session: " << parly_app_testing::DesktopSession::skipReason();
    }
    windows = std::make_unique<EwmhWindows>();
    focused = std::make_unique<AtspiFocusedText>(*windows);
    keys = std::make_unique<XTestKeySynth>();
    ASSERT_TRUE(parly_app_testing::waitUntil([&] { return windows->windowList().has_value(); }))
        << "openbox never took the display";
  }

  // Starts the text-target program and waits until its window is active and its focused field is
  // on the accessibility bus.
  std::unique_ptr<parly_app_testing::TextTarget> startTarget(const QStringList& args, bool needText = true) {
    auto target = std::make_unique<parly_app_testing::TextTarget>(args);
    EXPECT_TRUE(target->started());
    const bool ready = parly_app_testing::waitUntil([&] {
      const auto active = windows->activeWindow();
      if (!active || active->pid != target->pid()) return false;
      auto element = focused->focusedElement();
      if (!element) return false;
      if (!needText) return true;
      auto text = (*element)->text();
      return text && text->has_value();
    });
    EXPECT_TRUE(ready) << "the text target never became the focused application";
    return target;
  }

  std::unique_ptr<EwmhWindows> windows;
  std::unique_ptr<AtspiFocusedText> focused;
  std::unique_ptr<XTestKeySynth> keys;
};

}  // namespace parly::platform
