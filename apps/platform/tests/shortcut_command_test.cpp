// The bound shortcut command: its command line and request lines, and the instance's listener on a
// real Unix socket replaying an entry's trigger to its registered combinations and raw-key
// listeners.
#include "parly_platform/hotkeys/linux/shortcut_command.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <atomic>
#include <future>
#include <iostream>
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
    ASSERT_FALSE(parsed->has_value()) << bad.size();
    EXPECT_EQ(parsed->error().message(), "usage: Parly --shortcut <entry id> [--press | --release]");
    EXPECT_EQ(parsed->error().kind(), parly::common::ErrorKind::invalid_input);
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
    return got ? *got : "error: " + got.error().chain();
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

// A same-user peer that sends one byte every 0.9 s: its request has one second in all, it never
// holds the GUI thread (a real request is answered meanwhile), and a peer that sends more than
// the bound without a line feed is refused at the bound.
TEST_F(ShortcutCommandListenerTest, ASlowOrLongPeerNeverHoldsTheGuiThread) {
  ShortcutCommandListener listener(socketPath(), [](const std::string&) { return chordReplay({49, 0}); });
  ASSERT_TRUE(listener.available());

  const auto connectPeer = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };
  // Everything the listener sends until it closes.
  const auto readToEnd = [](int fd) {
    std::string out;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  };

  std::atomic<int> sent{0};
  std::atomic<bool> answered{false};
  std::promise<std::string> slowAnswer;
  auto slowAnswerFuture = slowAnswer.get_future();
  std::thread slow([&] {
    const int fd = connectPeer();
    const std::string request = "trigger insert";
    for (char c : request) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // the listener has answered and closed
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      // The peer's own pace: it waits for nothing of ours.
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
    slowAnswer.set_value(readToEnd(fd));
    answered = true;
    ::close(fd);
  });

  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return sent.load() >= 1; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(send({Phase::trigger, "insert"}), "ok") << "answered while the slow peer is still sending";
  // How long the real request waited behind the slow one (a figure for the record, not a bound).
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return answered.load(); }));
  slow.join();
  EXPECT_EQ(slowAnswerFuture.get(), "invalid\n");
  // One second for the whole request: the 0.9 s pace gets two or three bytes through (a loaded
  // machine may run the peer late), never the whole line of 14.
  EXPECT_LE(sent.load(), 3);
  std::cout << "shortcut socket: slow peer sent " << sent.load() << " bytes; a real request waited "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";

  // More than the bound without a line feed: refused once the bound is passed.
  const int fd = connectPeer();
  const std::string flood(kShortcutRequestMaxBytes + 1, 'a');
  ASSERT_EQ(::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
  auto floodAnswer = std::async(std::launch::async, [&] { return readToEnd(fd); });
  ASSERT_TRUE(parly_app_testing::waitUntil(
      [&] { return floodAnswer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(floodAnswer.get(), "invalid\n");
  ::close(fd);
  EXPECT_EQ(send({Phase::trigger, "insert"}), "ok");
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
  EXPECT_EQ(answer.error().chain(), "no running Parly takes shortcut commands (it takes them on Wayland sessions)");
  EXPECT_EQ(answer.error().kind(), parly::common::ErrorKind::unreachable);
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
