#include "parly_app/process/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <QCoreApplication>
#include <QThread>

#include "parly_app_testing/http_test_server.h"
#include "parly_testing/scratch.h"

namespace parly::app {
namespace {

ChildProcessSpec shell(const std::string& script) {
  ChildProcessSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", script};
  return spec;
}

TEST(ChildProcessTest, BothStreamsAreCollectedCompletelyWhateverTheirSize) {
  // Far more than a pipe holds on both streams, written before the child exits.
  auto r =
      runChildProcess(shell("head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2; "
                            "exit 4"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->exitStatus, 4);
  EXPECT_FALSE(r->timedOut);
  EXPECT_FALSE(r->succeeded());
  EXPECT_EQ(r->standardOutput, std::string(3000000, 'o'));
  EXPECT_EQ(r->standardError, std::string(2000000, 'e'));
}

TEST(ChildProcessTest, EnvironmentChangesAndStandardInput) {
  parly_testing::ScopedEnv inherited("PARLY_CHILD_TEST_INHERITED", "kept");
  parly_testing::ScopedEnv removed("PARLY_CHILD_TEST_REMOVED", "gone");
  auto spec =
      shell("echo \"$PARLY_CHILD_TEST_INHERITED ${PARLY_CHILD_TEST_REMOVED-unset} $PARLY_CHILD_TEST_SET\"; cat");
  spec.environment["PARLY_CHILD_TEST_SET"] = "set";
  spec.environment["PARLY_CHILD_TEST_REMOVED"] = std::nullopt;
  auto r = runChildProcess(spec);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->standardOutput, "kept unset set\n");  // `cat` read /dev/null and ended at once
}

TEST(ChildProcessTest, AProgramThatCannotStartIsAnError) {
  ChildProcessSpec spec;
  spec.program = "/nonexistent/parly-child";
  auto r = runChildProcess(spec);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(ChildProcessTest, TheTimeLimitTerminatesThenKills) {
  // Ignores SIGTERM, so only the SIGKILL after the grace ends it.
  auto spec = shell("trap '' TERM; echo started; while :; do sleep 0.05; done");
  spec.timeLimit = std::chrono::milliseconds(200);
  spec.terminateGrace = std::chrono::milliseconds(100);
  auto r = runChildProcess(spec);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitStatus, ChildProcessResult::kTimedOutStatus);
  EXPECT_EQ(r->standardOutput, "started\n");

  auto polite = shell("exec sleep 60");
  polite.timeLimit = std::chrono::milliseconds(100);
  auto p = runChildProcess(polite);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->timedOut);
}

TEST(ChildProcessTest, TheStartedFormDeliversOneResultOnTheMainThread) {
  std::optional<std::expected<ChildProcessResult, common::Error>> out;
  const auto* mainThread = QThread::currentThread();
  const QThread* deliveredOn = nullptr;
  startChildProcess(QCoreApplication::instance(), shell("printf hi"), [&](auto r) {
    deliveredOn = QThread::currentThread();
    out = std::move(r);
  });
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return out.has_value(); }));
  EXPECT_EQ(deliveredOn, mainThread);
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->standardOutput, "hi");
}

TEST(ChildProcessTest, AReceiverDestroyedBeforeTheResultDropsIt) {
  auto* gone = new QObject;
  QObject kept;
  bool goneCalled = false;
  bool keptCalled = false;
  startChildProcess(gone, shell("printf gone"), [&](auto) { goneCalled = true; });
  startChildProcess(&kept, shell("printf kept"), [&](auto) { keptCalled = true; });
  delete gone;
  // Both children have ended and their results are queued once the workers are joined.
  finishChildProcesses(std::chrono::seconds(30));
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return keptCalled; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(goneCalled);
}

TEST(ChildProcessTest, TheApplicationsEndKillsAChildStillRunningAfterTheBound) {
  QObject receiver;
  bool started = false;
  std::optional<std::expected<ChildProcessResult, common::Error>> out;
  auto spec = shell("exec sleep 60");
  spec.started = [&] { started = true; };
  startChildProcess(&receiver, spec, [&](auto r) { out = std::move(r); });
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return started; }));
  // Without the kill this would wait the minute out.
  finishChildProcesses(std::chrono::milliseconds(50));
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return out.has_value(); }));
  ASSERT_TRUE(*out);
  EXPECT_TRUE((*out)->crashed);
  EXPECT_EQ((*out)->exitStatus, SIGKILL);
}

}  // namespace
}  // namespace parly::app
