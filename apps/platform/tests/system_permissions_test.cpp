// The permission probes against a private Xvfb, a private session bus with and without the AT-SPI
// bus, and a private PulseAudio server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "parly_app_testing/session_bus.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/xvfb.h"
#include "parly_platform/permissions/permissions.h"
#include "parly_testing/pulse_server.h"

namespace parly::platform {
namespace {

using P = AccessibilityProblem;

TEST(SystemPermissionsTest, WithoutADisplayThereIsNoX11Desktop) {
  parly_testing::ScopedEnv display("DISPLAY", std::nullopt);
  const auto trust = SystemPermissions().accessibilityTrust();
  EXPECT_EQ(trust.problem, P::noX11Desktop);
  EXPECT_FALSE(trust.fixable());
}

TEST(SystemPermissionsTest, AWaylandSessionIsNotJudgedByAnXServer) {
  // Its XWayland server is no X11 desktop of its own: only the accessibility bus counts.
  parly_app_testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running());
  parly_testing::ScopedEnv type("XDG_SESSION_TYPE", "wayland");
  parly_testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(SystemPermissions().accessibilityTrust().problem, P::noAccessibilityBus);
  parly_testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  EXPECT_EQ(SystemPermissions().accessibilityTrust().problem, P::noAccessibilityBus);
}

TEST(SystemPermissionsTest, TrustedOnlyWhileTheAccessibilityBusRuns) {
  parly_app_testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running());
  {
    parly_testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const auto trust = SystemPermissions().accessibilityTrust();
    EXPECT_EQ(trust.problem, P::noAccessibilityBus);
    EXPECT_TRUE(trust.fixable());
  }
  parly_app_testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  EXPECT_EQ(SystemPermissions().accessibilityTrust().problem, P::noAccessibilityBus);
  ASSERT_TRUE(bus.startAccessibilityBus());
  EXPECT_TRUE(parly_testing::eventually([] { return SystemPermissions().accessibilityTrust().trusted(); },
                                        std::chrono::seconds(20)));
  bus.stopAccessibilityBus();
  EXPECT_EQ(SystemPermissions().accessibilityTrust().problem, P::noAccessibilityBus);
}

// The microphone is granted wherever the client's recording would reach the sound server: a
// real one, found by each of libpulse's addresses in turn.
TEST(SystemPermissionsTest, TheMicrophoneIsAuthorisedWhereverTheSoundServerIsFound) {
  parly_app_testing::TempHome home;
  parly_testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  parly_testing::ScopedEnv noRuntimePath("PULSE_RUNTIME_PATH", std::nullopt);
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const std::filesystem::path socket = pulse.server_address().substr(std::string("unix:").size());

  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::authorized);
  {
    parly_testing::ScopedEnv nowhere("PULSE_SERVER", "unix:" + (home.root() / "nobody-listens").string());
    EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
  }

  parly_testing::ScopedEnv unset("PULSE_SERVER", std::nullopt);
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
  // The user's runtime folder, where a desktop's sound server listens.
  std::filesystem::create_directories(home.runtimeParent() / "pulse");
  std::filesystem::create_symlink(socket, home.runtimeParent() / "pulse/native");
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::authorized);
  std::filesystem::remove(home.runtimeParent() / "pulse/native");
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
  // A server started with its own PULSE_RUNTIME_PATH.
  std::filesystem::create_directories(home.root() / "pulse-runtime");
  std::filesystem::create_symlink(socket, home.root() / "pulse-runtime/native");
  parly_testing::ScopedEnv runtimePath("PULSE_RUNTIME_PATH", (home.root() / "pulse-runtime").string());
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::authorized);
}

}  // namespace
}  // namespace parly::platform
