// SIGTERM and SIGINT reach the main thread as calls, and the dispositions stay handlers that a
// child process does not inherit as "ignore".
#include "parly_app/app/signal_pipe.h"

#include <signal.h>

#include <QCoreApplication>
#include <fstream>
#include <gtest/gtest.h>

#include "parly_app_testing/fake_bundle.h"
#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

// The SigIgn mask of a process, from its status file.
std::uint64_t ignoredSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return ~0ull;
}

TEST(SignalPipe, SignalsArriveAsCallsOnTheEventLoop) {
  std::vector<std::pair<int, std::string>> received;
  SignalPipe pipe([&](int signal, const std::string& name) { received.emplace_back(signal, name); });
  ASSERT_TRUE(pipe.install(SIGTERM, "SIGTERM"));
  ASSERT_TRUE(pipe.install(SIGINT, "SIGINT"));

  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_NE(current.sa_handler, SIG_IGN);
  EXPECT_NE(current.sa_handler, SIG_DFL);

  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  // The handler only wrote into the pipe; nothing runs until the loop turns.
  EXPECT_TRUE(received.empty());
  for (int i = 0; i < 100 && received.size() < 2; ++i)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(received, (std::vector<std::pair<int, std::string>>{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}));
}

TEST(SignalPipe, AChildStartsWithSigtermAtItsDefault) {
  parly_app_testing::TempHome home;
  SignalPipe pipe([](int, const std::string&) {});
  ASSERT_TRUE(pipe.install(SIGTERM, "SIGTERM"));
  ASSERT_TRUE(pipe.install(SIGINT, "SIGINT"));
  parly_app_testing::FakeBundle bundle;
  parly_app_testing::StandInProcess child(bundle.addProgram("child"), "idle");
  ASSERT_TRUE(child.ready());
  const auto mask = ignoredSignals(child.pid());
  EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u);
  EXPECT_EQ(mask & (1ull << (SIGINT - 1)), 0u);
}

TEST(SignalPipe, OnlyOnePipePerProcess) {
  SignalPipe first([](int, const std::string&) {});
  SignalPipe second([](int, const std::string&) {});
  EXPECT_TRUE(first.install(SIGTERM, "SIGTERM"));
  EXPECT_FALSE(second.install(SIGTERM, "SIGTERM"));
}

}  // namespace
}  // namespace parly::app
