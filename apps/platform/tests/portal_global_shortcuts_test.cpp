// The GlobalShortcuts portal path against the test fixture's portal on a private session bus: the
// session is asked for at start, every registered combination is bound with itself as the
// preferred trigger, the portal's Deactivated signal is the release, suspension and removal keep
// the handler quiet, and a refused session leaves the shortcuts unavailable.
#include "parly_platform/hotkeys/linux/portal_global_shortcuts.h"

#include <gtest/gtest.h>

#include "parly_app_testing/bus_client.h"
#include "parly_app_testing/portal_service.h"
#include "parly_app_testing/session_bus.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/hotkeys/key_codes.h"

namespace parly::platform {
namespace {

using parly_app_testing::waitUntil;

constexpr std::int64_t kKeyA = 0x00;
constexpr std::int64_t kKeySpace = 0x31;
constexpr std::int64_t kKeyF5 = 0x60;

TEST(PortalTriggerTest, ModifiersAndTheKeysKeysymName) {
  struct Case {
    std::int64_t key;
    std::uint32_t modifiers;
    std::optional<std::string> trigger;
  };
  const Case cases[] = {
      {kKeySpace, kCarbonControlBit | kCarbonOptionBit, "CTRL+ALT+space"},
      {kKeyA, kCarbonCommandBit | kCarbonShiftBit, "SHIFT+LOGO+a"},
      {kKeyF5, 0, "F5"},
      {kKeyA, kCarbonControlBit | kCarbonFunctionBit, std::nullopt},
      {0x7fff, kCarbonControlBit, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portalTrigger(c.key, c.modifiers), c.trigger) << c.key;
}

class PortalGlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    portal_ = std::make_unique<parly_app_testing::PortalService>(bus_.address());
    ASSERT_TRUE(portal_->registered());
    client_ = std::make_unique<parly_app_testing::BusClient>(bus_.address());
    ASSERT_TRUE(client_->isConnected());
  }
  void TearDown() override {
    client_.reset();
    portal_.reset();
  }

  parly_app_testing::PrivateSessionBus bus_;
  std::unique_ptr<parly_app_testing::PortalService> portal_;
  std::unique_ptr<parly_app_testing::BusClient> client_;
};

TEST_F(PortalGlobalShortcutsTest, EntriesAreBoundAsPreferredTriggersAndTheReleaseFires) {
  PortalGlobalShortcuts shortcuts(*client_);
  // Registered before the portal answered: bound once the session is there.
  int insert = 0, notes = 0;
  const auto first = shortcuts.registerHotkey(kKeySpace, kCarbonControlBit | kCarbonOptionBit, [&] { ++insert; });
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitUntil([&] { return shortcuts.available(); }));
  EXPECT_EQ(portal_->sessionsCreated(), 1);
  const auto second = shortcuts.registerHotkey(kKeyA, kCarbonCommandBit, [&] { ++notes; });
  ASSERT_TRUE(second);
  ASSERT_TRUE(waitUntil([&] { return shortcuts.boundCount() == 2 && portal_->bound().size() == 2; }));
  const std::string firstId = "parly-" + std::to_string(*first);
  const std::string secondId = "parly-" + std::to_string(*second);
  EXPECT_EQ(portal_->bound().at(firstId), "CTRL+ALT+space");
  EXPECT_EQ(portal_->bound().at(secondId), "LOGO+a");

  // The press alone fires nothing; the release fires the entry's handler once.
  portal_->press(firstId);
  portal_->release(firstId);
  portal_->press(secondId);
  portal_->release(secondId);
  ASSERT_TRUE(waitUntil([&] { return notes == 1; }));
  EXPECT_EQ(insert, 1);

  // Suspended: the bindings stay, nothing fires.
  shortcuts.setSuspended(true);
  const int seen = shortcuts.releasesSeen();
  portal_->release(firstId);
  ASSERT_TRUE(waitUntil([&] { return shortcuts.releasesSeen() == seen + 1; }));
  shortcuts.setSuspended(false);
  portal_->release(secondId);
  ASSERT_TRUE(waitUntil([&] { return notes == 2; }));
  EXPECT_EQ(insert, 1);

  // Removed: bound again without it, and its release fires nothing.
  shortcuts.unregisterHotkey(*first);
  ASSERT_TRUE(waitUntil([&] { return portal_->bound().size() == 1; }));
  EXPECT_EQ(portal_->bound().count(firstId), 0u);
  portal_->release(firstId);
  portal_->release(secondId);
  ASSERT_TRUE(waitUntil([&] { return notes == 3; }));
  EXPECT_EQ(insert, 1);
  EXPECT_FALSE(shortcuts.refused());
  EXPECT_TRUE(shortcuts.bound());

  // A combination the portal cannot name is refused at once.
  const auto fn = shortcuts.registerHotkey(kKeyA, kCarbonFunctionBit, [] {});
  ASSERT_FALSE(fn);
  EXPECT_EQ(fn.error().status, HotkeyRegistrationError::kUnmappedModifier);
}

TEST_F(PortalGlobalShortcutsTest, ARefusedSessionLeavesTheShortcutsUnavailable) {
  portal_->setResponseCode(1);
  PortalGlobalShortcuts shortcuts(*client_);
  ASSERT_TRUE(waitUntil([&] { return shortcuts.refused(); }));
  EXPECT_FALSE(shortcuts.available());
  EXPECT_EQ(portal_->bindCalls(), 0);
}

// Whether the portal really binds: only an answer that names every shortcut asked for counts. A
// refused session (GNOME 43's 2), an answer naming none (KDE Plasma 5.27), or nothing to bind (a
// double tap of a modifier) leave it unbound, and each says what happened.
TEST_F(PortalGlobalShortcutsTest, OnlyAnAnswerNamingTheShortcutsBindsThem) {
  struct Case {
    const char* what;
    uint code;
    bool answersNone;
    bool chord;
    bool bound;
    const char* outcome;
  };
  const Case cases[] = {
      {"a portal that binds", 0, false, true, true, "bound 1 shortcuts"},
      {"KDE's empty answer", 0, true, true, false, "BindShortcuts answered with 0 of 1 shortcuts"},
      {"GNOME's refused session", 2, false, true, false, "CreateSession answered 2"},
      {"a double tap only", 0, false, false, false, "no shortcut it can bind"},
  };
  for (const auto& c : cases) {
    portal_->setResponseCode(c.code);
    portal_->setBindAnswersNone(c.answersNone);
    PortalGlobalShortcuts shortcuts(*client_);
    std::vector<std::pair<bool, std::string>> outcomes;
    shortcuts.onOutcome = [&](bool bound, const std::string& what) { outcomes.emplace_back(bound, what); };
    if (c.chord) {
      ASSERT_TRUE(shortcuts.registerHotkey(kKeySpace, kCarbonControlBit | kCarbonOptionBit, [] {}));
    }
    ASSERT_TRUE(waitUntil([&] { return !outcomes.empty(); })) << c.what;
    EXPECT_EQ(outcomes.back().first, c.bound) << c.what;
    EXPECT_NE(outcomes.back().second.find(c.outcome), std::string::npos) << c.what << ": " << outcomes.back().second;
    EXPECT_EQ(shortcuts.bound(), c.bound) << c.what;
  }
}

}  // namespace
}  // namespace parly::platform
