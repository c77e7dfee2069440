// A private Xvfb for a suite of tests, and the test's own X client on it that presses keys through
// XTest as a keyboard would. Include it after Qt's headers: Xlib's macros clash with Qt's names.
#pragma once

#include <gtest/gtest.h>

#include "parly_app_testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace parly_app_testing {

class XTestKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->running());
    sender_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(sender_, nullptr);
  }
  void TearDown() override {
    if (sender_) XCloseDisplay(sender_);
    sender_ = nullptr;
  }

  // The key pressed or released, once the X server has had it.
  void send(KeySym sym, bool press) {
    XTestFakeKeyEvent(sender_, XKeysymToKeycode(sender_, sym), press ? True : False, CurrentTime);
    XSync(sender_, False);
  }

  static inline Xvfb* xvfb_ = nullptr;
  Display* sender_ = nullptr;
};

}  // namespace parly_app_testing
