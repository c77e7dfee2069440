// The choice of shortcut, key and clipboard backends from the session's facts.
#include "parly_platform/session/session_backends.h"

#include <gtest/gtest.h>

namespace parly::platform {
namespace {

struct Case {
  const char* what;
  // Filled by position: Wayland display, X display, session type, then the GlobalShortcuts and
  // RemoteDesktop portals. The first three each accept text or kNone, so values in the wrong order
  // still compile. Rows that stop after three leave both portals at their defaults.
  SessionFacts facts;
  // The leading flag is true in just those rows that expect the Wayland backends.
  SessionBackends expected;
};

// An unset value, kept apart from "" so that one row can show both give the same backends.
constexpr auto kNone = std::nullopt;

TEST(SessionBackendsTest, TheSessionAndItsPortalsChooseEachBackend) {
  using S = ShortcutBackend;
  using K = KeyBackend;
  using C = ClipboardBackend;
  // The session type decides first: "x11" wins even with wayland-0 present. Without a type, a
  // Wayland display outranks an X one, so wayland-1 with :1 expects Wayland while :0 alone expects
  // X11. Each portal changes one backend, which is why they appear singly and then together.
  const Case cases[] = {
      {"X11", {kNone, ":0", "x11"}, {false, S::x11Grabs, K::xtest, C::xclip}},
      {"X11 without a session type", {kNone, ":0", kNone}, {false, S::x11Grabs, K::xtest, C::xclip}},
      {"no display at all", {kNone, kNone, kNone}, {false, S::none, K::none, C::none}},
      {"empty values count as unset", {"", "", ""}, {false, S::none, K::none, C::none}},
      {"X11 session type beats a stray WAYLAND_DISPLAY",
       {"wayland-0", ":0", "x11"},
       {false, S::x11Grabs, K::xtest, C::xclip}},
      {"Wayland without XWayland or portals",
       {"wayland-0", kNone, "wayland"},
       {true, S::boundCommand, K::waylandVirtualKeyboard, C::wlClipboard}},
      {"Wayland with XWayland: the X server sees only its own windows",
       {"wayland-0", ":0", "wayland"},
       {true, S::boundCommand, K::waylandVirtualKeyboard, C::wlClipboard}},
      {"Wayland display without a session type",
       {"wayland-1", ":1", kNone},
       {true, S::boundCommand, K::waylandVirtualKeyboard, C::wlClipboard}},
      {"Wayland session type, display by default",
       {kNone, kNone, "wayland"},
       {true, S::boundCommand, K::waylandVirtualKeyboard, C::wlClipboard}},
      {"Wayland with the GlobalShortcuts portal",
       {"wayland-0", ":0", "wayland", true, false},
       {true, S::portalGlobalShortcuts, K::waylandVirtualKeyboard, C::wlClipboard}},
      {"Wayland with the RemoteDesktop portal",
       {"wayland-0", kNone, "wayland", false, true},
       {true, S::boundCommand, K::portalRemoteDesktop, C::wlClipboard}},
      {"Wayland with both portals",
       {"wayland-0", kNone, "wayland", true, true},
       {true, S::portalGlobalShortcuts, K::portalRemoteDesktop, C::wlClipboard}},
      {"portals do not matter on X11", {kNone, ":0", "x11", true, true}, {false, S::x11Grabs, K::xtest, C::xclip}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(chooseSessionBackends(c.facts), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace parly::platform
