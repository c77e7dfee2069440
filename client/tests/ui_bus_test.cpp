// The UI event bus with real readers on a temporary ui.sock.
#include "ipc/ui_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hooks_test_support.h"

namespace ui_ipc {
namespace {

using hooks_test::BusReader;
using hooks_test::TempDir;
namespace fs = std::filesystem;

nlohmann::ordered_json payload_with(int n) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["n"] = n;
  payload["a"] = "text";
  return payload;
}

class UiBus : public ::testing::Test {
 protected:
  void TearDown() override { clear_global_publisher(); }
  fs::path socket_path() const { return dir_.path() / "ui.sock"; }
  TempDir dir_;
};

TEST(UiEnvelope, LineIsOneCompactObjectInFieldOrder) {
  UiEventEnvelope envelope;
  envelope.seq = 7;
  envelope.at_ms = 1700000000123;
  envelope.type = "ui.show";
  envelope.payload = nlohmann::ordered_json::object();
  envelope.payload["event"] = "transcribe.start";
  envelope.payload["mode"] = nullptr;
  EXPECT_EQ(
      envelope_line(envelope),
      R"({"v":1,"seq":7,"at_ms":1700000000123,"type":"ui.show","payload":{"event":"transcribe.start","mode":null}})"
      "\n");
  envelope.type = "bad\xff";
  EXPECT_EQ(envelope_line(envelope), std::nullopt);
}

TEST(UiEnvelope, ClockBeforeTheEpochReadsZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(epoch_millis(system_clock::time_point{}), 0u);
  EXPECT_EQ(epoch_millis(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(epoch_millis(system_clock::time_point{} + std::chrono::microseconds(2'999'999)), 2999u);
}

TEST_F(UiBus, NumbersStartAtOneAndEventsWithoutAPublisherTakeNone) {
  auto runtime = UiEventRuntime::start(socket_path());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().chain();
  BusReader reader(socket_path());
  ASSERT_TRUE(reader.connected());
  emit_event("before.install", payload_with(0));
  install_global_publisher(runtime->publisher());
  for (int i = 1; i <= 3; ++i) emit_event("test.event", payload_with(i));
  clear_global_publisher();
  emit_event("after.clear", payload_with(9));
  runtime->shutdown();

  for (int i = 1; i <= 3; ++i) {
    const auto line = reader.next_line();
    ASSERT_TRUE(line.has_value());
    const auto envelope = nlohmann::ordered_json::parse(*line);
    EXPECT_EQ(envelope.dump(), *line) << "compact, one object";
    std::vector<std::string> keys;
    for (const auto& [key, value] : envelope.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "seq", "at_ms", "type", "payload"}));
    EXPECT_EQ(envelope["v"], 1);
    EXPECT_EQ(envelope["seq"], i);
    EXPECT_GT(envelope["at_ms"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(envelope["type"], "test.event");
    EXPECT_EQ(envelope["payload"].dump(), payload_with(i).dump()) << "members keep their order";
  }
  EXPECT_TRUE(reader.at_end());
}

TEST_F(UiBus, ReaderThatNeverReadsIsDroppedWhileAnotherGetsEveryLine) {
  auto runtime = UiEventRuntime::start(socket_path());
  ASSERT_TRUE(runtime.has_value());
  BusReader stuck(socket_path());
  BusReader reading(socket_path());
  ASSERT_TRUE(stuck.connected() && reading.connected());
  const int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // The reading reader is kept at most a few lines behind, so its socket never fills however
  // slowly its thread is scheduled on a busy machine; the stuck one fills its small buffer at once.
  constexpr int kEvents = 400;
  constexpr int kMostBehind = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  bool ended = false;
  std::vector<std::uint64_t> seqs;
  std::thread consumer([&] {
    while (auto line = reading.next_line()) {
      seqs.push_back(nlohmann::ordered_json::parse(*line)["seq"].get<std::uint64_t>());
      std::lock_guard guard(mutex);
      changed.notify_all();
      if (++received == kEvents) break;
    }
    std::lock_guard guard(mutex);
    ended = true;
    changed.notify_all();
  });
  const auto publisher = runtime->publisher();
  nlohmann::ordered_json big = nlohmann::ordered_json::object();
  big["text"] = std::string(8192, 'x');
  for (int i = 0; i < kEvents; ++i) {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return ended || received >= i - kMostBehind; });
    guard.unlock();
    publisher.publish("test.big", big);
  }
  consumer.join();
  ASSERT_EQ(received, kEvents);
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seqs[i], static_cast<std::uint64_t>(i + 1));

  // The stuck reader's connection was closed by the bus while it still runs: what it holds ends.
  int lines = 0;
  while (stuck.next_line()) ++lines;
  EXPECT_TRUE(stuck.at_end());
  EXPECT_LT(lines, kEvents);
  EXPECT_TRUE(fs::exists(socket_path())) << "the bus is still running";
}

TEST_F(UiBus, ReaderThatConnectedBeforeAnEventAlwaysGetsIt) {
  auto runtime = UiEventRuntime::start(socket_path());
  ASSERT_TRUE(runtime.has_value());
  install_global_publisher(runtime->publisher());
  for (int i = 1; i <= 300; ++i) {
    BusReader reader(socket_path());
    ASSERT_TRUE(reader.connected());
    emit_event("test.event", payload_with(i));
    const auto line = reader.next_line();
    ASSERT_TRUE(line.has_value()) << "round " << i;
    EXPECT_EQ(nlohmann::ordered_json::parse(*line)["seq"], i);
  }
}

TEST_F(UiBus, LeftoverFileIsReplacedBySocketOnlyThisUserOpens) {
  hooks_test::write_file(socket_path(), "left behind", fs::perms::all);
  const mode_t old_mask = ::umask(0);
  auto runtime = UiEventRuntime::start(socket_path());
  ::umask(old_mask);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().chain();
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  BusReader reader(socket_path());
  EXPECT_TRUE(reader.connected());
}

TEST_F(UiBus, BindFailureNamesThePath) {
  const fs::path missing = dir_.path() / "no-such-folder" / "ui.sock";
  auto runtime = UiEventRuntime::start(missing);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "failed binding UI socket at " + missing.string());
  ASSERT_EQ(runtime.error().causes().size(), 1u);
}

TEST_F(UiBus, ShutdownRemovesTheFileEndsEveryReaderAndCanRepeat) {
  auto runtime = UiEventRuntime::start(socket_path());
  ASSERT_TRUE(runtime.has_value());
  BusReader first(socket_path());
  BusReader second(socket_path());
  const auto publisher = runtime->publisher();
  publisher.publish("test.last", payload_with(1));
  runtime->shutdown();
  EXPECT_FALSE(fs::exists(socket_path()));
  for (BusReader* reader : {&first, &second}) {
    const auto line = reader->next_line();
    ASSERT_TRUE(line.has_value()) << "queued ahead of the stop signal";
    EXPECT_EQ(nlohmann::ordered_json::parse(*line)["type"], "test.last");
    EXPECT_TRUE(reader->at_end());
  }
  runtime->shutdown();
  publisher.publish("test.after", payload_with(2));  // the bus is gone: dropped, never blocks
  EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(UiBus, BusEndsWhenEverySenderIsGone) {
  std::optional<BusReader> reader;
  {
    auto runtime = UiEventRuntime::start(socket_path());
    ASSERT_TRUE(runtime.has_value());
    reader.emplace(socket_path());
  }  // destruction shuts down
  EXPECT_TRUE(reader->at_end());
  EXPECT_FALSE(fs::exists(socket_path()));
}

TEST(UiBusGlobal, WithoutPublisherEmitDoesNothing) {
  clear_global_publisher();
  for (int i = 0; i < 1000; ++i) emit_event("test.nobody", payload_with(i));
  SUCCEED();
}

TEST_F(UiBus, ReaderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto runtime = UiEventRuntime::start(socket_path());
  ASSERT_TRUE(runtime.has_value());
  // Open the way through the file modes, so only the credential check stands between them.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  ::chmod(socket_path().c_str(), 0666);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(5);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) ::_exit(3);
    char c = 0;
    ::_exit(::read(fd, &c, 1) == 0 ? 0 : 2);
  }
  const auto publisher = runtime->publisher();
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    publisher.publish("test.secret", payload_with(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the other user read an event; 3: never closed";
}

}  // namespace
}  // namespace ui_ipc
