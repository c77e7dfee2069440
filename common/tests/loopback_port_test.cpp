// The ports the tests give the servers they start: outside the kernel's range for passing ports,
// never one that something listens on, and held against every other test program until this one
// ends, so that a server killed and started again finds its port still free.

#include "parly_testing/loopback_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

namespace detail = parly_testing::loopback_port_detail;
using parly_testing::reserved_loopback_port;

TEST(ReservedLoopbackPort, LiesBelowThePassingPortsAndIsNeverGivenTwice) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = reserved_loopback_port();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, detail::passing_ports_from());
    EXPECT_TRUE(seen.insert(port).second) << port;
  }
}

TEST(ReservedLoopbackPort, AnotherProgramCannotTakeItAndItStaysFreeForTheServer) {
  const uint16_t port = reserved_loopback_port();
  ASSERT_NE(port, 0);
  // Another test program asks for the same port by its name.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(detail::hold_name(port) < 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a second program held the name of port " << port;
  // The reservation is a name, not the port: the test's server can still listen there, twice.
  EXPECT_TRUE(detail::bindable(port));
  EXPECT_TRUE(detail::bindable(port));
}

// The search's test of a candidate: a port something listens on does not count as free.
TEST(ReservedLoopbackPort, APortSomethingListensOnIsNotFree) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const uint16_t port = reserved_loopback_port();
  ASSERT_NE(port, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(detail::bindable(port));
  ::close(fd);
  EXPECT_TRUE(detail::bindable(port));
}

}  // namespace
