// The recording timers: their configuration readers, and both threads run with short times
// against an in-test stand-in for the daemon's socket.
#include "parly_testing/scratch.h"
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "daemon/protocol.h"
#include "daemon/timers.h"
#include "test_support.h"

namespace {

using namespace parly::daemon;
using parly::recording::Instant;
using parly::recording::make_shared_progress;
using parly::recording::ProgressClocks;
using std::chrono::milliseconds;

// An empty text parses to an empty table, which is how the cases below ask for a reader's default.
toml::table parse_toml(const std::string& text) {
  return toml::parse(text);
}

// The reader's result has two layers: an error for a refused setting and, inside a success, an
// optional that is empty when the timer is off. So 0 succeeds without a value, 29 fails, and an
// absent setting gives 300 seconds.
TEST(TimerConfig, InactivityTimeout) {
  struct Case {
    std::string toml;
    std::optional<long> seconds;  // none: off
    std::string error;
  };
  // Both ends are probed from outside, with 29 and 3601. A negative number is an integer, so -30
  // gets this message and not the one about integers.
  const std::string bad_range = "transcription.inactivity_timeout_seconds must be 0 or 30..=3600";
  const std::string not_integer = "transcription.inactivity_timeout_seconds must be an integer";
  // A quoted number counts as an integer: blanks around it and one plus sign are accepted, so "
  // +60 " gives 60. Two signs, a boolean and a float are refused, even 45.0, which has a whole
  // value.
  const std::vector<Case> cases = {
      {"", 300, ""},
      {"[transcription]\ninactivity_timeout_seconds = 0", std::nullopt, ""},
      {"[transcription]\ninactivity_timeout_seconds = 29", {}, bad_range},
      {"[transcription]\ninactivity_timeout_seconds = 3601", {}, bad_range},
      {"[transcription]\ninactivity_timeout_seconds = -30", {}, bad_range},
      {"[transcription]\ninactivity_timeout_seconds = 30", 30, ""},
      {"[transcription]\ninactivity_timeout_seconds = \"45\"", 45, ""},
      {"[transcription]\ninactivity_timeout_seconds = \" +60 \"", 60, ""},
      {"[transcription]\ninactivity_timeout_seconds = 45.0", {}, not_integer},
      {"[transcription]\ninactivity_timeout_seconds = \"+-45\"", {}, not_integer},
      {"[transcription]\ninactivity_timeout_seconds = true", {}, not_integer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto result = transcription_inactivity_timeout_from_config(parse_toml(c.toml));
    // Error cases leave the loop here. Their empty `seconds` would otherwise read as a timer that
    // is off.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_EQ((*result)->count(), *c.seconds);
    }
  }
}

// Unlike the inactivity setting, this one has no off state and pulls a number outside its range to
// the nearest end: 0 and 10 become 60, 5000 becomes 900. A negative number is refused all the
// same.
TEST(TimerConfig, InputPauseTimeout) {
  struct Case {
    std::string value;
    // Not read in the cases that expect an error; they hold 0 here.
    long seconds;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 120, ""},
      {"10", 60, ""},
      {"0", 60, ""},
      {"5000", 900, ""},
      {"-1", 0, "realtime.input_pause.timeout_seconds must be 60..=900"},
      {"\" 200 \"", 200, ""},
      {"\"2m\"", 0, "realtime.input_pause.timeout_seconds must be an integer"},
      {"1.5", 0, "realtime.input_pause.timeout_seconds must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is pasted in as raw TOML, so quotes inside a case make it a string. An empty value
    // leaves out the table as well, which tests the default of 120.
    const std::string text = c.value.empty() ? "" : "[realtime.input_pause]\ntimeout_seconds = " + c.value;
    auto result = input_pause_timeout_from_config(parse_toml(text));
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain(), c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->count(), c.seconds);
    }
  }
}

// A stand-in for the daemon: accepts on daemon.sock, records each request, answers ok.
class DaemonStandIn {
 public:
  // The socket is bound and listening before the thread starts, so a timer may connect as soon as
  // the constructor returns; the connection waits in the backlog until accept takes it.
  DaemonStandIn() : env_("PARLY_RUNTIME_DIR", dir_.path().string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_.path() / "daemon.sock").string();
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // EXPECT and not ASSERT, because gtest's fatal checks return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, and that is how the thread ends.
        if (client < 0) return;
        auto line = read_line(client);
        if (line) {
          // The request is stored before the answer goes out, so a client that has its reply can
          // count on requests() holding it. A line that does not decode is answered too, but not
          // stored.
          std::lock_guard lock(mutex_);
          auto request = decode_request(*line);
          if (request) requests_.push_back(*request);
        }
        (void)write_line(client, to_json_line(DaemonResponse{.ok = true, .running = true}));
        ::close(client);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, join waits for the thread to leave, and
  // the descriptor is closed last, when the thread can no longer use its number.
  ~DaemonStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy made under the lock, since the accepting thread may still be appending.
  std::vector<DaemonRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Declared before env_, whose initializer needs this folder's path. Destruction runs the other
  // way round, so the variable is dropped before the folder it points to.
  parly_cli_test::TempDir dir_;
  parly_cli_test::ScopedEnv env_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<DaemonRequest> requests_;
};

// Collects the notice lines of a timer. Mutex and lines sit behind shared pointers, so sinks
// handed to a timer stay valid on their own, even after this object is gone.
struct Notices {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  TimerSinks sinks() const {
    TimerSinks sinks = daemon_timer_sinks();
    sinks.notice = [mutex = mutex, lines = lines](std::string_view line) {
      std::lock_guard lock(*mutex);
      lines->emplace_back(line);
    };
    return sinks;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(*mutex);
    return *lines;
  }
};

// A progress whose steady clock answers from a script: the creation reading, then one per call.
struct ScriptedClock {
  // A fixed instant, so the inactivity a test sees comes from offset_ms and not from the time the
  // test takes.
  Instant start = Instant{} + std::chrono::hours(1);
  // Counts the clock's readings, which tells a test that the timer has woken and looked. Shared
  // and atomic because the progress keeps the clock's function and the timer thread calls it.
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  ProgressClocks clocks() const {
    return ProgressClocks{[start = start, reads = reads, offset = offset_ms] {
                            ++*reads;
                            return start + milliseconds(offset->load());
                          },
                          [] { return std::chrono::system_clock::now(); }};
  }
};

using parly_testing::eventually;

TEST(InactivityTimer, FiresWithTheStartModeAfterWaitingAgainOnRecentActivity) {
  DaemonStandIn daemon;
  Notices notices;
  ScriptedClock clock;
  auto progress = make_shared_progress({.hook_mode = "paste"}, clock.clocks());
  // The sender must stay alive until the timer has fired: dropping it ends the timer just as a
  // cancel does.
  auto [cancel_tx, cancel_rx] = make_timer_cancel_channel();
  std::thread timer([&, rx = std::move(cancel_rx)]() mutable {
    // The timeout of 20 ms is shorter than a second, which is why the notice below says
    // timeoutSeconds=0.
    run_inactivity_timer(progress, milliseconds(20), "paste", 7, std::move(rx), notices.sinks());
  });
  // The first wake finds no inactivity, so the timer waits again; then ten minutes pass.
  ASSERT_TRUE(eventually([&] { return clock.reads->load() >= 2; }));
  *clock.offset_ms = 600'000;
  timer.join();
  // One reading at creation, one at the wake that found no inactivity, and one at the wake that
  // saw the ten minutes.
  EXPECT_GE(clock.reads->load(), 3);
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            (DaemonRequest{
                .cmd = "transcribe_stop", .mode = "paste", .stop_reason = "inactivity_timeout", .recording_id = 7}));
  EXPECT_EQ(notices.all(),
            std::vector<std::string>{
                "parly daemon: transcribe stop reason=inactivity_timeout timeoutSeconds=0 inactiveMs=600000"});
}

TEST(InactivityTimer, NeverFiresWhilePaused) {
  DaemonStandIn daemon;
  Notices notices;
  ScriptedClock clock;
  auto progress = make_shared_progress({}, clock.clocks());
  // The pause is noted before the clock jumps an hour, so the timer finds inactivity far beyond
  // its 10 ms and the pause is what holds it back.
  parly::recording::progress_note_input_state(*progress, true);
  *clock.offset_ms = 3'600'000;
  auto [cancel_tx, cancel_rx] = make_timer_cancel_channel();
  // Creating the progress has already read the clock, so the timer's own readings are counted from
  // here.
  const int before = clock.reads->load();
  std::thread timer([&, rx = std::move(cancel_rx)]() mutable {
    run_inactivity_timer(progress, milliseconds(10), std::nullopt, 3, std::move(rx), notices.sinks());
  });
  // Three more readings show that the timer looked and went on waiting; an empty request list
  // alone could also mean that it had never woken.
  ASSERT_TRUE(eventually([&] { return clock.reads->load() >= before + 3; }));
  // A paused timer does not end by itself, so without the cancel the join would hang.
  cancel_tx.cancel();
  timer.join();
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_TRUE(notices.all().empty());
}

TEST(InputPauseTimer, FiresWithItsNoticeAndNoMode) {
  DaemonStandIn daemon;
  Notices notices;
  auto [cancel_tx, cancel_rx] = make_timer_cancel_channel();
  // Runs on the test's own thread and returns once it has fired. The pause is said to have begun
  // five seconds ago, so pausedMs must count from that instant and not from this call.
  run_input_pause_timer(milliseconds(10), 9, std::chrono::steady_clock::now() - std::chrono::seconds(5),
                        std::move(cancel_rx), notices.sinks());
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            (DaemonRequest{.cmd = "transcribe_stop", .stop_reason = "input_pause_timeout", .recording_id = 9}));
  const auto lines = notices.all();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "parly daemon: transcribe stop reason=input_pause_timeout timeoutSeconds=0 pausedMs=";
  // The paused time comes from the real clock, so the fixed part is compared first and the number
  // after it is parsed and checked against its lower bound of 5000.
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_GE(std::stoull(lines[0].substr(prefix.size())), 5000u);
}

TEST(Timers, ACancelOrADroppedSenderEndsEitherThreadQuietly) {
  DaemonStandIn daemon;
  Notices notices;
  auto progress = make_shared_progress({});
  for (const bool inactivity : {true, false}) {
    for (const bool drop : {true, false}) {
      SCOPED_TRACE(std::string(inactivity ? "inactivity" : "input pause") + (drop ? ", dropped" : ", cancelled"));
      auto [cancel_tx, cancel_rx] = make_timer_cancel_channel();
      // Held in an optional so that reset() can destroy the sender at a chosen moment, which is
      // the dropped case.
      std::optional<TimerCancelSender> sender(std::move(cancel_tx));
      std::thread timer([&, rx = std::move(cancel_rx)]() mutable {
        if (inactivity) {
          // With a timeout of an hour, a thread that ends promptly can only have been woken
          // through its channel.
          run_inactivity_timer(progress, std::chrono::hours(1), "m", 1, std::move(rx), notices.sinks());
        } else {
          run_input_pause_timer(std::chrono::hours(1), 1, std::chrono::steady_clock::now(), std::move(rx),
                                notices.sinks());
        }
      });
      if (drop) {
        sender.reset();
      } else {
        sender->cancel();
      }
      timer.join();
    }
  }
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_TRUE(notices.all().empty());
}

TEST(Timers, RestartReplacesTheSlotsTimer) {
  auto progress = make_shared_progress({});
  std::optional<TimerCancelSender> slot;
  ASSERT_TRUE(
      restart_inactivity_timeout_monitor(slot, progress, std::chrono::seconds(300), std::nullopt, 1).has_value());
  EXPECT_TRUE(slot.has_value());
  // Restarting without a timeout cancels the running timer and leaves the slot empty.
  ASSERT_TRUE(restart_inactivity_timeout_monitor(slot, progress, std::nullopt, std::nullopt, 1).has_value());
  EXPECT_FALSE(slot.has_value());
  auto pause = spawn_input_pause_timeout_monitor(std::chrono::seconds(60), 1, std::chrono::steady_clock::now());
  ASSERT_TRUE(pause.has_value());
  cancel_input_pause_timeout_monitor(std::move(*pause));
  // Every cancelled timer has woken, so the daemon's end joins them at once.
  timer_threads().join_all();
  EXPECT_EQ(timer_threads().size(), 0u);
}

}  // namespace
