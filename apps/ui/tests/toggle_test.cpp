// The engine switch: only a flip by the pointer reports, assignments from code never do, a
// disabled switch cannot be flipped, and the switch is drawn flush with its trailing edge.
#include "parly_ui/kit/toggle.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <vector>

#include "parly_ui/kit/menu_hosting_view.h"

namespace parly::ui {
namespace {

// Clicks a real switch and reads the outcome in two places: the ToggleState it was built on, and
// the list of values that onChange delivered. A click on the enabled switch reaches both, while
// setOn from code changes the state and emits willChange without a report. The view is given a
// pointer to the state, so the state is declared first and outlives it.
struct SwitchFixture {
  ToggleState state;
  SwitchToggleView view{&state, 0.8};
  std::vector<bool> reports;

  SwitchFixture() {
    // The callback captures this, so a fixture has to stay where it was built and must not be
    // copied.
    state.onChange = [this](bool on) { reports.push_back(on); };
    view.resize(view.sizeHint());
  }
  // Aims at the drawn switch, because the widget is larger than what it draws and its empty part
  // ignores clicks.
  void click() { QTest::mouseClick(&view, Qt::LeftButton, {}, view.switchRect().center().toPoint()); }
};

TEST(ToggleStateTest, StartsOffAndEnabled) {
  ToggleState state;
  EXPECT_FALSE(state.isOn());
  EXPECT_TRUE(state.isEnabled());
  EXPECT_FALSE(state.suppressOnChange);
  EXPECT_FALSE(state.onChange);
}

TEST(ToggleStateTest, PointerFlipReportsOnceWithTheNewValue) {
  SwitchFixture f;
  f.click();
  EXPECT_TRUE(f.state.isOn());
  EXPECT_EQ(f.reports, std::vector<bool>{true});
  f.click();
  EXPECT_FALSE(f.state.isOn());
  EXPECT_EQ(f.reports, (std::vector<bool>{true, false}));
}

TEST(ToggleStateTest, AssignmentFromCodeNeverReports) {
  SwitchFixture f;
  QSignalSpy notices(&f.state, &ToggleState::willChange);
  f.state.setOn(true);
  f.state.suppressOnChange = true;
  f.state.setOn(false);
  f.state.setOn(true);
  f.state.suppressOnChange = false;
  EXPECT_TRUE(f.reports.empty());
  // All three assignments change the value, and suppressOnChange mutes only the report, never this
  // signal.
  EXPECT_EQ(notices.count(), 3);
  EXPECT_TRUE(f.state.isOn());
}

TEST(ToggleStateTest, SuppressedFlipStoresWithoutReporting) {
  SwitchFixture f;
  f.state.suppressOnChange = true;
  f.click();
  EXPECT_TRUE(f.state.isOn());
  EXPECT_TRUE(f.reports.empty());
}

TEST(ToggleStateTest, DisabledSwitchCannotBeFlipped) {
  SwitchFixture f;
  f.state.setEnabled(false);
  f.click();
  EXPECT_FALSE(f.state.isOn());
  EXPECT_TRUE(f.reports.empty());
  f.state.setEnabled(true);
  f.click();
  EXPECT_TRUE(f.state.isOn());
}

TEST(SwitchToggleViewTest, ScaledAboutTheTrailingEdgeAndFocusedByTab) {
  ToggleState state;
  SwitchToggleView view(&state, 0.8);
  view.resize(view.sizeHint());
  const QRectF drawn = view.switchRect();
  // With a hint 50 wide the switch is 40 wide and spans 10 to 50, so the click at x = 1 below
  // misses it.
  EXPECT_DOUBLE_EQ(drawn.right(), view.width());
  EXPECT_DOUBLE_EQ(drawn.center().y(), view.height() / 2.0);
  EXPECT_DOUBLE_EQ(drawn.width(), view.sizeHint().width() * 0.8);
  EXPECT_DOUBLE_EQ(drawn.height(), view.sizeHint().height() * 0.8);
  EXPECT_EQ(view.focusPolicy(), Qt::StrongFocus);
  // A click left of the drawn switch, inside the unscaled frame, flips nothing.
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(1, view.height() / 2));
  EXPECT_FALSE(state.isOn());
}

TEST(MenuHostingViewTest, HostsItsRootView) {
  ToggleState state;
  MenuHostingView<SwitchToggleView> host(new SwitchToggleView(&state, 0.8));
  // The host becomes the parent of the view made with new, and so deletes it.
  EXPECT_EQ(host.rootView()->parentWidget(), &host);
  EXPECT_EQ(host.sizeHint(), host.rootView()->sizeHint());
}

}  // namespace
}  // namespace parly::ui
