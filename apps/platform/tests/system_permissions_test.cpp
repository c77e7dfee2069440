// The permission probes against a private Xvfb, a private session bus with and without the AT-SPI
// bus, and a listening socket where the sound server would be.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "parly_app_testing/session_bus.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/xvfb.h"
#include "parly_platform/permissions/permissions.h"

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

int listenAt(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SystemPermissionsTest, TheMicrophoneIsAuthorisedWhenTheSoundServerSocketAnswers) {
  parly_app_testing::TempHome home;
  home.set("PULSE_SERVER", std::nullopt);
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
  const int fd = listenAt(home.runtimeParent() / "pulse/native");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::authorized);

  // PULSE_SERVER wins over the runtime folder.
  home.set("PULSE_SERVER", "unix:" + (home.root() / "elsewhere").string());
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
  const int other = listenAt(home.root() / "elsewhere");
  ASSERT_GE(other, 0);
  EXPECT_EQ(SystemPermissions().microphoneAuthorization(), MicrophoneAuthorization::authorized);
  ::close(other);
  ::close(fd);
}

}  // namespace
}  // namespace parly::platform
