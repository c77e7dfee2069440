// Other programs keeping cores busy, started by a bench itself so that its quiet and loaded
// figures come from one process minutes apart at most: each busy core is a child process that
// hashes in a loop (as `sha256sum /dev/zero` would) until the holder goes away.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace parly_bench {

class BusyCores {
 public:
  explicit BusyCores(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Gone with the bench, even when it dies without running the destructor.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        spin();
      }
      if (pid > 0) children_.push_back(pid);
    }
    // Let the scheduler place them before anything is timed.
    if (!children_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~BusyCores() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  unsigned count() const { return static_cast<unsigned>(children_.size()); }

 private:
  // Pure arithmetic on registers: it takes a whole core and touches no memory the bench reads.
  [[noreturn]] static void spin() {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (;;) {
      for (int i = 0; i < (1 << 20); ++i) h = (h ^ static_cast<std::uint64_t>(i)) * 0x100000001b3ull;
      __asm__ volatile("" : : "r"(h));
    }
  }
  std::vector<pid_t> children_;
};

// CPU time that the host of a virtual machine gave to other guests while this one's cores wanted
// it (the "steal" column of /proc/stat): on a shared host a figure can slow down with nothing
// else running here, and this tells such a row from one that our own load slowed.
class HostSteal {
 public:
  HostSteal() : start_(jiffies()) {}
  // Milliseconds of CPU time stolen from all cores together since construction; negative where
  // the kernel does not count it.
  double ms() const {
    const std::int64_t now = jiffies();
    if (start_ < 0 || now < 0) return -1.0;
    const long tick = ::sysconf(_SC_CLK_TCK);
    return static_cast<double>(now - start_) * 1000.0 / static_cast<double>(tick > 0 ? tick : 100);
  }

 private:
  // The eighth number of the "cpu" line: user nice system idle iowait irq softirq steal ...
  static std::int64_t jiffies() {
    std::ifstream in("/proc/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return -1;
    std::istringstream fields(line.substr(4));
    std::int64_t value = -1;
    for (int i = 0; i < 8; ++i) {
      if (!(fields >> value)) return -1;
    }
    return value;
  }
  std::int64_t start_;
};

}  // namespace parly_bench
