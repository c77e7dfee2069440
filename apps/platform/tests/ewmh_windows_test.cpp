// The EWMH window queries under openbox: the active window with its process and class, and the
// window list front to back with the frame included.
#include "parly_platform/desktop/linux/ewmh_windows.h"

#include "desktop_fixture.h"

namespace parly::platform {
namespace {

TEST_F(LinuxDesktopTest, TheActiveWindowAndTheListFrontToBack) {
  auto target = startTarget({"--line", "a"});
  const auto active = windows->activeWindow();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->pid, target->pid());
  EXPECT_EQ(active->wmClass, "parly_text_target");

  ASSERT_EQ(target->command("other"), "ok");
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    const auto now = windows->activeWindow();
    return now && now->id != active->id && now->pid == target->pid();
  }));
  const auto second = windows->activeWindow();
  const auto list = windows->windowList();
  ASSERT_TRUE(list);
  std::vector<WindowInfo> ours;
  for (const auto& w : *list)
    if (w.ownerPid == target->pid()) ours.push_back(w);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].id, second->id);
  EXPECT_EQ(ours[1].id, active->id);
  for (const auto& w : ours) {
    EXPECT_EQ(w.layer, 0);
    ASSERT_TRUE(w.bounds);
  }
  // The main window is 420 by 320 inside its frame.
  EXPECT_GE(ours[1].bounds->width, 420);
  EXPECT_GT(ours[1].bounds->height, 320);
  // openbox's title bar is the frame's top part.
  EXPECT_GT(ours[1].frameTop, 0);
  EXPECT_LT(ours[1].frameTop, ours[1].bounds->height - 320 + 1);

  ASSERT_EQ(target->command("focus line"), "ok");
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    const auto list = windows->windowList();
    int count = 0;
    for (const auto& w : list.value_or(std::vector<WindowInfo>{})) count += w.ownerPid == target->pid();
    return count == 1;
  }));
}

}  // namespace
}  // namespace parly::platform
