#include "parly_app/process/child_process.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <QCoreApplication>
#include <QThread>

#include "common/pidfd.h"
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

// A child that would run for a minute, started for `receiver`; `out` gets its result.
struct MinuteLongChild {
  explicit MinuteLongChild(QObject* receiver) {
    auto spec = shell("exec sleep 60");
    spec.started = [this] { started = true; };
    startChildProcess(receiver, spec, [this](auto r) { out = std::move(r); });
  }
  bool started = false;
  std::optional<std::expected<ChildProcessResult, common::Error>> out;
};

TEST(ChildProcessTest, TheApplicationsEndKillsAChildStillRunningAfterTheBound) {
  QObject receiver;
  MinuteLongChild child(&receiver);
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return child.started; }));
  // Without the kill this would wait the minute out.
  finishChildProcesses(std::chrono::milliseconds(50));
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return child.out.has_value(); }));
  ASSERT_TRUE(*child.out);
  EXPECT_TRUE((*child.out)->crashed);
  EXPECT_EQ((*child.out)->exitStatus, SIGKILL);
}

// Makes pidfd_open fail with ENOSYS in every thread of this process, as on a kernel without
// pidfds; the process's other calls are left alone. Once set, it stays for the process's life.
bool refusePidfdOpen() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Where no pidfd can be opened on a child, the application's end still ends it within its bound
// and hands on its result: 0 when it did, else the step that failed. Refuses pidfd_open for the
// rest of the process's life.
int endAChildThatNoPidfdHolds() {
  if (!refusePidfdOpen() || common::ProcessHandle::open(::getpid())) {
    std::fputs("pidfd_open is not refused\n", stderr);
    return 2;
  }
  QObject receiver;
  MinuteLongChild child(&receiver);
  if (!parly_app_testing::waitUntil([&] { return child.started; })) return 3;
  // Without the kill this would wait the minute out.
  finishChildProcesses(std::chrono::milliseconds(50));
  if (!parly_app_testing::waitUntil([&] { return child.out.has_value(); }) || !*child.out) return 4;
  if (!(*child.out)->crashed || (*child.out)->exitStatus != SIGKILL) return 5;
  return 0;
}

// In a process of its own, as the refusal cannot be taken back; that process leaves at once,
// without the exit handlers, so none of the test program's teardown runs in it.
TEST(ChildProcessTest, TheApplicationsEndKillsAChildThatNoPidfdHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(endAChildThatNoPidfdHolds()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace parly::app
