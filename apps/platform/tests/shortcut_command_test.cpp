// The bound shortcut command: its command line and request lines, and the instance's listener on a
// real Unix socket replaying an entry's trigger to its registered combinations and raw-key
// listeners.
#include "parly_platform/hotkeys/linux/shortcut_command.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <future>
#include <thread>

#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/hotkeys/key_codes.h"

namespace parly::platform {
namespace {

using Phase = ShortcutCommandPhase;

TEST(ShortcutCommandTest, CommandLines) {
  using Args = std::vector<std::string>;
  EXPECT_FALSE(parseShortcutCommandLine(Args{}).has_value());
  EXPECT_FALSE(parseShortcutCommandLine(Args{"--verbose"}).has_value());
  EXPECT_EQ(parseShortcutCommandLine(Args{"--shortcut", "insert"})->value(),
            (ShortcutCommandRequest{Phase::trigger, "insert"}));
  EXPECT_EQ(parseShortcutCommandLine(Args{"--shortcut", "a1", "--press"})->value(),
            (ShortcutCommandRequest{Phase::press, "a1"}));
  EXPECT_EQ(parseShortcutCommandLine(Args{"--shortcut", "a1", "--release"})->value(),
            (ShortcutCommandRequest{Phase::release, "a1"}));
  for (const Args& bad :
       {Args{"--shortcut"}, Args{"--shortcut", "--press"}, Args{"--shortcut", "a", "--hold"}, Args{"--shortcut", "a b"},
        Args{"--shortcut", "a", "--press", "x"}, Args{"--shortcut", std::string(129, 'a')}}) {
    const auto parsed = parseShortcutCommandLine(bad);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->has_value()) << bad.size();
  }
}

TEST(ShortcutCommandTest, RequestLinesRoundTripAndOddOnesAreRefused) {
  for (const auto& request :
       {ShortcutCommandRequest{Phase::trigger, "insert"}, ShortcutCommandRequest{Phase::press, "E-1"},
        ShortcutCommandRequest{Phase::release, "x.y"}}) {
    EXPECT_EQ(parseShortcutCommandRequest(formatShortcutCommandRequest(request)), request);
  }
  for (const char* bad : {"", "trigger", "trigger ", "fire insert", "trigger a b", "trigger a\tb", "trigger \x7f"}) {
    EXPECT_FALSE(parseShortcutCommandRequest(bad).has_value()) << bad;
  }
}

class ShortcutCommandListenerTest : public ::testing::Test {
 protected:
  std::filesystem::path socketPath() const { return home_.runtimeParent() / "shortcut.sock"; }

  // The answer of a real client, served by the listener on this thread's event loop.
  std::string send(const ShortcutCommandRequest& request) {
    auto answer = std::async(std::launch::async, [&] { return sendShortcutCommand(socketPath(), request); });
    EXPECT_TRUE(parly_app_testing::waitUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto got = answer.get();
    return got ? *got : "error: " + got.error();
  }

  parly_app_testing::TempHome home_;
};

TEST_F(ShortcutCommandListenerTest, ATriggerFiresTheRegisteredCombinationAtItsRelease) {
  const RecordedShortcut space{49, kCarbonCommandBit | kCarbonShiftBit};
  ShortcutCommandListener listener(socketPath(), [&](const std::string& id) -> std::optional<ShortcutReplay> {
    if (id == "insert") return chordReplay(space);
    return std::nullopt;
  });
  ASSERT_TRUE(listener.available());
  int fired = 0;
  int other = 0;
  ASSERT_TRUE(listener.registerHotkey(49, kCarbonCommandBit | kCarbonShiftBit, [&] { ++fired; }));
  ASSERT_TRUE(listener.registerHotkey(49, kCarbonCommandBit, [&] { ++other; }));
  std::vector<RawKeyEvent> seen;
  ASSERT_TRUE(listener.addListener([&](const RawKeyEvent& e) { seen.push_back(e); }));

  EXPECT_EQ(send({Phase::trigger, "insert"}), "ok");
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(other, 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].direction, RawKeyDirection::press);
  EXPECT_EQ(seen[1].direction, RawKeyDirection::release);
  EXPECT_EQ(seen[0].carbonKeyCode, 49);

  // The two halves: nothing fires at the press, the entry fires at the release.
  EXPECT_EQ(send({Phase::press, "insert"}), "ok");
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(send({Phase::release, "insert"}), "ok");
  EXPECT_EQ(fired, 2);

  EXPECT_EQ(send({Phase::trigger, "missing"}), "unknown");
  listener.setSuspended(true);
  EXPECT_EQ(send({Phase::trigger, "insert"}), "paused");
  EXPECT_EQ(fired, 2);
}

TEST_F(ShortcutCommandListenerTest, ADoubleTapIsTwoCleanTapsOfTheModifier) {
  const auto replay = modifierDoubleTapReplay(kCarbonControlBit | kLeftControlDeviceBit);
  EXPECT_TRUE(replay.press.empty());
  ASSERT_EQ(replay.release.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(replay.release[i].modifierKey);
    EXPECT_FALSE(replay.release[i].carbonKeyCode.has_value());
    EXPECT_EQ(replay.release[i].modifierWord, i % 2 == 0 ? kCarbonControlBit | kLeftControlDeviceBit : 0u);
  }
}

TEST_F(ShortcutCommandListenerTest, WithoutAnInstanceTheCommandSaysSo) {
  const auto answer = sendShortcutCommand(socketPath(), {Phase::trigger, "insert"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "no running Parly takes shortcut commands (it takes them on Wayland sessions)");
}

TEST_F(ShortcutCommandListenerTest, AStaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  {
    // A socket file left behind by an instance that crashed: bound, then closed without unlinking.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socketPath()));
    ShortcutCommandListener listener(socketPath(), [](const std::string&) { return chordReplay({49, 0}); });
    ASSERT_TRUE(listener.available());
    EXPECT_EQ(send({Phase::trigger, "insert"}), "ok");
  }
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  const auto plain = home_.runtimeParent() / "plain";
  std::ofstream(plain) << "keep";
  ShortcutCommandListener refused(plain, {});
  EXPECT_FALSE(refused.available());
  EXPECT_TRUE(std::filesystem::exists(plain));
}

}  // namespace
}  // namespace parly::platform
