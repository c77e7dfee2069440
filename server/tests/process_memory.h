// The memory a test process holds, for tests that bound what a hostile client can make the
// server keep.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace serve_test {

// Resident bytes. Under AddressSanitizer freed blocks wait in its quarantine (256 MiB) and stay
// resident, so there it is the heap still allocated.
inline std::size_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace serve_test
